// The library window FLibrary ("Медиатека"): indexes the folders of its list into one
// library (pairsound.db beside them, another SQLite file, or a PostgreSQL database
// given as postgresql://…) with a progress bar, then lists the groups of files holding
// one recording and the files contained in others; or finds a chosen recording in the
// library (every file it occurs in, and where). A double click on a pair asks for it to
// be loaded into slots 0 and 1 (PairChosen). Its folders, its library and whether it
// drops files gone from the disk are kept between runs of the program, in the program's
// settings file.
//
// The indexing and the checks run on a worker thread of the window, so no window
// freezes; it reports through queued signals at most every ~60 ms. The worker is stopped
// (an atomic flag) and joined before the window goes, and by Stop().
//
// User-interface thread only.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <QString>
#include <QWidget>

#include "library/core/Indexer.h"
#include "library/core/Search.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

class TFLibrary : public QWidget {
    Q_OBJECT
public:
    explicit TFLibrary(QWidget* parent = nullptr);
    ~TFLibrary() override;

    QListWidget* Folders = nullptr;    // the folders indexed together
    QPushButton* AddFolderBtn = nullptr;     // "Добавить папку…"
    QPushButton* RemoveFolderBtn = nullptr;  // "Убрать папку": the selected one
    QLineEdit* Database = nullptr;     // empty: pairsound.db beside the folders
    QPushButton* IndexBtn = nullptr;   // "Индексировать"
    QCheckBox* PruneBox = nullptr;     // "Убирать пропавшие файлы": indexing drops files gone from the disk
    QPushButton* FindBtn = nullptr;    // "Найти запись…"
    QLabel* StatusLabel = nullptr;
    QProgressBar* Progress = nullptr;
    QTreeWidget* Results = nullptr;    // columns: file 1, file 2, where

    // Asks for a folder and adds it to the list.
    void AddFolderBtnClick();
    // Indexes the listed folders (asking for one when the list is empty).
    void IndexBtnClick();
    // Adds folder to the list (once) and indexes the list; refused (false) while a run
    // is going on.
    bool IndexFolder(const QString& folder);
    // Indexes the listed folders into Database's library, or pairsound.db in the nearest
    // folder holding them all, and lists what it holds; refused (false) while a run is
    // going on or when there is no folder.
    bool IndexFolders();
    // Asks for a recording and finds it.
    void FindBtnClick();
    // Lists every file of the library that holds clip, and where, as find does; refused
    // (false) while a run is going on, or when there is no library yet.
    bool FindClip(const QString& clip);
    bool Running() const { return worker_.joinable() && !finished_; }
    // Stops a running worker and waits for it.
    void Stop();

signals:
    void PairChosen(const QString& first, const QString& second);
    void Finished();  // a run has ended and its lists are shown
    // Emitted on the worker, connected queued: what changed waits in the members under
    // mutex_ until the user-interface thread takes it.
    void ProgressPosted();
    void EndPosted();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // What a run found: an index and its duplicates, or the places of a clip.
    struct TRun {
        library::TIndexReport Report;
        library::TDuplicatesResult Duplicates;
        std::optional<library::TFindResult> Found;
        std::string Clip;  // the recording looked for
    };
    using TWork = std::function<void(library::TStorage& storage, TRun& run)>;

    // The library of the folders and Database; nothing after saying why on StatusLabel.
    std::optional<std::string> LibraryPlace();
    // Runs work on the worker, on the library at where, with the controls disabled.
    void Start(const std::string& where, const QString& status, TWork work);
    void LoadSettings();
    void SaveSettings() const;
    void ShowProgress();
    void ShowResults();
    void ShowFound(const TRun& run);
    void ShowDuplicates(const TRun& run);
    void ItemDoubleClicked(QTreeWidgetItem* item);

    std::mutex mutex_;  // guards the four below, written by the worker
    library::TIndexProgress progress_;
    QString status_;  // a new status line, or empty
    TRun run_;
    QString error_;

    std::thread worker_;
    std::atomic<bool> stop_{false};
    bool finished_ = true;
};

extern TFLibrary* FLibrary;
