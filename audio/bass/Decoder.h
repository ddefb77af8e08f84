// The file decoder: one audio stream of a local file, decoded by FFmpeg and converted
// to interleaved signed 16-bit stereo at 44,100 Hz. Used by the store's decoder thread
// only; one object is used by one thread at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "audio/bass/Pcm.h"

namespace bass::detail {

// A failure's reason and kind, kept as the first one made.
struct Fault {
    std::string why;
    FailureKind kind = FailureKind::None;
    bool empty() const { return why.empty(); }
    void Set(std::string text, FailureKind k)
    {
        if (!why.empty()) return;
        why = std::move(text);
        kind = k;
    }
};

enum class FileKind {
    Stream,  // ordinary audio files (WAV, MP3, FLAC, Ogg, AAC, ...)
    Module,  // module music (MOD, XM, IT, S3M) through FFmpeg's module demuxer
};

// What a file holds, as its container and codec describe it, before any conversion.
struct StreamParameters {
    std::string Format;          // FFmpeg's short name of the container ("wav", "mp3")
    std::string FormatLongName;  // e.g. "WAV / WAVE (Waveform Audio)"; may be empty
    std::string Codec;           // FFmpeg's name of the coding ("pcm_s16le", "mp3", "flac")
    int SampleRate = 0;          // Hz
    int Channels = 0;
    double DurationSeconds = -1; // as the container declares it; -1 when it declares none
};

class FileDecoder {
public:
    // Opens path, bytes as the system takes them, for the given kind: only a regular
    // local file, read as nothing but itself (no protocol, no second file). abort, when
    // set by another thread, makes pending reads give up at once. Returns nullptr when
    // the file cannot be opened or is not audio this decoder reads.
    // threads: how many threads may decode the file at once (no more than the cores),
    // 0 for every core. Where
    // the format seeks exactly and the file is long, the decoder returned decodes
    // segments on that many threads and hands them out in order, sample for sample
    // what one thread gives; 1 always decodes on the caller's thread alone.
    // *failure, when given, says why it returned nullptr.
    static std::unique_ptr<FileDecoder> Open(const std::string& path, FileKind kind, const std::atomic<bool>* abort,
                                             unsigned threads = 0, FailureKind* failure = nullptr);
    virtual ~FileDecoder() = default;

    // Sample frames the container declares (after conversion to 44,100 Hz), 0 when it
    // declares none. An estimate for MP3, exact for WAV and FLAC.
    virtual std::uint64_t DeclaredFrames() const = 0;
    // Whether DeclaredFrames is exactly the number of frames the decode will give.
    virtual bool DeclaredExact() const { return false; }
    // Moves the decoder so that its next output begins at sample frame `frame`, with
    // exactly the samples a whole sequential decode gives there (nothing at or past the
    // end). False when this decoder cannot: the caller then decodes from the start.
    // Exact for PCM, FLAC and MP3 (at any rate) in files that decode cleanly: a
    // damaged packet before `frame` shifts what a sequential decode gives after it,
    // which no seek can know (see Continuous).
    virtual bool SeekExact(std::uint64_t frame)
    {
        (void)frame;
        return false;
    }
    // Whether SeekExact may succeed at all on this decoder: false where the format
    // cannot seek exactly (Vorbis, AAC, Opus, a stream that cannot be sought), so that
    // every block read again would be decoded from the start.
    virtual bool MaySeekExactly() const { return false; }
    // Frames of output an exact seek decodes and drops before its frame, at most: from
    // fewer frames before it, reading on costs less than a seek.
    virtual std::uint64_t SeekCost() const { return 0; }
    // Moves the decoder near sample frame `frame`, for listening only: its next output
    // begins where the stream's timestamps place that frame. Where SeekExact can, it
    // is SeekExact; otherwise (Vorbis, AAC, Opus) the place may be off by some
    // hundred frames and the samples need not be a sequential decode's, so nothing
    // but playback may use them. False when it cannot (where the decoder
    // then stands is not known); true with no output to come at or past the end.
    virtual bool SeekNear(std::uint64_t frame) { return SeekExact(frame); }
    // Whether every output since the start or the last SeekExact followed on from the
    // one before, sample for sample as the stream's timestamps count them: no damaged
    // packet dropped, no gap, no change of format. What makes the output of an exact
    // seek equal to a sequential decode's.
    virtual bool Continuous() const { return false; }
    // The version of the file that is being read (from the open file itself).
    virtual FileVersion Version() const = 0;
    // Empty while decoding goes well and once it has reached the file's true end;
    // otherwise why it stopped early: a read error, the file changing while it is
    // read, no memory left.
    virtual const std::string& Failure() const = 0;
    // Whose that failure is (None while there is none); decoders that do not tell are
    // taken to fail for the moment.
    virtual FailureKind KindOfFailure() const
    {
        return Failure().empty() ? FailureKind::None : FailureKind::Passing;
    }

    // The decoded stream's parameters as the file declares them.
    virtual StreamParameters Parameters() const = 0;

    // Decodes on until some output is ready or the file ends. Returns false once
    // nothing more will come (end of file, a failure, or abort);
    // *frames is then 0 or the last output. The output stays valid until the next call.
    virtual bool Next(const std::int16_t** interleaved, std::size_t* frames) = 0;
};

FileVersion VersionOf(const struct stat& info);

}  // namespace bass::detail

namespace bass {

// The file name extensions (lower case, without the dot) that FFmpeg lists for the
// demuxers the decoder accepts, ordinary and module music, sorted, each once. What
// the open dialog offers. Any thread.
std::vector<std::string> DecodableExtensions();

}  // namespace bass
