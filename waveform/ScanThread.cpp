#include "waveform/ScanThread.h"

#include <mutex>

#include "shell/Main.h"

namespace {

// Guards the form's ScanThread1 / ScanThread2 and the decision who releases a worker.
// Taken twice per scan, never while the level arrays are written.
std::mutex& RegistryLock()
{
    static std::mutex lock;
    return lock;
}

TScanThread*& Registered(TMainForm& form, std::uint8_t slot)
{
    return slot == 0 ? form.ScanThread1 : form.ScanThread2;
}

thread_local const std::atomic<bool>* tStopFlag = nullptr;

}  // namespace

const std::atomic<bool>* CurrentScanStopFlag() { return tStopFlag; }

TScanThread::TScanThread(TMainForm& form, std::uint8_t slot, HSTREAM scanStream)
    : form_(form), slot_(slot), scanStream_(scanStream)
{
    // One worker per slot: one left running would write into the same arrays.
    StopScanThread(form_, slot_, true);
    // The new thread first takes this same lock, so it cannot run before the
    // registration and the thread handle are in place.
    std::lock_guard<std::mutex> hold(RegistryLock());
    Registered(form_, slot_) = this;
    try {
        thread_ = std::thread(&TScanThread::Run, this);
    } catch (...) {
        Registered(form_, slot_) = nullptr;
        BASS_StreamFree(scanStream_);
        throw;
    }
}

TScanThread::~TScanThread() = default;

void TScanThread::Execute()
{
    tStopFlag = &stop_;
    form_.ScanLevels(slot_, scanStream_);
    tStopFlag = nullptr;
}

void TScanThread::Run()
{
    { std::lock_guard<std::mutex> wait(RegistryLock()); }
    Execute();

    bool releaseSelf = false;
    {
        std::lock_guard<std::mutex> hold(RegistryLock());
        TScanThread*& registered = Registered(form_, slot_);
        if (registered == this) {
            registered = nullptr;
            thread_.detach();
            releaseSelf = true;
        }
    }
    // Otherwise a stopper owns the object now and joins this thread.
    if (releaseSelf) delete this;
}

void StopScanThread(TMainForm& form, std::uint8_t slot, bool requestStop)
{
    if (slot > 1) return;
    TScanThread* worker = nullptr;
    {
        std::lock_guard<std::mutex> hold(RegistryLock());
        worker = Registered(form, slot);
        Registered(form, slot) = nullptr;
    }
    if (!worker) return;
    if (requestStop) worker->stop_.store(true, std::memory_order_relaxed);
    worker->thread_.join();
    delete worker;
}

void WaitLevelScan(TMainForm& form, std::uint8_t slot)
{
    // A scan the slot's pending open is about to start counts as running.
    form.WaitFileOpen(slot);
    StopScanThread(form, slot, false);
}

bool LevelScanRunning(TMainForm& form, std::uint8_t slot)
{
    if (slot > 1) return false;
    std::lock_guard<std::mutex> hold(RegistryLock());
    return Registered(form, slot) != nullptr;
}

void TMainForm::StopLevelScan(std::uint8_t slot) { StopScanThread(*this, slot, true); }
