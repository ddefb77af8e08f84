// The JSON object a program printed on standard output, for tests of --json; a
// failure of the current test when it is not one. Header-only: the tests that include
// it link Qt's core.
#pragma once

#include <gtest/gtest.h>
#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "tests/support/Fixtures.h"

namespace fixtures {

inline QJsonObject JsonOutput(const TProgramRun& run)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(run.Out), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << run.Out;
    EXPECT_TRUE(document.isObject()) << run.Out;
    return document.object();
}

}  // namespace fixtures
