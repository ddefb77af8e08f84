// The searches for copies that the whole-file search cannot place as one unbroken
// piece at one rate: copies edited from pieces of the larger file (Pieces.cpp), and
// copies with their tempo changed and their pitch kept, or their pitch shifted and
// their tempo kept (Stretch.cpp), and copies both edited and changed: an edited copy at
// another speed is played back at the speed search's factor and searched as an edit;
// one at another tempo is followed along one line per piece, all of one factor; one at
// another pitch is resampled by the shift found and followed as one at another tempo.
// They run after
// the whole-file search, on what it found: its best candidate says where to look for
// edits and tempo changes, so they cost little beside it; the pitch search, which
// needs the energy envelope of the whole larger file, runs only when nothing at all
// was found.
//
// Positions are in sample frames of 44,100 Hz. Threads: as the search (any thread);
// the loops run on the search's pool and honour its stop flag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "compare/robust/Fft.h"
#include "compare/robust/RobustSearch.h"

namespace robust::changed {

// One file as the searches read it: its length, and its interleaved stereo frames
// [first, first + count) copied to out, returning how many (fewer at its end).
struct TReader {
    std::uint64_t Frames = 0;
    std::function<std::size_t(std::uint64_t first, std::size_t count, std::int16_t* out)> Copy;
};

// After the whole-file search: unless an occurrence already covers the smaller file
// unbroken and clearly, looks for an edited copy and for a copy with its tempo
// changed, near the places result's candidates name. What passes the decision
// replaces the occurrences and candidates it explains better, best first. Where the
// files are too near one length for the whole-file search's evidence, the best
// candidate's evidence is measured against the lags about it (a copy in a
// reverberant room, under heavy noise) and decided by the same rule.
// smallMix: the smaller file's mono mix at the full rate (smallFrames values).
void SearchChangedCopies(const TReader& large, const float* smallMix, std::uint64_t smallFrames,
                         TRobustResult& result);

// The mean similarity of a tempo or pitch find's blocks at their places that makes
// an occurrence: chance blocks of unrelated audio, each at its best of 41 ms of lags,
// stay far below (robust_measure false-finds prints the best they reached).
constexpr double kChangedCopySimilarity = 0.8;

// ---- Shared by the searches --------------------------------------------------------

// The pieces of an edited copy: none shorter than kMinPieceFrames (0.5 s), at most
// kMaxPieceLines places (lags or lines) tried, and together they hold at least
// kMinPiecesShare of the sounding audio (else a few chance matches would pass as an
// edit of what matches nowhere).
constexpr std::uint64_t kMinPieceFrames = 22050;
constexpr std::size_t kMaxPieceLines = 8;
constexpr double kMinPiecesShare = 0.5;
// Edits are looked for in smaller files of up to a minute: the neighbourhood of the
// place is searched whole.
constexpr std::uint64_t kMaxEditFrames = 60 * 44100;

// Runs of one owner over units (windows, blocks) of the smaller file: owner[i] the
// place (lag, line) unit i goes to, below 0 none. Runs of one owner at most mergeGap
// units apart are bridged, those keep refuses dropped, and neighbours of one owner
// then joined (only unmatched audio between them: one damaged piece).
struct TRun {
    std::size_t first, end;  // units
    int owner;
};
std::vector<TRun> OwnerRuns(const std::vector<int>& owner, std::size_t mergeGap, const std::function<bool(const TRun&)>& keep);

// The mono mix of frames [first, first + count) of a file; frames outside it are 0.
std::vector<float> ReadMix(const TReader& file, std::int64_t first, std::size_t count);
// The same into mix (count values), buffer reused for the frames read.
void ReadMix(const TReader& file, std::int64_t first, std::size_t count, float* mix, std::vector<std::int16_t>& buffer);

// Signed normalised correlation of a and b over n values; 0 where either is silent.
double Correlation(const float* a, const float* b, std::size_t n);

// The signed normalised correlation of short blocks against every position of one
// stretch of audio, by overlap-save FFT: the stretch's spectra are made once and
// serve every block.
class TCorrelator {
public:
    // region: n values, kept by reference for the correlator's life; blocks of at
    // most maxBlock values.
    TCorrelator(const float* region, std::size_t n, std::size_t maxBlock);
    // out[q] for every position p = q * decimation of 0 .. n - w: block (w values)
    // against region[p, p + w). With a decimation above 1 (a power of two, at most
    // kMaxDecimation) the correlation is that of both signals low-passed at
    // 22,050 / decimation Hz (the spectrum's lower bins only, transformed back at the
    // lower rate), still over their full energies: a coarse step that costs about
    // 1 / decimation of the full one, whose best places are then refined at the full
    // rate.
    static constexpr std::size_t kMaxDecimation = 4;
    void Scores(const float* block, std::size_t w, std::vector<float>& out, std::size_t decimation = 1) const;
    // The position p where block lies best (the highest |score|), and that magnitude:
    // found at a quarter of the rate, its few best places refined at the full rate.
    std::pair<std::size_t, double> BestPlace(const float* block, std::size_t w) const;

private:
    // The unnormalised correlation (times the FFT size) of block at every
    // decimation-th position, handed to take(first q, count, values) segment by segment.
    template <class F>
    void Correlate(const float* block, std::size_t w, std::size_t decimation, F&& take) const;

