// The main window, TMainForm: the toolbar strip along the top of the screen, and the
// application's shared state. Nearly every operation of the program is one of its
// member functions; each is defined in the folder of its subsystem (the comment on
// each group says where). The object is created once at start-up and lives until the
// program ends.
//
// Threads: everything here belongs to the user-interface thread, except what the
// level-scan workers touch (ScanLevels, the level arrays, BytesPerColumn1/2; see
// waveform/ScanThread.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <QMainWindow>
#include <QString>

#include "audio/Bass.h"
#include "info/Mp3Tag.h"
#include "waveform/LevelArray.h"

class QImage;
class QToolBar;
class QToolButton;
class QColor;
class TOpenDialog;
class TScanThread;
class TCompareThread;
namespace compare {
struct TSpectralReport;
}
class TFileProbe;

class TMainForm : public QMainWindow {
    Q_OBJECT
public:
    explicit TMainForm(QWidget* parent = nullptr);
    ~TMainForm() override;

    // Controls.
    QToolBar* ToolBar1 = nullptr;
    QToolButton* ShowBtn = nullptr;
    QToolButton* TagViewBtn = nullptr;
    QToolButton* SettingsBtn = nullptr;
    QToolButton* CompareBtn = nullptr;
    QToolButton* ShowStatBtn = nullptr;
    QToolButton* LibraryBtn = nullptr;
    TOpenDialog* OpenDialog = nullptr;

    // The shared state record.
    HSTREAM LargeStream = 0;
    HSTREAM SmallStream = 0;
    bool Loaded1 = false;
    bool Loaded2 = false;
    QString FileName1;
    QString FileName2;
    std::int64_t FileSize1 = 0;  // bytes on disk, -1 when not readable
    std::int64_t FileSize2 = 0;
    TLevelArray LevelsLeft1;
    TLevelArray LevelsLeft2;
    TLevelArray LevelsRight1;
    TLevelArray LevelsRight2;
    bool ShowSpectrum1 = false;
    bool ShowSpectrum2 = false;
    bool ByteCompare = false;
    bool ShowWaveform1 = false;
    bool ShowWaveform2 = false;
    float Tolerance = 0;
    std::int32_t Step = 0;  // bytes of decoded audio between chunks
    std::unique_ptr<QImage> WaveBitmap1;
    std::unique_ptr<QImage> WaveBitmap2;
    // Stream bytes per waveform column; written by the user-interface thread before a
    // worker starts, read once by the worker.
    std::atomic<std::uint32_t> BytesPerColumn1{0};
    std::atomic<std::uint32_t> BytesPerColumn2{0};
    bool RobustSearch = false;  // "Устойчивый поиск": run the robust search after the spectral one

    // Main window events (shell/Main.cpp).
    void FormCreate();
    void FormClose();
    void ShowBtnClick();
    void TagViewBtnClick();
    void SettingsBtnClick();
    void ShowStatBtnClick();

    // Comparison (compare/CompareCommand.cpp, compare/SpectralSearch.cpp). The click
    // starts the comparison on a worker (CompareThread) and returns; its lines and
    // caption reach the results window as they are written, and EndComparison runs
    // when it is done. FilesIdentical may run on any thread, CompareSpectra runs on
    // the worker.
    void CompareBtnClick();
    bool FilesIdentical(const QString& fileName1, const QString& fileName2);
    void FinishComparison();
    compare::TSpectralReport CompareSpectra();
    // A comparison has been started and has not ended: "Сравнить" and opening a file
    // are refused meanwhile.
    bool ComparisonRunning() const;
    // Asks the running comparison, if any, to stop ("Стоп", Escape).
    void CancelComparison();
    // Stops the running comparison, if any, and waits for its worker to end (closing).
    void StopComparison();

    // The library window (library/LibraryCommand.cpp). LibraryClose stops its work and
    // removes it.
    void LibraryBtnClick();
    void LibraryClose();

