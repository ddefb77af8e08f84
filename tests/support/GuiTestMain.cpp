// gtest main for widget tests: one QApplication on the offscreen platform.
#include <cstdlib>

#include <gtest/gtest.h>
#include <QApplication>

#include "tests/support/Fixtures.h"

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    fixtures::IsolateUserSettings();
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
