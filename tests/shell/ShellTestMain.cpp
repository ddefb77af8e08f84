/*
 * Prepares platform and user settings, then builds the application object and runs the tests under
 * it.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "shell/Application.h"
#include "tests/support/Fixtures.h"

int main(int argc, char** argv)
{
    // Must precede the application object, which picks its platform when constructed; the 0 keeps
    // a value already set.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    fixtures::IsolateUserSettings();
    TApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
