// TScanThread: the worker of one slot's level scan. It runs TMainForm::ScanLevels on
// a thread of its own (no event loop), starting only once its construction is
// complete, and releases its own object when the scan ends.
//
// While it runs, the form's ScanThread1 / ScanThread2 points at it; that pointer is
// read and written only under one lock, which also decides who releases the object:
//   - the worker, at its end, finds itself still registered: it unregisters,
//     detaches its thread and deletes itself;
//   - TMainForm::StopLevelScan (or WaitLevelScan) first takes it out of the
//     registry: then the worker leaves its object alone, and the caller joins the
//     thread and deletes it.
// So a stop never races with the self-release, and once StopLevelScan returns the
// worker has made its last library call and its last store into the slot's arrays.
//
// Threads: construction, StopLevelScan, WaitLevelScan and LevelScanRunning on the
// user-interface thread (or any one thread that owns the form).
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "audio/Bass.h"

class TMainForm;

class TScanThread final {
public:
    // Registers itself as the slot's worker and starts at once; the caller keeps no
    // reference. The slot's previous worker must have been stopped first.
    TScanThread(TMainForm& form, std::uint8_t slot, HSTREAM scanStream);

    TScanThread(const TScanThread&) = delete;
    TScanThread& operator=(const TScanThread&) = delete;

    // The worker's run: ScanLevels with its slot and stream.
    void Execute();

private:
    friend void StopScanThread(TMainForm& form, std::uint8_t slot, bool requestStop);
    ~TScanThread();
    void Run();

    TMainForm& form_;
    const std::uint8_t slot_;
    const HSTREAM scanStream_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Takes the slot's running worker, if any, out of the registry, asks it to stop when
// requestStop is set, and waits for it to end. Used by TMainForm::StopLevelScan.
void StopScanThread(TMainForm& form, std::uint8_t slot, bool requestStop);
// Waits for the slot's running scan, if any, to end by itself; first for the slot's
// pending open, whose end may start one.
void WaitLevelScan(TMainForm& form, std::uint8_t slot);
// Whether a worker of the slot is still running (not yet ended or stopped).
bool LevelScanRunning(TMainForm& form, std::uint8_t slot);

// On a worker thread, the running scan's stop flag; nullptr on any other thread.
const std::atomic<bool>* CurrentScanStopFlag();
