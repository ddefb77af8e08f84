#include "shell/Application.h"

#include <exception>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <QLibraryInfo>
#include <QLocale>

#include "shell/Messages.h"

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv)
{
#ifdef __GLIBC__
    // Every open starts decoder and scan threads, and glibc keeps a free-memory pool for
    // each thread that ever allocated: over a long session of opens the program's
    // memory would creep up by those pools alone. Two pools serve this program's
    // threads, none of which allocates per frame.
    mallopt(M_ARENA_MAX, 2);
#endif
    setApplicationName(QStringLiteral("Pairsound"));
    // The program speaks Russian, and so do Qt's own dialogs and buttons (Qt's
    // translations; without them installed, they stay English).
    if (qtTexts_.load(QLocale(QLocale::Russian, QLocale::Russia), QStringLiteral("qtbase"), QStringLiteral("_"),
                     QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        installTranslator(&qtTexts_);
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
