// For tests of the started program: a click on "Сравнить" as the user makes it, and the
// event loop run until the comparison it started has ended (the comparison runs on a
// worker). Returns at once when no comparison started (a slot is empty).
#pragma once

#include <QEventLoop>
#include <QToolButton>

#include "shell/Main.h"

namespace fixtures {

inline void CompareAndWait()
{
    QEventLoop loop;
    QObject::connect(MainForm, &TMainForm::ComparisonEnded, &loop, &QEventLoop::quit);
    MainForm->CompareBtn->click();
    if (MainForm->ComparisonRunning()) loop.exec();
}

}  // namespace fixtures
