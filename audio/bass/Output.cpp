/*
 * Mixes the playing voices into one 16-bit stereo stream and works out from the output's clock
 * which frame of each voice is being heard. An output, either a PortAudio stream or a silent
 * clock, pulls sound through Mixer::Render, passing the time the block will be heard and the
 * present time on the same clock. Render ties each voice's frame to that time; Position, Pause and
 * Stop turn the clock back into a frame. The mixer's mutex guards its voices and output, and the
 * methods ending in Locked expect it to be held.
 */
#include "audio/bass/Output.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <thread>

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <portaudio.h>

#include "audio/bass/Pcm.h"

namespace bass::detail {

// ---------------------------------------------------------------- mixer

Mixer& Mixer::Instance()
{
    static Mixer mixer;
    return mixer;
}

// Up to 16 voices can then join the list without an allocation under the lock that Render also
// takes.
Mixer::Mixer() { playing_.reserve(16); }

// Hands the previous output back, so that it is destroyed after the lock is released. Destroying
// it waits for its rendering to end, and Render needs this same mutex: doing that in here could
// deadlock. A null argument just detaches.
std::unique_ptr<Output> Mixer::Attach(std::unique_ptr<Output> output)
{
    std::lock_guard lock(mutex_);
    std::swap(output_, output);
    return output;
}

bool Mixer::HasOutput()
{
    std::lock_guard lock(mutex_);
    return output_ != nullptr;
}

double Mixer::NowLocked() const { return output_ ? output_->Now() : 0.0; }

std::uint64_t Mixer::HeardLocked(const Voice& voice, double now) const
{
    if (voice.state != Voice::State::Playing) return voice.next;
    if (!voice.anchored) return voice.floor;
    // The epsilon absorbs the clock arithmetic's rounding, which would else land one
    // frame short of a frame boundary.
    const double played = std::floor((now - voice.anchorTime) * kSampleRate + 1e-6);
    std::uint64_t heard;
    if (played < 0) {
        const double back = -played;
        heard = back >= double(voice.anchorFrame) ? 0 : voice.anchorFrame - std::uint64_t(back);
    } else {
        // The cap keeps the conversion from double in range however far the clock has run past the
        // anchor.
        heard = voice.anchorFrame + std::uint64_t(std::min(played, 1e15));
    }
    // Never before the place play last began, nor past what has been handed out. The inner max
    // keeps the bounds in order, as std::clamp requires.
    return std::clamp(heard, voice.floor, std::max(voice.floor, voice.next));
}

void Mixer::RemoveLocked(Voice& voice)
{
    playing_.erase(std::remove(playing_.begin(), playing_.end(), &voice), playing_.end());
}

// Stops a drained voice only once the clock has passed its last frame. Render and the position and
// state calls all come through here, so a caller that polls sees the end without waiting for the
// next block.
void Mixer::FinishIfDrainedLocked(Voice& voice, double now)
{
    if (voice.state != Voice::State::Playing || !voice.drained) return;
    if (HeardLocked(voice, now) < voice.next) return;  // the last frames are still being heard
    voice.state = Voice::State::Stopped;
    voice.ended = true;
    voice.anchored = false;
    RemoveLocked(voice);
}

bool Mixer::Play(Voice& voice, bool restart)
{
    std::lock_guard lock(mutex_);
    if (!output_ || !voice.audio) return false;
    if (voice.state == Voice::State::Playing) {
        // A voice whose last frame has been heard must count as stopped here, or Play would return
        // true and start nothing.
        FinishIfDrainedLocked(voice, NowLocked());
        if (voice.state == Voice::State::Playing && !restart) return true;
    }
    // Needed besides `ended`, which SetPosition clears: a voice placed at its end by a seek also
    // starts over from 0.
    const bool atEnd = voice.audio->Complete() && voice.next >= voice.audio->Frames();
    if (restart || voice.ended || atEnd) voice.next = 0;
    // A restarted voice is in the list already; adding it again would mix it twice.
    if (voice.state != Voice::State::Playing) playing_.push_back(&voice);
    voice.state = Voice::State::Playing;
    voice.ended = false;
    voice.floor = voice.next;
    voice.anchored = false;
    voice.drained = false;
    voice.audio->PlayFrom(voice.next);
    return true;
}

bool Mixer::Pause(Voice& voice)
{
    std::lock_guard lock(mutex_);
    FinishIfDrainedLocked(voice, NowLocked());
    if (voice.state != Voice::State::Playing) return false;
    // Resume where the listener stopped hearing, not where the output had read up to.
    voice.next = HeardLocked(voice, NowLocked());
    // Only after the heard frame is taken: HeardLocked returns `next` unchanged for a voice that
    // is not Playing.
    voice.state = Voice::State::Paused;
    voice.anchored = false;
    voice.drained = false;
    RemoveLocked(voice);
    return true;
}

// Keeps the place the listener had reached, so a later Play without restart goes on from there
// unless the voice had ended.
bool Mixer::Stop(Voice& voice)
{
    std::lock_guard lock(mutex_);
    FinishIfDrainedLocked(voice, NowLocked());
    if (voice.state == Voice::State::Playing) {
        voice.next = HeardLocked(voice, NowLocked());
        RemoveLocked(voice);
    }
    voice.state = Voice::State::Stopped;
    voice.anchored = false;
    voice.drained = false;
    return true;
}

void Mixer::SetPosition(Voice& voice, std::uint64_t frame)
{
    std::lock_guard lock(mutex_);
    voice.next = frame;
    voice.floor = frame;
    // The old anchor belongs to the frames before the move. Without it the position reads as the
    // new frame until Render supplies sound from there.
    voice.anchored = false;
    voice.drained = false;
    voice.ended = false;
    // A seek far into a long file starts decoding there now, not when play resumes.
    if (voice.audio) voice.audio->PlayFrom(frame);
}

std::uint64_t Mixer::Position(Voice& voice)
{
    std::lock_guard lock(mutex_);
    const double now = NowLocked();
    FinishIfDrainedLocked(voice, now);
    return HeardLocked(voice, now);
}

DWORD Mixer::Activity(Voice& voice)
{
    std::lock_guard lock(mutex_);
    FinishIfDrainedLocked(voice, NowLocked());
    switch (voice.state) {
    case Voice::State::Playing: return BASS_ACTIVE_PLAYING;
    case Voice::State::Paused: return BASS_ACTIVE_PAUSED;
    case Voice::State::Stopped: break;
    }
    return BASS_ACTIVE_STOPPED;
}

// The list holds plain pointers, so this must come before the voice is destroyed. Once it returns,
// Render can no longer reach the voice.
void Mixer::Remove(Voice& voice)
{
    std::lock_guard lock(mutex_);
    RemoveLocked(voice);
    voice.state = Voice::State::Stopped;
}

void Mixer::RemoveAll()
{
    std::lock_guard lock(mutex_);
    for (Voice* voice : playing_) voice->state = Voice::State::Stopped;
    playing_.clear();
}

// Fills all the frames asked for, with silence where no voice has sound.
void Mixer::Render(std::int16_t* out, std::size_t frames, double outputTime, double now)
{
    std::lock_guard lock(mutex_);
    std::size_t done = 0;
    while (done < frames) {
        const std::size_t chunk = std::min(kChunkFrames, frames - done);
        // Later chunks are heard later: one starting at frame 441 is due 0.01 s after the block's
        // first.
        const double chunkTime = outputTime + double(done) / kSampleRate;
        std::fill(sum_, sum_ + chunk * kChannels, 0);
        // Backwards, because finishing a voice erases it and moves the later ones down; going
        // forwards would skip the next voice.
        for (std::size_t i = playing_.size(); i-- > 0;) {
            Voice& voice = *playing_[i];
            FinishIfDrainedLocked(voice, now);
            // A drained voice stays listed but gives no more samples while its last frames are
            // still being heard.
            if (voice.state != Voice::State::Playing || voice.drained) continue;
            // Only what is in memory already: a voice that catches up with its decoder,
            // or has moved where nothing is decoded yet, plays silence for a moment
            // instead of holding up the output.
            const std::size_t got = voice.audio->CopyAvailable(voice.next, chunk, scratch_);
            // With nothing copied the old anchor stays, and HeardLocked holds the position at
            // `next` until sound comes again.
            if (got > 0) {
                voice.anchorFrame = voice.next;
                voice.anchorTime = chunkTime;
                voice.anchored = true;
                voice.next += got;
                for (std::size_t s = 0; s < got * kChannels; ++s) sum_[s] += scratch_[s];
            }
            // Audio that can no longer be read ends the playing, rather than play on silent.
            if (got < chunk &&
                (voice.audio->Broken() || (voice.audio->Complete() && voice.next >= voice.audio->Frames())))
                voice.drained = true;
        }
        // Clipped only after all voices are added: 30000 + 10000 gives 32767, while 30000 + 10000
        // - 20000 comes out exact at 20000.
        for (std::size_t s = 0; s < chunk * kChannels; ++s)
            out[done * kChannels + s] = std::int16_t(std::clamp<std::int32_t>(sum_[s], -32768, 32767));
        done += chunk;
    }
}

// ---------------------------------------------------------------- silent output

namespace {

double SteadySeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Consumes sound at the real rate: every few milliseconds it mixes exactly as many
// frames as the time since its start calls for, and throws them away.
std::atomic<bool> silentClockManual{false};

class SilentOutput;
std::mutex& ManualOutputMutex()
{
    static std::mutex mutex;
    return mutex;
}
SilentOutput* manualOutput = nullptr;  // under ManualOutputMutex

// Runs either on its own thread by the steady clock or only when Advance is called. The mode is
// read once at construction, so changing the setting later leaves this object as it is.
class SilentOutput final : public Output {
public:
    explicit SilentOutput(Mixer& mixer) : mixer_(mixer), manual_(silentClockManual.load())
    {
        if (manual_) {
            std::lock_guard lock(ManualOutputMutex());
            manualOutput = this;
            return;
        }
        thread_ = std::thread([this] { Run(); });
    }
    ~SilentOutput() override
    {
        if (manual_) {
            std::lock_guard lock(ManualOutputMutex());
            // A newer manual output may have taken the place since; that one must stay registered.
            if (manualOutput == this) manualOutput = nullptr;
            return;
        }
        {
            // Set under the lock so that Run cannot miss it between testing stop_ and going to
            // sleep.
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    // Takes no lock: the mixer calls this holding its own mutex, while rendering takes mutex_
    // first and the mixer's second. Locking mutex_ here would reverse that order and could
    // deadlock.
    double Now() const override
    {
        return manual_ ? manualNow_.load(std::memory_order_acquire) : SteadySeconds();
    }

    // The manual clock: moves it on and renders what is due, on the calling thread.
    void Advance(double seconds)
    {
        std::lock_guard lock(mutex_);
        manualNow_.store(manualNow_.load(std::memory_order_relaxed) + seconds, std::memory_order_release);
        RenderDue(0.0, manualNow_.load(std::memory_order_relaxed));
    }

private:
    // Counts frames from the start rather than per wake-up, so fractions do not build up into
    // drift. Wake-ups at 4, 8 and 12 ms make 176, 352 and 529 frames due, hence 176, 176 and 177
    // rendered.
    void RenderDue(double start, double now)
    {
        const auto due = std::uint64_t(std::max(0.0, (now - start) * kSampleRate));
        while (rendered_ < due) {
            const std::size_t n = std::size_t(std::min<std::uint64_t>(kBufferFrames, due - rendered_));
            mixer_.Render(buffer_, n, start + double(rendered_) / kSampleRate, now);
            rendered_ += n;
        }
    }

    void Run()
    {
        const double start = SteadySeconds();
        std::unique_lock lock(mutex_);
        while (!stop_) {
            // The lock is free during the wait. A late wake-up loses nothing, as RenderDue makes
            // up the whole backlog.
            wake_.wait_for(lock, std::chrono::milliseconds(4), [this] { return stop_; });
            if (stop_) break;
            RenderDue(start, SteadySeconds());
        }
    }

    static constexpr std::size_t kBufferFrames = 4096;
    Mixer& mixer_;
    const bool manual_;
    std::atomic<double> manualNow_{0.0};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::uint64_t rendered_ = 0;
    std::int16_t buffer_[kBufferFrames * kChannels];
    std::thread thread_;  // last: starts once the rest is ready
};

// ---------------------------------------------------------------- device output

void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}
void QuietJack(const char*) {}

// ALSA and JACK print dozens of lines on standard error while PortAudio looks for
// devices (more on a machine without sound); none of them is the user's business.
void SilenceDeviceLibraries()
{
    static std::once_flag once;
    std::call_once(once, [] {
        snd_lib_error_set_handler(&QuietAlsa);
        jack_set_error_function(&QuietJack);
        jack_set_info_function(&QuietJack);
    });
}

class DeviceOutput final : public Output {
public:
    static std::unique_ptr<Output> Open(Mixer& mixer)
    {
        SilenceDeviceLibraries();
        if (Pa_Initialize() != paNoError) return nullptr;
        // Made only after Pa_Initialize succeeds, so the destructor's Pa_Terminate balances it on
        // each early return below.
        std::unique_ptr<DeviceOutput> output(new DeviceOutput(mixer));
        if (Pa_GetDefaultOutputDevice() == paNoDevice) return nullptr;
        PaStream* stream = nullptr;
        if (Pa_OpenDefaultStream(&stream, 0, kChannels, paInt16, kSampleRate, paFramesPerBufferUnspecified,
                                 &DeviceOutput::Callback, output.get()) != paNoError)
            return nullptr;
        // The stream and latency are stored before the start, because the callback may run at once
        // and reads both.
        output->stream_ = stream;
        if (const PaStreamInfo* info = Pa_GetStreamInfo(stream)) output->latency_ = info->outputLatency;
        if (Pa_StartStream(stream) != paNoError) return nullptr;
        output->started_ = true;
        return output;
    }

