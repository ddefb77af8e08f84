// The first open of a file chosen for a slot, off the window thread. FFmpeg may take
// seconds to give up on a large file that only looks like audio (it reads and parses
// as it probes), so the playback stream is opened on a thread of its own, and what it
// found reaches the slot when it ends.
//
// A file version (device, inode, size, modification time) that did not open as an
// ordinary stream is remembered for the run: a later probe or level scan of the same
// version answers at once instead of probing it again. Versions that opened are not
// kept: their decoding is shared while any stream holds it (audio/bass).
//
// GUI-free. ProbeFile and RememberedProbe on any thread; a TFileProbe object belongs
// to the thread that made it (its own thread only runs the probe and `finished`).
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "audio/Bass.h"

// What a file decodes as.
enum class TDecodable {
    Stream,  // an ordinary audio file: playable
    Module,  // module music only: no playback stream, but a level scan reads it
    No,      // nothing the decoder reads: "не удается декодировать"
};

struct TProbeResult {
    TDecodable Kind = TDecodable::No;
    HSTREAM PlayStream = 0;  // the playable stream (flags 0) when Kind is Stream
    // A decoding module-music handle when Kind is Module, kept open so that a level
    // scan opened before it is released shares its decoding; the taker releases it.
    HMUSIC Module = 0;
};

// Opens path (UTF-8) as a playable stream; when that fails, tries module music.
// A remembered version skips what it is known to fail.
TProbeResult ProbeFile(const std::string& path);

// What the probe of path's current version found, when it did not open as a stream
// (Module or No); nullopt when that version was never probed or opened as a stream.
std::optional<TDecodable> RememberedProbe(const std::string& path);

// One probe on a thread of its own.
class TFileProbe {
public:
    // Starts at once. finished runs on the probe's thread when the result is ready
    // (on the calling thread, before the constructor returns, when no thread can be
    // started).
    TFileProbe(std::string path, std::function<void()> finished);
    // Waits for the probe to end; releases the handles of a result nobody took.
    ~TFileProbe();
    TFileProbe(const TFileProbe&) = delete;
    TFileProbe& operator=(const TFileProbe&) = delete;

    bool Done() const { return done_.load(std::memory_order_acquire); }
    // Waits for the probe to end and hands its result over (once; later calls give an
    // empty result).
    TProbeResult Take();

private:
    void Run();

    const std::string path_;
    const std::function<void()> finished_;
    TProbeResult result_;
    bool taken_ = false;
    std::atomic<bool> done_{false};
    std::thread thread_;
};
