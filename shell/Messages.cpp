#include "shell/Messages.h"

#include <exception>

#include <QApplication>
#include <QMessageBox>

namespace {
TMessageHook& Hook()
{
    static TMessageHook hook;
    return hook;
}

void Deliver(TMessageKind kind, const QString& text)
{
    if (Hook()) {
        Hook()(kind, text);
        return;
    }
    QMessageBox box(kind == TMessageKind::ErrorReport ? QMessageBox::Critical : QMessageBox::NoIcon,
                    QApplication::applicationName(), QString(), QMessageBox::Ok, QApplication::activeWindow());
    // Texts carry paths and libraries' error texts: as rich text, a file named like an
    // image tag would make the box load the file it names.
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
    box.exec();
}
}  // namespace

void ShowMessage(const QString& text) { Deliver(TMessageKind::Message, text); }
void ReportError(const QString& text) { Deliver(TMessageKind::ErrorReport, text); }
void SetMessageHook(TMessageHook hook) { Hook() = std::move(hook); }

void RunHandler(const std::function<void()>& handler)
{
    try {
        handler();
    } catch (const std::exception& error) {
        ReportError(QString::fromUtf8(error.what()));
    } catch (...) {
        ReportError(QStringLiteral("Неизвестная ошибка."));
    }
}
