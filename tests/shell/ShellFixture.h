// A started program per test: every window created as start-up does, messages
// captured, the open dialog answered by the test.
#pragma once

#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <QString>
#include <QStringList>

#include "shell/Messages.h"
#include "shell/OpenDialog.h"
#include "shell/Startup.h"

class StartedProgram : public testing::Test {
protected:
    void SetUp() override
    {
        SetMessageHook([this](TMessageKind kind, const QString& text) { messages.push_back({kind, text}); });
        TOpenDialog::TestAnswer = [this]() -> std::optional<QString> { return answer; };
        CreateAllWindows(files);
    }
    void TearDown() override
    {
        DestroyAllWindows();
        TOpenDialog::TestAnswer = nullptr;
        SetMessageHook(nullptr);
    }

    struct Captured {
        TMessageKind kind;
        QString text;
    };
    std::vector<Captured> messages;
    std::optional<QString> answer;  // what the open dialog answers; nullopt cancels
    QStringList files;              // loaded at start-up, as from the command line
};
