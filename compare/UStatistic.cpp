#include "compare/UStatistic.h"

#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>

#ifdef PAIRSOUND_HAVE_XCB
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#endif

#include "compare/core/CompareConstants.h"
#include "shell/Look.h"

TFStatistic::TFStatistic(QWidget* parent) : QWidget(parent, Qt::Tool)
{
    setFont(ProgramFont(10));
    SetWhiteBackground(this);
    setWindowTitle(QString::fromUtf8(compare::text::kResults));

    Result = new QPlainTextEdit(this);
    Result->setObjectName(QStringLiteral("Result"));
    Result->setReadOnly(true);
    Result->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Result->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    Result->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Result->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Result->setUndoRedoEnabled(false);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(Result);

    PlaceWindow(this, 194, 125, 610, 260);
    FormCreate();
}

void TFStatistic::FormCreate() {}

bool TFStatistic::HasLines() const
{
    // Two lines or more always make a non-empty document; an empty one with a count
    // other than 1 was cleared (also when cleared directly through Result).
    return lineCount_ > 0 && (lineCount_ == 1 || !Result->document()->isEmpty());
}

QStringList TFStatistic::Lines() const
{
    QStringList lines;
    if (!HasLines()) return lines;
    for (QTextBlock b = Result->document()->firstBlock(); b.isValid(); b = b.next()) lines << b.text();
    return lines;
}

void TFStatistic::Clear()
{
    Result->clear();
    lineCount_ = 0;
}

void TFStatistic::AppendLine(const QString& line)
{
    if (!HasLines()) lineCount_ = 0;
    QScrollBar* bar = Result->verticalScrollBar();
    const bool atBottom = bar->value() == bar->maximum();
    QTextCursor cursor(Result->document());
    cursor.movePosition(QTextCursor::End);
    if (lineCount_ > 0) cursor.insertBlock();
    cursor.insertText(line);
    ++lineCount_;
    // Like the memo's own append: a view at its last line follows the new one.
    if (atBottom) bar->setValue(bar->maximum());
}

void TFStatistic::ShowCaption(const QString& caption)
{
    setWindowTitle(caption);
#ifdef PAIRSOUND_HAVE_XCB
    // On X11 the new title may wait in the connection's queue; flush it now, as the
    // event loop would. Only the xcb platform's connection is an X server's (another
    // platform may answer the interface without one).
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
        if (x11 && x11->connection()) xcb_flush(x11->connection());
    }
#endif
}
