/*
 * Keeps the text record of a comparison in a read-only memo, and turns a button click or Escape
 * into StopRequested while one runs. An empty document still has one block, so lineCount_ is kept
 * beside it to tell no lines from one empty line. AppendLine adds to both, Clear resets both, and
 * Lines reads the blocks back. SetComparing switches the memo, the stop strip and the Escape key
 * together.
 */
#include "compare/UStatistic.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>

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
    // Otherwise the document would also keep undo steps for the text that AppendLine inserts.
    Result->setUndoRedoEnabled(false);

    // The button's strip is hidden as a whole, so that the memo alone fills the window.
    stopBar_ = new QWidget(this);
    stopBar_->hide();
    StopBtn = new QPushButton(QString::fromUtf8(compare::text::kStop), stopBar_);
    StopBtn->setObjectName(QStringLiteral("StopBtn"));
    connect(StopBtn, &QPushButton::clicked, this, [this] {
        if (comparing_) emit StopRequested();
    });

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(Result);
    layout->addWidget(stopBar_);
    auto* buttons = new QHBoxLayout(stopBar_);
    buttons->setContentsMargins(4, 4, 4, 4);
    buttons->addStretch();
    buttons->addWidget(StopBtn);

    PlaceWindow(this, 194, 125, 610, 260);
    FormCreate();
}

void TFStatistic::FormCreate() {}

// After Clear and AppendLine of an empty string the count is 1 and the document is empty, yet
// there is a line. A count of 3 over an empty document is stale and means none.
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
    // Drops a stale count, so that the new line goes into the first block.
    if (!HasLines()) lineCount_ = 0;
    QScrollBar* bar = Result->verticalScrollBar();
    // Must be read before the insertion, which can raise the maximum.
    const bool atBottom = bar->value() == bar->maximum();
    QTextCursor cursor(Result->document());
    cursor.movePosition(QTextCursor::End);
    // The first line uses the block an empty document already has; a new block here would leave a
    // blank line above it.
    if (lineCount_ > 0) cursor.insertBlock();
    cursor.insertText(line);
    ++lineCount_;
    // Like the memo's own append: a view at its last line follows the new one.
    if (atBottom) bar->setValue(bar->maximum());
}

void TFStatistic::ShowCaption(const QString& caption) { setWindowTitle(caption); }

void TFStatistic::SetComparing(bool comparing)
{
    comparing_ = comparing;
    Result->setEnabled(!comparing);
    stopBar_->setVisible(comparing);
    // The disabled memo cannot hold the focus; from the button, an Escape it does not use travels
    // up to this window's keyPressEvent.
    if (comparing) StopBtn->setFocus();
}

void TFStatistic::ScrollToTop() { Result->verticalScrollBar()->setValue(0); }

void TFStatistic::keyPressEvent(QKeyEvent* event)
{
    if (comparing_ && event->key() == Qt::Key_Escape) {
        emit StopRequested();
        return;
    }
    QWidget::keyPressEvent(event);
}
