// The settings window's tests under a chosen locale: --locale=NAME sets LC_ALL and
// LANG before the application object reads them, and --expect-decimal=C names the
// decimal separator that locale must have (checked by a test, so a run whose locale
// did not take cannot pass silently).
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <QApplication>

#include "tests/support/Fixtures.h"

std::string ExpectedDecimal;

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (!std::strncmp(argv[i], "--locale=", 9)) {
            setenv("LC_ALL", argv[i] + 9, 1);
            setenv("LANG", argv[i] + 9, 1);
        } else if (!std::strncmp(argv[i], "--expect-decimal=", 17)) {
            ExpectedDecimal = argv[i] + 17;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    argv[argc] = nullptr;
    fixtures::IsolateUserSettings();
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
