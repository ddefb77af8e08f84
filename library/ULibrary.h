// The library window FLibrary ("Медиатека"): indexes a chosen folder into its
// pairsound.db with a progress bar, then lists the groups of files holding one
// recording and the files contained in others. A double click on a pair asks for it to
// be loaded into slots 0 and 1 (PairChosen).
//
// The indexing and the checks run on a worker thread of the window, so no window
// freezes; it reports through queued calls at most every ~60 ms. The worker is stopped
// (an atomic flag) and joined before the window goes, and by Stop().
//
// User-interface thread only.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include <QString>
#include <QWidget>

#include "library/core/Indexer.h"
#include "library/core/Search.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

class TFLibrary : public QWidget {
    Q_OBJECT
public:
    explicit TFLibrary(QWidget* parent = nullptr);
    ~TFLibrary() override;

    QPushButton* IndexBtn = nullptr;   // "Индексировать папку…"
    QLabel* StatusLabel = nullptr;
    QProgressBar* Progress = nullptr;
    QTreeWidget* Results = nullptr;    // columns: file 1, file 2, where

    // Asks for a folder, then IndexFolder.
    void IndexBtnClick();
    // Indexes folder into folder/pairsound.db and lists what it holds; refused (false)
    // while a run is going on.
    bool IndexFolder(const QString& folder);
    bool Running() const { return worker_.joinable() && !finished_; }
    // Stops a running worker and waits for it.
    void Stop();

signals:
    void PairChosen(const QString& first, const QString& second);
    void Finished();  // a run has ended and its lists are shown

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void ShowProgress(const library::TIndexProgress& progress);
    void ShowResults(const library::TIndexReport& report, const library::TDuplicatesResult& duplicates,
                     const QString& error);
    void ItemDoubleClicked(QTreeWidgetItem* item);

    std::thread worker_;
    std::atomic<bool> stop_{false};
    bool finished_ = true;
};

extern TFLibrary* FLibrary;
