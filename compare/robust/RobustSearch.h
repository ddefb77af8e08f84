// The robust occurrence search: finds where the smaller of two recordings occurs
// inside the larger one when the two are not sample-for-sample equal (a lossy
// re-encode, a gain change, a mono downmix, a resampled copy, added noise), and
// tells when they are one and the same recording.
//
// Method, in short: both files are mixed to mono; a coarse offset comes from the
// FFT cross-correlation of the whole smaller file against the larger at a quarter of
// the rate (11,025 Hz, low-passed at 4 kHz), normalised by the energy of each window;
// the best coarse offsets are refined at the full rate to the sample, and the
// decision is the normalised correlation of the aligned audio over the whole smaller
// file (1 for the same samples, about 0 for unrelated audio). An all-zero smaller file
// is digital silence and matches stretches of the larger file that are all zero.
//
// Input: decoded audio as the audio layer delivers it, interleaved 16-bit stereo at
// 44,100 Hz. Positions and lengths below are in sample frames (one left and one right
// sample) unless their name says seconds.
//
// Threads: RobustSearch may be called from any thread, also from several at once; it
// uses every core (a pool of threads of its own, which wait passively between
// searches) and blocks until it is done. The result does not depend on the number of
// threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bass {
class DecodedAudio;
}

namespace robust {

constexpr int kSampleRate = 44100;  // sample frames per second of the input
// Similarity from which the aligned audio counts as an occurrence, chosen on generated
// data (the table in tests/robust/MeasureSimilarity.cpp prints it): re-encodes, gain
// changes, mono, resampling and noise at 20 dB stay above 0.99, even noise at 3 dB
// above 0.89; unrelated audio of 1 s or more stays below 0.31, of 0.5 s below 0.58.
constexpr double kFoundSimilarity = 0.8;
// Short smaller files correlate by chance far more (unrelated stretches of 0.1 to
// 0.25 s reached 0.85), so they need a closer match. Below kMinSearchFrames chance
// comes too near even that (0.05 s reached 0.88) and the file is not searched
// (digital silence excepted).
constexpr double kFoundSimilarityShort = 0.95;
constexpr std::uint64_t kShortSearchFrames = 22050;  // 0.5 s
constexpr std::uint64_t kMinSearchFrames = 4410;     // 0.1 s
constexpr int kMaxOccurrences = 10;
// An occurrence that reaches within this distance of both ends of the larger file
// means the two files hold the same recording.
constexpr std::uint64_t kSameRecordingSlackFrames = 2205;  // 50 ms

// The similarity an occurrence needs, for a smaller file of this many frames.
constexpr double FoundSimilarity(std::uint64_t smallFrames)
{
    return smallFrames >= kShortSearchFrames ? kFoundSimilarity : kFoundSimilarityShort;
}

struct TRobustOccurrence {
    std::uint64_t StartFrame = 0;  // in the larger file
    std::uint64_t EndFrame = 0;    // StartFrame + frames of the smaller file (exclusive)
    double StartSeconds = 0;       // StartFrame / 44100
    double EndSeconds = 0;
    double Similarity = 0;         // normalised correlation of the aligned audio, 0 to 1
};

struct TRobustResult {
    bool Found = false;          // at least one occurrence
    bool SameRecording = false;  // one occurrence covering both files whole
    bool LargerIsFirst = true;   // which input is the larger (equal lengths: the first)
    std::uint64_t LargeFrames = 0;
    std::uint64_t SmallFrames = 0;
    // Non-overlapping occurrences at or above FoundSimilarity, best first (equal
    // similarity: earlier first), at most kMaxOccurrences.
    std::vector<TRobustOccurrence> Occurrences;
    // Every place that was examined at the full rate, non-overlapping, best first,
    // whether or not it passed the threshold: what the decision was made on.
    std::vector<TRobustOccurrence> Candidates;
    bool Cancelled = false;  // stopped through TRobustOptions::Stop: nothing above is a result
};

struct TRobustOptions {
    // When set (by any thread), the search takes no further block of work and returns
    // a Cancelled result. Null: never.
    const std::atomic<bool>* Stop = nullptr;
};

// first, second: interleaved stereo int16 at 44,100 Hz (an even number of values).
// Memory, beyond the decoded audio: about 4 bytes per sample frame of the larger file
// and 10 of the smaller, and up to 64 MB of working buffers. Throws std::bad_alloc
// when memory runs out, std::length_error for a smaller file of more than 13 hours.
TRobustResult RobustSearch(std::span<const std::int16_t> first, std::span<const std::int16_t> second);
// The decoded audio of two streams (bass::ChannelAudio); waits until both are
// decoded to their ends.
TRobustResult RobustSearch(const bass::DecodedAudio& first, const bass::DecodedAudio& second,
                           const TRobustOptions& options = {});

// At most this many threads for the searches from now on (0: every core, the
// default); any thread. Only the time changes.
void SetSearchThreads(std::size_t threads);

// The lines the compare command appends, in order, beginning with the empty line that
// separates them from the spectral search's lines. decimalPoint: the user locale's
// decimal separator as UTF-8 (the caller takes it from QLocale::system()). UTF-8.
std::vector<std::string> RobustReportLines(const TRobustResult& result, std::string_view decimalPoint);
// "M:SS.mmm" of a position in sample frames: the time text's minutes and seconds, a
// point and the milliseconds (rounded to the nearest millisecond).
std::string RobustTimeText(std::uint64_t frames);

}  // namespace robust