    // Slot commands (audio/SlotCommands.cpp). OpenFileAt loads path as if the user
    // had chosen it in the dialog (command line, dropped files). The slot's path, info
    // and caption change at once; the playback stream is opened off this thread, and
    // the stream, the caption's "не удается декодировать" and the level scan follow
    // through the event loop when that probe ends (audio/FileProbe.h).
    void OpenFile(std::uint8_t slot);
    void OpenFileAt(std::uint8_t slot, const QString& path);
    // Waits for the slot's pending open, if any, and applies its result now.
    void WaitFileOpen(std::uint8_t slot);
    // Applies the result of the slot's open number `generation`, when it is still the
    // slot's pending one; releases superseded opens that have ended.
    void FinishFileOpen(std::uint8_t slot, std::uint64_t generation);
    // The probe's end, queued to this thread: FinishFileOpen through the error report.
    Q_INVOKABLE void FileOpenEnded(int slot, qulonglong generation);
    void PlaySlot(std::uint8_t slot);
    void PauseSlot(std::uint8_t slot);
    void StopSlot(std::uint8_t slot);
    QString FormatTime(HSTREAM stream, QWORD position);

    // Level scan (waveform/LevelScan.cpp). ScanLevels runs on the worker thread.
    void StartLevelScan(std::uint8_t slot);
    void ScanLevels(std::uint8_t slot, HSTREAM scanStream);
    // Stops the slot's running scan, if any, and waits for its worker to end.
    void StopLevelScan(std::uint8_t slot);

    // Waveform display (waveform/WaveformView.cpp).
    void DrawWaveform(std::uint8_t slot);
    void DrawCursor(std::int32_t x, std::int32_t y, QWORD position, const QColor& colour, std::uint8_t slot);
    void SeekToColumn(std::uint8_t slot, std::int32_t x);
    // The slot window's waveform timer tick, and the wave box's paint and mouse events.
    void WaveformTick(std::uint8_t slot);
    void WaveBoxPaint(std::uint8_t slot);
    void WaveBoxMouseDown(std::uint8_t slot, Qt::MouseButton button, std::int32_t x);

    // Spectrum view (spectrum/SpectrumView.cpp).
    void CreateSpectrum(std::uint8_t slot);
    void RenderSpectrum(std::uint8_t slot);

    // Tags and file info (info/ReadTag.cpp, info/ShowFileInfo.cpp).
    void ReadMp3Tag(const QString& path, TMp3Tag& tag);
    void ShowFileInfo(const TMp3Tag& tag, std::uint8_t slot);

    // The pending open of each slot (audio/SlotCommands.cpp): its probe, a number of
    // its own so that a late result finds its open, and whether it starts a level
    // scan (the setting as it was when the file was opened).
    struct TPendingOpen {
        std::unique_ptr<TFileProbe> Probe;
        std::uint64_t Generation = 0;
        bool Scans = false;
    };
    TPendingOpen PendingOpen1;
    TPendingOpen PendingOpen2;
    // Opens superseded before they ended; their results are released when they end.
    std::vector<std::unique_ptr<TFileProbe>> SupersededProbes;
    std::uint64_t OpenGeneration = 0;
    // Ends every probe (waiting for each); before the library is freed.
    void EndFileProbes();

    // The running level-scan workers of the slots (waveform/); owned by their threads.
    TScanThread* ScanThread1 = nullptr;
    TScanThread* ScanThread2 = nullptr;
    // The running comparison's worker (compare/); null when none runs.
    std::unique_ptr<TCompareThread> CompareThread;

signals:
    // A comparison has ended (finished, stopped or failed) and the windows show it.
    void ComparisonEnded();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // The comparison's end on the user-interface thread: the error report, or the
    // finish; the windows take input again.
    void EndComparison(TCompareThread* thread);
};

// Shows a hidden window in front, hides a visible one (the toolbar's window buttons).
void ToggleWindow(QWidget* window);

// The windows of the program, each created once at start-up.
class TFRun;
class TFSettings;
class TFWave;
class TFWave1;
class TFInfo;
class TFStatistic;
extern TMainForm* MainForm;
extern TFRun* FRun;
extern TFSettings* FSettings;
extern TFWave* FWave;
extern TFInfo* FInfo;
extern TFWave1* FWave1;
extern TFStatistic* FStatistic;

// Program-wide stream handles of the slots.
extern HSTREAM PlayStream1;
extern HSTREAM PlayStream2;
extern HSTREAM LengthStream1;
extern HSTREAM ScanStream1;
extern HSTREAM LengthStream2;
extern HSTREAM ScanStream2;