    ~DeviceOutput() override
    {
        if (stream_) {
            // Waits until the callback has finished, and the callback takes the mixer's mutex, so
            // the destroying thread must not hold it.
            if (started_) Pa_StopStream(stream_);
            Pa_CloseStream(stream_);
        }
        Pa_Terminate();
    }

    double Now() const override { return Pa_GetStreamTime(stream_); }

private:
    explicit DeviceOutput(Mixer& mixer) : mixer_(mixer) {}

    static int Callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                        PaStreamCallbackFlags, void* self)
    {
        auto* me = static_cast<DeviceOutput*>(self);
        double now = time ? time->currentTime : 0;
        double heardAt = time ? time->outputBufferDacTime : 0;
        if (heardAt <= 0) {
            // Some host APIs leave the times out: estimate them from the stream clock.
            now = Pa_GetStreamTime(me->stream_);
            // For example, a stream time of 12.0 s and a latency of 0.05 s put the first frame at
            // 12.05 s.
            heardAt = now + me->latency_;
        }
        me->mixer_.Render(static_cast<std::int16_t*>(output), frames, heardAt, now);
        // The stream keeps running with no voice playing, so a later Play is picked up by the next
        // callback.
        return paContinue;
    }

    Mixer& mixer_;
    PaStream* stream_ = nullptr;
    bool started_ = false;
    double latency_ = 0;
};

}  // namespace

std::unique_ptr<Output> OpenDeviceOutput(Mixer& mixer) { return DeviceOutput::Open(mixer); }

std::unique_ptr<Output> OpenSilentOutput(Mixer& mixer) { return std::make_unique<SilentOutput>(mixer); }

void SetSilentClockManual(bool manual) { silentClockManual.store(manual); }

// Renders on the calling thread and returns when the due frames are mixed; false when no manual
// output exists. The lock held throughout makes the output's destructor wait, so it cannot go away
// in the middle.
bool AdvanceSilentClock(double seconds)
{
    std::lock_guard lock(ManualOutputMutex());
    if (!manualOutput) return false;
    manualOutput->Advance(seconds);
    return true;
}

}  // namespace bass::detail
