// The operations of audio/Bass.h: the handle table, decoding and playable streams,
// level readings and the FFT request.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>

#include "audio/Bass.h"
#include "audio/bass/Frame.h"
#include "audio/bass/Output.h"
#include "audio/bass/Pcm.h"
#include "audio/bass/Store.h"

namespace bass::detail {
namespace {

constexpr DWORD kFailed = 0xFFFFFFFF;
constexpr QWORD kFailed64 = ~QWORD(0);
constexpr std::size_t kLevelWindowFrames = 882;  // 20 ms at 44.1 kHz
constexpr DWORD kFftResultBytes = kFftBins * sizeof(float);

struct Stream {
    bool decode = false;  // a decoding stream: read by the program, never played
    std::shared_ptr<Store> audio;
    // Decoding streams: the next sample frame to read, under the stream's own lock.
    std::mutex mutex;
    std::uint64_t position = 0;
    // Playable streams: guarded by the mixer's lock.
    Voice voice;
};

class Table {
public:
    DWORD Add(std::shared_ptr<Stream> stream)
    {
        std::lock_guard lock(mutex_);
        // Handles are not reused soon, so a stale handle does not reach a newer stream.
        do {
            ++last_;
        } while (last_ == 0 || streams_.count(last_));
        streams_.emplace(last_, std::move(stream));
        return last_;
    }
    std::shared_ptr<Stream> Find(DWORD handle)
    {
        std::lock_guard lock(mutex_);
        auto it = streams_.find(handle);
        return it == streams_.end() ? nullptr : it->second;
    }
    std::shared_ptr<Stream> Take(DWORD handle)
    {
        std::lock_guard lock(mutex_);
        auto it = streams_.find(handle);
        if (it == streams_.end()) return nullptr;
        auto stream = std::move(it->second);
        streams_.erase(it);
        return stream;
    }
    std::unordered_map<DWORD, std::shared_ptr<Stream>> TakeAll()
    {
        std::lock_guard lock(mutex_);
        return std::exchange(streams_, {});
    }

private:
    std::mutex mutex_;
    std::unordered_map<DWORD, std::shared_ptr<Stream>> streams_;
    DWORD last_ = 0;
};

Table& Streams()
{
    static Table table;
    return table;
}

std::mutex& InitMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Why the calling thread's last open gave no stream (bass::LastOpenFailure).
thread_local FailureKind lastOpenFailure = FailureKind::None;

HSTREAM Create(BOOL mem, const void* file, DWORD offset, DWORD length, DWORD flags, FileKind kind)
{
    lastOpenFailure = FailureKind::File;
    // Only whole local files: memory images and parts of files are not supported.
    if (mem || !file || offset != 0 || length != 0) return 0;
    try {
        std::shared_ptr<Store> audio = Store::Open(static_cast<const char*>(file), kind, &lastOpenFailure);
        if (!audio) return 0;
        lastOpenFailure = FailureKind::Passing;  // what can fail from here on is memory
        auto stream = std::make_shared<Stream>();
        stream->decode = (flags & BASS_STREAM_DECODE) != 0;
        stream->audio = std::move(audio);
        stream->voice.audio = stream->audio.get();
        const HSTREAM handle = Streams().Add(std::move(stream));
        if (handle) lastOpenFailure = FailureKind::None;
        return handle;
    } catch (const std::bad_alloc&) {
        lastOpenFailure = FailureKind::Passing;
        return 0;  // out of memory: no stream, as for any file that cannot be opened
    }
}

// The frame whose audio a read starts at, for either kind of stream.
std::uint64_t ReadFrame(Stream& stream)
{
    return stream.decode ? stream.position : Mixer::Instance().Position(stream.voice);
}

DWORD Peaks(const std::int16_t* interleaved, std::size_t frames)
{
    int left = 0;
    int right = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        // In int, so that -32768 counts as 32768.
        left = std::max(left, std::abs(int(interleaved[2 * i])));
        right = std::max(right, std::abs(int(interleaved[2 * i + 1])));
    }
    return DWORD(left) | (DWORD(right) << 16);
}

// The FFT frame of the audio from sample frame `first`; frames past the end count as
// silence (and, with wait false, frames not in memory now). Returns how many frames
// of audio it covered.
std::size_t FftAt(const Store& audio, std::uint64_t first, float* magnitudes, bool wait)
{
    thread_local FftFrame frame;
    std::int16_t pcm[kFftSize * kChannels];
    float mono[kFftSize];
    const std::size_t got =
        wait ? audio.CopyFrames(first, kFftSize, pcm) : audio.CopyAvailable(first, kFftSize, pcm);
    std::fill(pcm + got * kChannels, pcm + kFftSize * kChannels, std::int16_t(0));
    MixToMono(pcm, kFftSize, mono);
    frame.Compute(mono, magnitudes);
    return got;
}

}  // namespace
}  // namespace bass::detail

