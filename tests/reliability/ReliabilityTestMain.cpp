// The reliability tests run inside the program's own application object, as the
// program does.
#include <cstdlib>

#include <gtest/gtest.h>

#include "shell/Application.h"
#include "tests/reliability/BadInputTable.h"
#include "tests/support/Fixtures.h"

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("PAIRSOUND_DECODED_CACHE_MB", reliability::kDecodedCacheMb, 1);
    fixtures::IsolateUserSettings();
    TApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
