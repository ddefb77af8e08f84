// The application object: Qt's, with the general error report behind every event, so
// an error that escapes a handler ends that command and the program goes on.
#pragma once

#include <QApplication>
#include <QTranslator>

class TApplication : public QApplication {
public:
    TApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;

private:
    QTranslator qtTexts_;  // Qt's own texts in Russian
};
