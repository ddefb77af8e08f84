// The robust occurrence search: finds where the smaller of two recordings occurs
// inside the larger one when the two are not sample-for-sample equal (a lossy
// re-encode, a gain change, a mono downmix, a resampled copy, added noise), and
// tells when they are one and the same recording.
//
// Method, in short: both files are mixed to mono; a coarse offset comes from the
// FFT cross-correlation of the whole smaller file against the larger at a quarter of
// the rate (11,025 Hz, low-passed at 4 kHz), normalised by the energy of each window;
// the best coarse offsets are refined at the full rate to the sample. The correlation
// is signed: a copy with its polarity inverted scores -1 and is found as inverted.
// Where a file's channels differ, the left and right channels are compared as well as
// the mixes (a mono copy of one channel, a copy with one channel inverted). When
// nothing matches clearly at the same speed, copies played up to 5 % faster or slower
// are looked for (see "Speed" in RobustSearch.cpp) and reported with their factor;
// then, near the best place, copies edited from pieces of the larger file and copies
// with their tempo changed, and where nothing at all was found, copies with their
// pitch shifted (see Changed.h).
//
// The decision: the normalised correlation of the aligned audio over the whole smaller
// file (1 for the same samples, about 0 for unrelated audio) at or above
// FoundSimilarity, or evidence: the correlation at the place standing out from what
// the other lags of the same search reach. The lags are cut into blocks of 0.1 s; the
// blocks' maxima are what unrelated audio reaches at its most alike, and their
// distribution, that of a maximum (Gumbel's), is fitted from their median and median
// absolute deviation. The evidence is the place's distance above the fitted location
// in units of the fitted scale; the threshold is the level that the largest of all
// the search's block maxima passes by chance once in 1 / kFalseFindsPerSearch
// searches. The false finds measured are printed by tests/robust/MeasureSimilarity.cpp
// ("robust_measure false-finds"). An all-zero smaller file is digital silence and
// matches stretches of the larger file that are all zero.
//
// Input: decoded audio as the audio layer delivers it, interleaved 16-bit stereo at
// 44,100 Hz. Positions and lengths below are in sample frames (one left and one right
// sample) unless their name says seconds.
//
// The larger file is read once per signal searched, in blocks, close to sequentially,
// and only what the decision needs is kept of it: the best places of each region and
// the block maxima of the evidence. The smaller file is held (at the full rate and the
// coarse one) and revisited.
//
// Threads: RobustSearch may be called from any thread, also from several at once; it
// uses every core (a pool of threads of its own, which wait passively between
// searches; large transforms run on it too) and blocks until it is done. The result
// does not depend on the number of threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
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
// Copies at another speed (up to 5 % either way) are looked for when nothing matches
// at the same speed, in smaller files of at least 1 s: the envelope the search
// starts from needs that much.
constexpr std::uint64_t kMinSpeedSearchFrames = 44100;
constexpr int kMaxOccurrences = 10;
// An occurrence that reaches within this distance of both ends of the larger file
// means the two files hold the same recording.
constexpr std::uint64_t kSameRecordingSlackFrames = 2205;  // 50 ms
// The false-find rate per search the evidence threshold is built for.
constexpr double kFalseFindsPerSearch = 1e-4;
// Lags per block of the evidence (0.1 s), and the fewest blocks that give a trustworthy
// fit: with fewer (files within 2 s of each other's length) the decision is by
// similarity only.
constexpr std::uint64_t kEvidenceBlockFrames = 4410;
constexpr std::uint64_t kMinEvidenceBlocks = 20;
// Found by evidence, an alignment still needs a similarity above what unrelated audio
// of its length reaches by chance at its most alike stretch: that falls as one over
// the square root of the length (measured best of unrelated clips: 0.57 at 0.5 s, 0.24
// at 1 to 3 s, 0.15 at 3 to 10 s, 0.05 at 10 to 30 s), so the floor is
// kEvidenceFloorOneSecond / sqrt(seconds), and never below kEvidenceFloor. Noise as
// strong as the music (0 dB SNR) leaves about 0.7, at -5 dB 0.5, at -10 dB 0.3.
constexpr double kEvidenceFloorOneSecond = 0.5;
constexpr double kEvidenceFloor = 0.15;
double EvidenceFloor(std::uint64_t smallFrames);
// A channel pair is reported only when it beats the mixes by this much; copies of
// ordinary stereo match all pairs about equally.
constexpr double kChannelMargin = 0.02;

