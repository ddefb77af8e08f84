// The windows' tests run inside the program's own application object, as the program does.
#include <cstdlib>

#include <gtest/gtest.h>

#include "shell/Application.h"
#include "tests/support/Fixtures.h"

// Under ThreadSanitizer: Qt's own worker pool (its threaded image conversions) and its
// GLib event dispatcher synchronise inside uninstrumented libraries, where the
// sanitizer cannot see it. Calls those libraries make themselves are not checked;
// every access from our own code still is. Unused in other builds.
extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libQt6Core.so.6\n"
           "called_from_lib:libQt6Gui.so.6\n"
           "called_from_lib:libglib-2.0.so.0\n";
}

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    fixtures::IsolateUserSettings();
    TApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