using namespace bass;
using namespace bass::detail;

namespace bass {

FailureKind LastOpenFailure() { return lastOpenFailure; }

std::shared_ptr<const DecodedAudio> ChannelAudio(DWORD handle)
{
    auto stream = Streams().Find(handle);
    return stream ? stream->audio : nullptr;
}

std::shared_ptr<const DecodedAudio> ChannelAudio(DWORD handle, const std::atomic<bool>* stop)
{
    auto stream = Streams().Find(handle);
    return stream ? detail::StoppableView(stream->audio, stop) : nullptr;
}

}  // namespace bass

BOOL BASS_Init(int device, DWORD freq, DWORD flags, void* win, const void* clsid)
{
    if (freq != DWORD(kSampleRate) || (device != -1 && device != 0)) return 0;
    std::lock_guard lock(InitMutex());
    Mixer& mixer = Mixer::Instance();
    if (mixer.HasOutput()) return 0;  // already initialised
    std::unique_ptr<Output> output;
    if (device == -1) output = OpenDeviceOutput(mixer);
    // No device (a machine without sound): play on the silent clock instead.
    if (!output) output = OpenSilentOutput(mixer);
    mixer.Attach(std::move(output));
    return 1;
}

BOOL BASS_Free()
{
    std::lock_guard lock(InitMutex());
    Mixer& mixer = Mixer::Instance();
    // The output goes first (outside the mixer's lock, which its thread takes), so
    // nothing mixes a voice whose stream is being released.
    std::unique_ptr<Output> output = mixer.Attach(nullptr);
    const bool wasInitialised = output != nullptr;
    output.reset();
    mixer.RemoveAll();
    auto streams = Streams().TakeAll();
    streams.clear();
    return wasInitialised ? 1 : 0;
}

HSTREAM BASS_StreamCreateFile(BOOL mem, const void* file, DWORD offset, DWORD length, DWORD flags)
{
    return Create(mem, file, offset, length, flags, FileKind::Stream);
}

HMUSIC BASS_MusicLoad(BOOL mem, const void* file, DWORD offset, DWORD length, DWORD flags, DWORD freq)
{
    return Create(mem, file, offset, length, flags, FileKind::Module);
}

BOOL BASS_StreamFree(HSTREAM handle)
{
    auto stream = Streams().Take(handle);
    if (!stream) return 0;
    Mixer::Instance().Remove(stream->voice);
    return 1;
}

BOOL BASS_ChannelPlay(DWORD handle, BOOL restart)
{
    auto stream = Streams().Find(handle);
    if (!stream || stream->decode) return 0;
    return Mixer::Instance().Play(stream->voice, restart != 0) ? 1 : 0;
}

BOOL BASS_ChannelPause(DWORD handle)
{
    auto stream = Streams().Find(handle);
    if (!stream || stream->decode) return 0;
    return Mixer::Instance().Pause(stream->voice) ? 1 : 0;
}

BOOL BASS_ChannelStop(DWORD handle)
{
    auto stream = Streams().Find(handle);
    if (!stream || stream->decode) return 0;
    return Mixer::Instance().Stop(stream->voice) ? 1 : 0;
}

DWORD BASS_ChannelIsActive(DWORD handle)
{
    auto stream = Streams().Find(handle);
    if (!stream) return BASS_ACTIVE_STOPPED;
    if (!stream->decode) return Mixer::Instance().Activity(stream->voice);
    std::lock_guard lock(stream->mutex);
    return stream->audio->HasFrame(stream->position) ? BASS_ACTIVE_PLAYING : BASS_ACTIVE_STOPPED;
}