// The similarity an occurrence needs, for a smaller file of this many frames.
constexpr double FoundSimilarity(std::uint64_t smallFrames)
{
    return smallFrames >= kShortSearchFrames ? kFoundSimilarity : kFoundSimilarityShort;
}

// The evidence from which an alignment counts for a search over this many blocks of
// lags: the level the largest of that many standard Gumbel maxima passes with the
// probability kFalseFindsPerSearch, about ln(blocks / kFalseFindsPerSearch): 12.2
// for 20 blocks, 19.7 for the 36,000 of a clip in an hour.
double EvidenceThreshold(std::uint64_t blocks);

// Which signals were compared: the mono mixes, or one channel (of the larger file when
// the smaller is mono, of the smaller when the larger is, of both when both are stereo).
enum class TChannel { Mix, Left, Right };

// One piece of an edited copy: where it lies in the smaller file and in the larger.
struct TRobustPiece {
    std::uint64_t SmallStartFrame = 0, SmallEndFrame = 0;  // exclusive end
    std::uint64_t LargeStartFrame = 0, LargeEndFrame = 0;
    double Similarity = 0;  // of the piece's audio at its place
};

struct TRobustOccurrence {
    std::uint64_t StartFrame = 0;  // in the larger file
    std::uint64_t EndFrame = 0;    // StartFrame + frames of the smaller file (exclusive)
    double StartSeconds = 0;       // StartFrame / 44100
    double EndSeconds = 0;
    double Similarity = 0;         // normalised correlation of the aligned audio, 0 to 1 (its magnitude)
    // How far the place stands above what the other lags of the search reach, in the
    // units of the fitted Gumbel scale (see above); 0 where it was not measured (fewer
    // than kMinEvidenceBlocks blocks, digital silence).
    double Evidence = 0;
    bool Inverted = false;              // the correlation is negative: the polarity is inverted
    TChannel Channel = TChannel::Mix;   // the signals on which the place was found
    // Larger-file time per smaller-file time: 1.010 where the copy runs 1 % fast (pitch
    // and tempo together, as a tape or a record played at another speed); 1 at the
    // same speed. EndFrame is then where the copy's last sound lies.
    double Speed = 1;
    // A copy with its tempo changed and its pitch kept (time-compressed for broadcast):
    // larger-file time per smaller-file time, as Speed; 1 where unchanged.
    double Tempo = 1;
    // A copy with its pitch shifted and its tempo kept: the shift in cents (+100: a
    // semitone up); 0 where unchanged.
    double PitchCents = 0;
    // A copy made of pieces of the larger file (a cut, other audio inserted, a
    // reordering): each piece, in the smaller file's order. Empty for one unbroken
    // piece. StartFrame and EndFrame then span the first piece's start to the last
    // piece's end.
    std::vector<TRobustPiece> Pieces = {};
};

struct TRobustResult {
    bool Found = false;          // at least one occurrence
    bool SameRecording = false;  // one occurrence covering both files whole
    bool LargerIsFirst = true;   // which input is the larger (equal lengths: the first)
    std::uint64_t LargeFrames = 0;
    std::uint64_t SmallFrames = 0;
    // Non-overlapping occurrences that pass the decision (similarity, or evidence), best
    // first (equal similarity: earlier first), at most kMaxOccurrences.
    std::vector<TRobustOccurrence> Occurrences;
    // Every place that was examined at the full rate, non-overlapping, best first,
    // whether or not it passed the threshold: what the decision was made on. When
    // nothing is found, the first is the nearest miss.
    std::vector<TRobustOccurrence> Candidates;
    bool Cancelled = false;  // stopped through TRobustOptions::Stop: nothing above is a result
    // The evidence an occurrence needed in this search (EvidenceThreshold of its lags);
    // 0 where evidence was not measured.
    double EvidenceThreshold = 0;
    // The best mean similarity the tempo and pitch searches reached, found or not
    // (their decision needs kChangedCopySimilarity, 0.8); 0 where they did not run.
    double ChangedSimilarity = 0;
    // How near the edit step on a copy at another speed came: the best share of the
    // sounding audio that matched near the speed search's place (an edit's pieces must
    // cover 0.5 of it, each piece at its found similarity); 0 where it did not run.
    double SpeedEditShare = 0;
};

