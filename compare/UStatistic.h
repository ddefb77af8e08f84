// The results window FStatistic: a tool window whose memo Result is the whole record
// of a comparison. Its caption is the search's progress display. While a comparison
// runs, the memo takes no input and a "Стоп" button below it (or Escape) stops the
// comparison; otherwise the memo fills the window alone.
//
// User-interface thread only.
#pragma once

#include <QStringList>
#include <QWidget>

class QPlainTextEdit;
class QPushButton;

class TFStatistic : public QWidget {
    Q_OBJECT
public:
    explicit TFStatistic(QWidget* parent = nullptr);

    // Read-only, wraps at the window's width, a vertical scroll bar and no horizontal one.
    QPlainTextEdit* Result = nullptr;
    // "Стоп", shown only while a comparison runs.
    QPushButton* StopBtn = nullptr;

    void FormCreate();

    // The memo's lines in order (an empty memo has none). Clear, then AppendLine one
    // line at a time: a memo line may be empty, which the memo's own append cannot
    // tell from no line at all.
    QStringList Lines() const;
    void Clear();
    void AppendLine(const QString& line);
    void ShowCaption(const QString& caption);
    // From the start of a comparison to its end: the memo takes no input, "Стоп" shows.
    void SetComparing(bool comparing);
    bool Comparing() const { return comparing_; }
    void ScrollToTop();

signals:
    // "Стоп" or Escape while a comparison runs.
    void StopRequested();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    bool HasLines() const;
    int lineCount_ = 0;  // lines appended since the memo was last cleared
    bool comparing_ = false;
    QWidget* stopBar_ = nullptr;
};
