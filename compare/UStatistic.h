// The results window FStatistic: a tool window whose only child is the memo Result,
// the whole record of a comparison. Its caption is the search's progress display.
//
// User-interface thread only.
#pragma once

#include <QStringList>
#include <QWidget>

class QPlainTextEdit;

class TFStatistic : public QWidget {
    Q_OBJECT
public:
    explicit TFStatistic(QWidget* parent = nullptr);

    // Read-only, wraps at the window's width, a vertical scroll bar and no horizontal one.
    QPlainTextEdit* Result = nullptr;

    void FormCreate();

    // The memo's lines in order (an empty memo has none). Clear, then AppendLine one
    // line at a time: a memo line may be empty, which the memo's own append cannot
    // tell from no line at all.
    QStringList Lines() const;
    void Clear();
    void AppendLine(const QString& line);
    // Sets the caption and sends it to the window system at once: while a comparison
    // runs, the program does not return to the event loop.
    void ShowCaption(const QString& caption);

private:
    bool HasLines() const;
    int lineCount_ = 0;  // lines appended since the memo was last cleared
};
