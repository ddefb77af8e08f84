// The program's one open-file dialog, shared by both slots. Filter entries "wav"
// (*.wav, selected when the dialog first opens), "mp3" (*.mp3) and "Все звуковые
// файлы" (every extension FFmpeg lists for the demuxers the decoder accepts); the
// dialog remembers the folder and the filter between uses.
//
// User-interface thread only.
#pragma once

#include <functional>
#include <optional>
#include <QString>
#include <QStringList>

class QWidget;

class TOpenDialog {
public:
    explicit TOpenDialog(QWidget* owner) : owner_(owner) {}

    // Shows the dialog; true when the user chose a file (its full path in FileName).
    bool Execute();
    QString FileName;

    // The filter entries, in order.
    static QStringList Filters();

    // Tests answer the dialog instead of a user: the chosen path, or nullopt to cancel.
    static std::function<std::optional<QString>()> TestAnswer;

private:
    QWidget* owner_;
    QString directory_;
    QString selectedFilter_;
};