// What the search is doing when it reports its progress. Stages that find nothing to
// do are passed over; the channels stage may run once for each channel pair.
enum class TRobustStage {
    SameSpeed,      // the pass over the larger file on the mixes, at the same speed
    Channels,       // a pass of one channel pair (where the files' channels differ in kind)
    OtherSpeeds,    // copies played faster or slower
    ChangedCopies,  // near the best place: edited copies, tempo and pitch changed
};

struct TRobustProgress {
    TRobustStage Stage = TRobustStage::SameSpeed;
    // The share of the larger file the stage's pass has read, 0 to 1, rising within
    // the stage; a stage without such a pass stays at 0.
    double Fraction = 0;
    std::uint64_t LargeFrames = 0;
};
using TRobustProgressReport = std::function<void(const TRobustProgress&)>;

struct TRobustOptions {
    // When set (by any thread), the search takes no further block of work and returns
    // a Cancelled result. Null: never.
    const std::atomic<bool>* Stop = nullptr;
    // Called on the searching thread as each stage begins and as its pass goes on
    // (every few seconds of audio); it should return at once. Empty: never.
    TRobustProgressReport Progress;
};

// first, second: interleaved stereo int16 at 44,100 Hz (an even number of values).
// Memory, beyond the decoded audio: about 20 bytes per sample frame of the smaller
// file (its mix and channels at the full rate, its coarse signal, the transforms of
// its length), up to about 100 MB of working buffers (up to 96 MB of them
// kept for the next search), and of the larger file 4 bytes per 0.1 s (the evidence;
// the search at other speeds as much again per stretch of the smaller file it aligns,
// up to 8, and a few tens of MB of its envelope at a time), and for the pitch search,
// which runs only when nothing was found, up to about 40 MB at a time (a batch of its
// envelope, each worker's 2 MB of audio read; and 8 bytes per 10 ms of a larger file
// of up to 2.9 hours, its energies kept). Throws
// std::bad_alloc when memory runs out, std::length_error for a smaller file of more
// than 13 hours.
TRobustResult RobustSearch(std::span<const std::int16_t> first, std::span<const std::int16_t> second);
// The decoded audio of two streams (bass::ChannelAudio), read while they still decode:
// each length as soon as it is known exactly (DecodedAudio::KnownFrames), else once its
// decode has ended; the samples through CopyFrames, which waits for them. A decode that
// ends short of a length known beforehand reads as silence past its end: the caller
// checks Failure() afterwards.
TRobustResult RobustSearch(const bass::DecodedAudio& first, const bass::DecodedAudio& second,
                           const TRobustOptions& options = {});

// At most this many threads for the searches from now on (0: every core, the
// default); any thread. Only the time changes.
void SetSearchThreads(std::size_t threads);

// The lines the compare command appends, in order, beginning with the empty line that
// separates them from the spectral search's lines. decimalPoint: the user locale's
// decimal separator as UTF-8 (the caller takes it from QLocale::system()). UTF-8.
// Per occurrence "Начало", "Конец" and "Сходство"; an occurrence found by evidence,
// at another speed, inverted or on one channel adds "Отрыв от случайного: E (порог T)",
// "Скорость: 1,010", "Полярность: обратная", "Канал: левый" or "Канал: правый", "Темп: 0,970",
// "Высота тона: +100 центов", and per piece of an edited copy "Часть N: в меньшем A–B, в
// большем C–D". Nothing found: the
// nearest miss, where there is one, after "Вхождение не обнаружено.".
std::vector<std::string> RobustReportLines(const TRobustResult& result, std::string_view decimalPoint);
// The best candidate of a search that found nothing, when it came within
// kNearMissShare of the needed similarity (chance alignments are not worth naming);
// else nullptr.
constexpr double kNearMissShare = 0.5;
const TRobustOccurrence* NearestMiss(const TRobustResult& result);
// "M:SS.mmm" of a position in sample frames: the time text's minutes and seconds, a
// point and the milliseconds (rounded to the nearest millisecond).
std::string RobustTimeText(std::uint64_t frames);

}  // namespace robust
