// The start-up splash: a borderless white box with "Запуск...", shown while the
// windows are being created and destroyed when start-up ends.
#pragma once

#include <QWidget>

class QLabel;

class TFRun : public QWidget {
    Q_OBJECT
public:
    explicit TFRun(QWidget* parent = nullptr);
    QLabel* Panel1 = nullptr;
};
