// A QGuiApplication on the offscreen platform for the whole test program, for core
// tests that render text or images but need no widgets. Register it once per program:
//   testing::Environment* const kGui = testing::AddGlobalTestEnvironment(new fixtures::TGuiEnvironment);
#pragma once

#include <cstdlib>

#include <gtest/gtest.h>
#include <QGuiApplication>

namespace fixtures {

class TGuiEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        static int argc = 1;
        static char name[] = "pairsound-test";
        static char* argv[] = {name, nullptr};
        app_ = new QGuiApplication(argc, argv);
    }
    void TearDown() override { delete app_; }

private:
    QGuiApplication* app_ = nullptr;
};

}  // namespace fixtures
