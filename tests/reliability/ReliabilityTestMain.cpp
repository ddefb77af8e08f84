// The reliability tests run inside the program's own application object, as the
// program does.
#include <cstdlib>

#include <gtest/gtest.h>

#include "shell/Application.h"

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    TApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
