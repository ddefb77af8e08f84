// Sound output: the mixer of the playing streams and the two outputs that pull from
// it, the default device through PortAudio and the silent output (a clock thread that
// consumes sound at the real rate, for machines without sound).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/Bass.h"
#include "audio/bass/Store.h"

namespace bass::detail {

// The playback state of one playable stream. Every field is guarded by the mixer's
// lock; the output thread reads and moves it while mixing.
struct Voice {
    enum class State { Stopped, Playing, Paused };
    const Store* audio = nullptr;  // owned by the stream, which outlives its voice's mixing
    State state = State::Stopped;
    bool ended = false;        // played to its end: the next play starts from 0
    std::uint64_t next = 0;    // sample frame the mixer hands to the output next
    // Since the last start or seek: the audible frame never goes below floor, and the
    // output plays anchorFrame at anchorTime (seconds on the output's clock).
    std::uint64_t floor = 0;
    bool anchored = false;
    double anchorTime = 0;
    std::uint64_t anchorFrame = 0;
    bool drained = false;      // every frame has been handed to the output
};

class Output {
public:
    virtual ~Output() = default;
    // Seconds on the clock of the render calls' output times. Any thread.
    virtual double Now() const = 0;
};

class Mixer {
public:
    static Mixer& Instance();

    // Installs the output (nullptr detaches it; positions then stand still). The
    // previous output is returned, to be destroyed by the caller outside any lock.
    std::unique_ptr<Output> Attach(std::unique_ptr<Output> output);
    bool HasOutput();

    // Operations on a voice, from any thread (one thread per voice at a time).
    bool Play(Voice& voice, bool restart);
    bool Pause(Voice& voice);
    bool Stop(Voice& voice);
    void SetPosition(Voice& voice, std::uint64_t frame);
    // The frame being heard now (playing) or where play resumes (otherwise).
    std::uint64_t Position(Voice& voice);
    DWORD Activity(Voice& voice);
    // Must be called before the voice's stream goes.
    void Remove(Voice& voice);
    void RemoveAll();

    // Output side: mixes the playing voices into out (interleaved stereo). The first
    // frame is heard at outputTime, and the clock reads now. Never waits on a decoder
    // and allocates nothing.
    void Render(std::int16_t* out, std::size_t frames, double outputTime, double now);

private:
    Mixer();
    std::uint64_t HeardLocked(const Voice& voice, double now) const;
    void FinishIfDrainedLocked(Voice& voice, double now);
    void RemoveLocked(Voice& voice);
    double NowLocked() const;

    static constexpr std::size_t kChunkFrames = 1024;
    std::mutex mutex_;
    std::unique_ptr<Output> output_;
    std::vector<Voice*> playing_;
    std::int32_t sum_[kChunkFrames * 2];
    std::int16_t scratch_[kChunkFrames * 2];
};

// The default output device; nullptr when none opens. Its library's diagnostics on
// standard error are silenced.
std::unique_ptr<Output> OpenDeviceOutput(Mixer& mixer);
// The silent output: never fails.
std::unique_ptr<Output> OpenSilentOutput(Mixer& mixer);

// For tests: a silent output opened while this is set keeps a clock that stands still
// until AdvanceSilentClock moves it, and then renders exactly that much sound on the
// calling thread, so that positions and what is heard follow from the test alone,
// whatever the machine's speed. Any thread.
void SetSilentClockManual(bool manual);
// false when no manual silent output is open.
bool AdvanceSilentClock(double seconds);

}  // namespace bass::detail