    const float* region_;
    std::size_t n_, fftSize_, step_;
    std::vector<double> energy_;  // prefix sums of the region's squares
    std::vector<detail::TComplexes> spectra_;  // per segment of step_ positions
};

// The scores TCorrelator(region, n, w).Scores(block, size) gives, to the last bit, for
// each of blocks (w the size of the first, the longest), for a region made a stretch
// at a time and never held whole (the larger file's envelope over a day): the
// region's transforms serve every block. fill(first, count, out) writes region values
// [first, first + count), asked for in order; take(block, first, count, scores) gets
// a block's scores of positions [first, first + count), in order. About chunkValues
// of the region are held at once (at least one transform's segment, whose size the
// whole region's length sets).
struct TStreamedBlock {
    const float* values;
    std::size_t size;
};
void StreamedScores(std::size_t n, const std::vector<TStreamedBlock>& blocks, std::size_t chunkValues,
                    const std::function<void(std::size_t first, std::size_t count, float* out)>& fill,
                    const std::function<void(std::size_t block, std::size_t first, std::size_t count, const float* scores)>& take);

// A block of the smaller file and its best place in the larger.
struct TBlockPlace {
    std::uint64_t smallStart;  // the block's first frame in the smaller file
    std::int64_t largeStart;   // where it lies best in the larger file
    double score;              // the similarity there (magnitude)
};

// The searches, given the smaller file's mix (ns values).
struct TEditFind {
    std::vector<TRobustPiece> pieces;  // in the smaller file's order, two or more
    double similarity = 0;             // of all pieces at their places together
};
// Around the larger-file place lag (where the smaller file's first frame would lie).
// placed: where the blocks of the smaller file lie best near there, when it got as
// far as placing them (else empty), also when it finds no pieces. standsOut: the place
// stood out from chance by its evidence, so the blocks are placed even where hardly
// any of the sound matches at it (a copy at another tempo, through a lossy codec).
// matchedShare, where given: raised to the share of the sounding 10-ms windows that
// match at the place or at a lag the blocks name (the pieces, runs of those windows,
// must cover kMinPiecesShare of them): how near an edit came, found or not.
std::optional<TEditFind> SearchEdits(const TReader& large, const float* smallMix, std::uint64_t ns, std::int64_t lag,
                                     bool standsOut, std::vector<TBlockPlace>& placed, double* matchedShare = nullptr);

struct TTempoFind {
    std::int64_t startFrame = 0;  // where the copy's first frame lies
    double factor = 1;            // larger-file time per smaller-file time
    double similarity = 0;        // of its blocks at their places
};
// Along the line through the blocks the edit search placed (most of them on it); the
// line found, whatever its similarity.
std::optional<TTempoFind> SearchTempo(const TReader& large, const float* smallMix, std::uint64_t ns,
                                      const std::vector<TBlockPlace>& placed);

// A copy at another tempo that is also edited: pieces, each along a line of one
// factor. The placed blocks' offsets (larger-file place less factor times smaller-file
// place) gather at the factor into one group per piece; each group's line is followed
// with the tempo step's short blocks, one factor shared by all, and every block goes to
// the line it matches best. x: the smaller file's mix as searched (nx values); the
// pieces are in its frames. The factor is looked for within span of centre. nullopt
// unless two or more pieces hold most of its sound.
struct TLinePiecesFind {
    std::vector<TRobustPiece> pieces;  // in x's order, two or more
    double factor = 1;                 // larger-file time per x time
    double similarity = 0;             // the mean of the pieces' blocks at their places
};
std::optional<TLinePiecesFind> SearchLinePieces(const TReader& large, const float* x, std::uint64_t nx,
                                                const std::vector<TBlockPlace>& placed, double centre, double span);
// The tempo changes the tempo step looks for: up to 6 % either way.
constexpr double kMaxTempoChange = 0.06;

struct TPitchFind {
    std::int64_t startFrame = 0;  // where the copy's first frame lies
    double cents = 0;             // the copy's pitch against the larger file's
    double similarity = 0;        // of its blocks at their places, its pitch shifted back
};
// Anywhere in the larger file (its energy envelope places the copy); the best shift
// found, whatever its similarity. reached: raised to the best mean similarity of any
// shift tried, followed to a line or not.
std::optional<TPitchFind> SearchPitch(const TReader& large, const float* smallMix, std::uint64_t ns, double& reached);

}  // namespace robust::changed