QWORD BASS_ChannelGetLength(DWORD handle)
{
    auto stream = Streams().Find(handle);
    if (!stream) return kFailed64;
    return stream->audio->LengthFrames() * kBytesPerFrame;
}

QWORD BASS_ChannelGetPosition(DWORD handle)
{
    auto stream = Streams().Find(handle);
    if (!stream) return kFailed64;
    if (!stream->decode) return Mixer::Instance().Position(stream->voice) * kBytesPerFrame;
    std::lock_guard lock(stream->mutex);
    return stream->position * kBytesPerFrame;
}

BOOL BASS_ChannelSetPosition(DWORD handle, QWORD position)
{
    auto stream = Streams().Find(handle);
    if (!stream) return 0;
    const std::uint64_t frame = position / kBytesPerFrame;
    if (!stream->decode) {
        Mixer::Instance().SetPosition(stream->voice, frame);
        return 1;
    }
    std::lock_guard lock(stream->mutex);
    stream->position = frame;
    return 1;
}

float BASS_ChannelBytes2Seconds(DWORD handle, QWORD position)
{
    if (!Streams().Find(handle)) return -1.0f;
    return BytesToSeconds(position);
}

QWORD BASS_ChannelSeconds2Bytes(DWORD handle, float seconds)
{
    if (!Streams().Find(handle)) return kFailed64;
    const double frames = std::round(double(seconds) * kSampleRate);
    // Negative, NaN or beyond any length: not a position.
    if (!(frames >= 0) || frames > double(std::uint64_t(1) << 60)) return kFailed64;
    return QWORD(frames) * kBytesPerFrame;
}

DWORD BASS_ChannelGetLevel(DWORD handle)
{
    auto stream = Streams().Find(handle);
    if (!stream) return kFailed;
    std::int16_t pcm[kLevelWindowFrames * kChannels];
    if (!stream->decode) {
        // A playable stream: the peaks of what is being heard now, consuming nothing.
        Mixer& mixer = Mixer::Instance();
        if (mixer.Activity(stream->voice) != BASS_ACTIVE_PLAYING) return 0;
        const std::uint64_t heard = mixer.Position(stream->voice);
        const std::uint64_t first = heard >= kLevelWindowFrames ? heard - kLevelWindowFrames : 0;
        // Never waits: what is being heard was in memory a moment ago.
        const std::size_t got = stream->audio->CopyAvailable(first, std::size_t(heard - first), pcm);
        return Peaks(pcm, got);
    }
    std::lock_guard lock(stream->mutex);
    const std::size_t got = stream->audio->CopyFrames(stream->position, kLevelWindowFrames, pcm);
    if (got == 0) return kFailed;
    stream->position += got;
    return Peaks(pcm, got);
}

DWORD BASS_ChannelGetData(DWORD handle, void* buffer, DWORD length)
{
    if (length != BASS_DATA_FFT1024 || !buffer) return kFailed;
    auto stream = Streams().Find(handle);
    if (!stream) return kFailed;
    float magnitudes[kFftBins];
    if (!stream->decode) {
        // What is heard now; a playable stream is not consumed by looking at it. The
        // window's timer asks: it waits only where the first pass is about to decode
        // it; where playback has moved far beyond, the frame is silent for a moment,
        // as what is heard is.
        const std::uint64_t first = ReadFrame(*stream);
        const bool wait = stream->audio->NearDecoded(first);
        if (wait ? !stream->audio->HasFrame(first) : !stream->audio->HasFrameNow(first).value_or(true)) return kFailed;
        FftAt(*stream->audio, first, magnitudes, wait);
    } else {
        std::lock_guard lock(stream->mutex);
        if (!stream->audio->HasFrame(stream->position)) return kFailed;
        stream->position += FftAt(*stream->audio, stream->position, magnitudes, true);
    }
    std::memcpy(buffer, magnitudes, sizeof magnitudes);
    return kFftResultBytes;
}
