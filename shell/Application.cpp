#include "shell/Application.h"

#include <exception>

#include "shell/Messages.h"

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv)
{
    setApplicationName(QStringLiteral("Pairsound"));
    // Closing a window other than the main one only hides it; the main window ends
    // the program itself.
    setQuitOnLastWindowClosed(false);
}

bool TApplication::notify(QObject* receiver, QEvent* event)
{
    // Handlers run their work through RunHandler; this is the net for anything else.
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& error) {
        ReportError(QString::fromUtf8(error.what()));
    } catch (...) {
        ReportError(QStringLiteral("Неизвестная ошибка."));
    }
    return false;
}
