#include "compare/robust/Changed.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "compare/robust/Lines.h"
#include "compare/robust/Workers.h"

namespace robust::changed {
namespace {

constexpr std::size_t kReadFrames = 65536;
// How far from one over the pitch shift the lines of an edited copy at another pitch
// may run: the shift is found to a few cents, and the tempo is kept.
constexpr double kPitchLineSpan = 0.005;
constexpr std::size_t kMaxSegmentFft = 65536;
// Windows of the region this far below the block's energy (80 dB) score 0: there the
// FFT's rounding would decide.
constexpr double kQuiet = 1e-8;

TRobustOccurrence EditOccurrence(const TEditFind& f)
{
    TRobustOccurrence o;
    o.Pieces = f.pieces;
    o.StartFrame = f.pieces.front().LargeStartFrame;
    o.EndFrame = f.pieces.front().LargeEndFrame;
    for (const TRobustPiece& p : f.pieces) {
        o.StartFrame = std::min(o.StartFrame, p.LargeStartFrame);
        o.EndFrame = std::max(o.EndFrame, p.LargeEndFrame);
    }
    o.Similarity = f.similarity;
    return o;
}

TRobustOccurrence TempoOccurrence(const TTempoFind& f, std::uint64_t ns, std::uint64_t nl)
{
    TRobustOccurrence o;
    o.StartFrame = std::uint64_t(std::max<std::int64_t>(0, f.startFrame));
    o.EndFrame = std::uint64_t(std::clamp<double>(std::round(double(f.startFrame) + f.factor * double(ns)), 0, double(nl)));
    o.Similarity = f.similarity;
    o.Tempo = f.factor;
    return o;
}

// The smaller file's mix resampled to factor times its length (its pitch and tempo
// lowered by factor), Catmull-Rom.
std::vector<float> Resampled(const float* small, std::uint64_t ns, double factor)
{
    std::vector<float> x(std::size_t(double(ns) * factor));
    detail::ParallelFor((x.size() + kReadFrames - 1) / kReadFrames, detail::Workers(), [&](std::size_t c, std::size_t) {
        for (std::size_t j = c * kReadFrames; j < std::min(x.size(), (c + 1) * kReadFrames); ++j)
            x[j] = float(detail::CatmullRom(small, std::size_t(ns), double(j) / factor));
    });
    return x;
}

// Pieces found in the smaller file resampled to xPerSmall times its length, in the
// smaller file's own frames.
void ToSmallFrames(std::vector<TRobustPiece>& pieces, double xPerSmall, std::uint64_t ns)
{
    for (TRobustPiece& p : pieces) {
        p.SmallStartFrame = std::min<std::uint64_t>(ns, std::uint64_t(std::llround(double(p.SmallStartFrame) / xPerSmall)));
        p.SmallEndFrame = std::min<std::uint64_t>(ns, std::uint64_t(std::llround(double(p.SmallEndFrame) / xPerSmall)));
    }
}

// An edited copy at another speed: the smaller file played back at the speed found is
// an edited copy at the larger file's rate, whose pieces the edit step finds near the
// speed search's line (speed: its factor; its line's offset, where the smaller file's
// first frame would lie, may fall before the larger file's start). reached: raised to
// how near the edit step came (SearchEdits' matchedShare).
std::optional<TRobustOccurrence> EditedAtSpeed(const TReader& large, const float* small, std::uint64_t ns,
                                               const TRobustOccurrence& c, double& reached)
{
    const double f = c.Speed;
    if (!(double(ns) * f <= double(kMaxEditFrames))) return std::nullopt;
    const std::vector<float> x = Resampled(small, ns, f);
    const std::int64_t lag = c.EndFrame < large.Frames ? std::int64_t(c.EndFrame) - std::llround(f * double(ns))
                                                       : std::int64_t(c.StartFrame);
    std::vector<TBlockPlace> placed;
    std::optional<TEditFind> edit = SearchEdits(large, x.data(), x.size(), lag, false, placed, &reached);
    if (!edit) return std::nullopt;
    ToSmallFrames(edit->pieces, f, ns);
    TRobustOccurrence o = EditOccurrence(*edit);
    o.Speed = f;
    return o;
}

TRobustOccurrence LinePiecesOccurrence(TLinePiecesFind f, double xPerSmall, std::uint64_t ns)
{
    ToSmallFrames(f.pieces, xPerSmall, ns);
    return EditOccurrence({f.pieces, f.similarity});
}

// An edited copy at another pitch: the smaller file resampled by the shift found is an
// edited copy at another tempo (one over the shift), near the pitch search's line.
// reached: raised to its pieces' similarity.
std::optional<TRobustOccurrence> EditedAtPitch(const TReader& large, const float* small, std::uint64_t ns,
                                               const TPitchFind& pitch, double& reached)
{
    const double shift = std::exp2(pitch.cents / 1200);
    if (!(double(ns) * shift <= double(kMaxEditFrames))) return std::nullopt;
    const std::vector<float> x = Resampled(small, ns, shift);
    std::vector<TBlockPlace> placed;
    SearchEdits(large, x.data(), x.size(), pitch.startFrame, true, placed);
    // The tempo kept: the lines' factor near one over the shift.
    const auto pieces = SearchLinePieces(large, x.data(), x.size(), placed, 1 / shift, kPitchLineSpan);
    if (!pieces) return std::nullopt;
    reached = std::max(reached, pieces->similarity);
    if (pieces->similarity < kChangedCopySimilarity) return std::nullopt;
    TRobustOccurrence o = LinePiecesOccurrence(*pieces, shift, ns);
    o.PitchCents = pitch.cents;
    return o;
}

void SetSeconds(TRobustOccurrence& o)
{
    o.StartSeconds = double(o.StartFrame) / kSampleRate;
    o.EndSeconds = double(o.EndFrame) / kSampleRate;
}

// Puts a find in place of every occurrence and candidate it overlaps, best first.
void Replace(std::vector<TRobustOccurrence>& list, const TRobustOccurrence& o, std::size_t cap)
{
    std::erase_if(list, [&](const TRobustOccurrence& k) { return k.StartFrame < o.EndFrame && o.StartFrame < k.EndFrame; });
    list.push_back(o);
    std::stable_sort(list.begin(), list.end(),
                     [](const TRobustOccurrence& a, const TRobustOccurrence& b) { return a.Similarity > b.Similarity; });
    if (list.size() > cap) list.resize(cap);
}

// Files within 2 s of each other's length leave the whole-file search too few lags for
// its evidence, so a copy they hold must reach FoundSimilarity, which a copy in a
// reverberant room or under heavy noise does not. The lags near the place give the
// evidence instead: the middle of the smaller file (all but kNearbyLagFrames at each
// end, at most kNearbyBlockFrames of it) is correlated at every lag within
// kNearbyLagFrames of the place, every one of them inside both files.
constexpr std::uint64_t kNearbyLagFrames = 110250;     // 2.5 s each way: 50 blocks of the evidence
constexpr std::uint64_t kNearbyBlockFrames = 1323000;  // 30 s of the smaller file's middle

// The evidence of the place lag (where the smaller file's first frame lies) against
// the lags about it, and the threshold for that many lags; nullopt where there are
// too few.
std::optional<std::pair<double, double>> NearbyEvidence(const TReader& large, const float* small, std::uint64_t ns,
                                                        std::uint64_t lag)
{
    const std::uint64_t margin = std::min(kNearbyLagFrames, ns / 4);
    const std::uint64_t blocks = 2 * margin / kEvidenceBlockFrames;
    if (blocks < kMinEvidenceBlocks) return std::nullopt;
    const std::uint64_t w = std::min(kNearbyBlockFrames, ns - 2 * margin);
    const std::uint64_t first = (ns - w) / 2;  // in the smaller file
    // The block at lag + first + d for d in [-margin, margin].
    const std::vector<float> region = ReadMix(large, std::int64_t(lag + first - margin), std::size_t(w + 2 * margin));
    const TCorrelator correlator(region.data(), region.size(), std::size_t(w));
    std::vector<float> scores;
    correlator.Scores(small + first, std::size_t(w), scores);
    // The blocks' maxima, as the whole-file search takes them; the place's score is the
    // best within half a block of it.
    std::vector<double> maxima;
    double peak = 0;
    const std::uint64_t half = kEvidenceBlockFrames / 2;
    for (std::uint64_t b = 0; b < blocks; ++b) {
        double best = 0;
        for (std::uint64_t i = b * kEvidenceBlockFrames; i < (b + 1) * kEvidenceBlockFrames && i < scores.size(); ++i)
            best = std::max(best, double(std::fabs(scores[i])));
        if (best > 0) maxima.push_back(best);
    }
    for (std::uint64_t i = margin - half; i <= margin + half && i < scores.size(); ++i)
        peak = std::max(peak, double(std::fabs(scores[i])));
    if (maxima.size() < kMinEvidenceBlocks) return std::nullopt;
    const detail::TGumbelFit fit = detail::GumbelFit(maxima);
    if (!(fit.scale > 0)) return std::nullopt;
    return std::pair{(peak - fit.location) / fit.scale, EvidenceThreshold(blocks)};
}

}  // namespace

void ReadMix(const TReader& file, std::int64_t first, std::size_t count, float* mix, std::vector<std::int16_t>& buffer)
{
    std::fill(mix, mix + count, 0.0f);
    buffer.resize(2 * std::min(count, kReadFrames));
    for (std::size_t done = 0; done < count;) {
        const std::int64_t at = first + std::int64_t(done);
        const std::size_t n = std::min(kReadFrames, count - done);
        if (at + std::int64_t(n) <= 0 || at >= std::int64_t(file.Frames)) {
            done += n;
            continue;
        }
        // The part inside the file only.
        const std::size_t skip = at < 0 ? std::size_t(-at) : 0;
        const std::size_t got = file.Copy(std::uint64_t(at + std::int64_t(skip)), n - skip, buffer.data());
        for (std::size_t i = 0; i < got; ++i)
            mix[done + skip + i] = 0.5f * float(buffer[2 * i]) + 0.5f * float(buffer[2 * i + 1]);
        done += n;
    }
}

std::vector<float> ReadMix(const TReader& file, std::int64_t first, std::size_t count)
{
    std::vector<float> mix(count);
    std::vector<std::int16_t> buffer;
    ReadMix(file, first, count, mix.data(), buffer);
    return mix;
}

double Correlation(const float* a, const float* b, std::size_t n)
{
    double dot = 0, ea = 0, eb = 0;
    for (std::size_t i = 0; i < n; ++i) {
        dot += double(a[i]) * b[i];
        ea += double(a[i]) * a[i];
        eb += double(b[i]) * b[i];
    }
    return ea > 0 && eb > 0 ? std::clamp(dot / std::sqrt(ea * eb), -1.0, 1.0) : 0.0;
}

namespace {
double Energy(const float* x, std::size_t n)
{
    double e = 0;
    for (std::size_t i = 0; i < n; ++i) e += double(x[i]) * x[i];
    return e;
}

// The transform size and the positions per segment of a region of n values searched
// with blocks of up to maxBlock: a whole number of coarse positions per segment, so
// the coarse grid runs on.
std::pair<std::size_t, std::size_t> SegmentLayout(std::size_t n, std::size_t maxBlock)
{
    std::size_t fftSize = 1024;
    while (fftSize < 2 * maxBlock || (fftSize < n + maxBlock && fftSize < kMaxSegmentFft)) fftSize *= 2;
    return {fftSize, (fftSize - maxBlock + 1) / TCorrelator::kMaxDecimation * TCorrelator::kMaxDecimation};
}

// The segment's spectrum: values (avail of them, the rest of the transform silence).
void SegmentSpectrum(const detail::TPlans& plans, std::size_t fftSize, const float* values, std::size_t avail,
                     fftwf_complex* out)
{
    detail::TFloats time = detail::AllocFloats(fftSize);
    std::copy(values, values + avail, time.get());
    std::fill(time.get() + avail, time.get() + fftSize, 0.0f);
    fftwf_execute_dft_r2c(plans.forward, time.get(), out);
}

// x * conj(block) over the bins kept: the correlation, not the convolution.
void CorrelationProduct(const fftwf_complex* x, const fftwf_complex* block, std::size_t bins, fftwf_complex* product)
{
    for (std::size_t k = 0; k < bins; ++k) {
        product[k][0] = x[k][0] * block[k][0] + x[k][1] * block[k][1];
        product[k][1] = x[k][1] * block[k][0] - x[k][0] * block[k][1];
    }
}

// The score of a dot product (times the FFT size) over a window of that energy; 0 where
// the window is quiet.
float Score(float dot, std::size_t fftSize, double blockEnergy, double windowEnergy)
{
    if (!(windowEnergy > kQuiet * blockEnergy)) return 0.0f;
    const double r = double(dot) / double(fftSize) / std::sqrt(blockEnergy * windowEnergy);
    return float(std::clamp(r, -1.0, 1.0));
}
}  // namespace

TCorrelator::TCorrelator(const float* region, std::size_t n, std::size_t maxBlock) : region_(region), n_(n)
{
    std::tie(fftSize_, step_) = SegmentLayout(n, maxBlock);
    energy_.assign(n + 1, 0.0);
    for (std::size_t i = 0; i < n; ++i) energy_[i + 1] = energy_[i] + double(region[i]) * region[i];
    const detail::TPlans& plans = detail::PlansFor(fftSize_);
    spectra_.resize((n + step_ - 1) / step_);
    detail::ParallelFor(spectra_.size(), detail::Workers(), [&](std::size_t s, std::size_t) {
        const std::size_t first = s * step_;
        spectra_[s] = detail::AllocComplexes(fftSize_ / 2 + 1);
        SegmentSpectrum(plans, fftSize_, region + first, std::min(fftSize_, n - first), spectra_[s].get());
    });
}

template <class F>
void TCorrelator::Correlate(const float* block, std::size_t w, std::size_t decimation, F&& take) const
{
    const std::size_t d = decimation;
    const std::size_t positions = w <= n_ ? (n_ - w) / d + 1 : 0;
    if (positions == 0) return;
    const detail::TPlans& plans = detail::PlansFor(fftSize_);
    const detail::TPlans& back = detail::PlansFor(fftSize_ / d);
    const std::size_t bins = fftSize_ / 2 + 1;
    const std::size_t usedBins = fftSize_ / d / 2 + 1;  // the band kept
    detail::TFloats time = detail::AllocFloats(fftSize_);
    detail::TComplexes blockSpectrum = detail::AllocComplexes(bins), product = detail::AllocComplexes(usedBins);
    std::copy(block, block + w, time.get());
    std::fill(time.get() + w, time.get() + fftSize_, 0.0f);
    fftwf_execute_dft_r2c(plans.forward, time.get(), blockSpectrum.get());
    for (std::size_t s = 0; s < spectra_.size(); ++s) {
        CorrelationProduct(spectra_[s].get(), blockSpectrum.get(), usedBins, product.get());
        if (d > 1) product[usedBins - 1][1] = 0;  // the lower rate's Nyquist bin is real
        fftwf_execute_dft_c2r(back.backward, product.get(), time.get());
        const std::size_t first = s * step_ / d;
        if (first >= positions) break;
        take(first, std::min(positions, first + step_ / d) - first, time.get());
    }
}

void TCorrelator::Scores(const float* block, std::size_t w, std::vector<float>& out, std::size_t decimation) const
{
    const std::size_t d = decimation;
    out.assign(w <= n_ ? (n_ - w) / d + 1 : 0, 0.0f);
    const double blockEnergy = Energy(block, w);
    if (!(blockEnergy > 0)) return;
    Correlate(block, w, d, [&](std::size_t first, std::size_t count, const float* dots) {
        for (std::size_t q = first; q < first + count; ++q) {
            const std::size_t p = q * d;
            out[q] = Score(dots[q - first], fftSize_, blockEnergy, energy_[p + w] - energy_[p]);
        }
    });
}

std::pair<std::size_t, double> TCorrelator::BestPlace(const float* block, std::size_t w) const
{
    // The coarse best places, each the best of its chunk, no two in neighbouring
    // chunks; then every full-rate position within kRefineFrames of each. A quarter of
    // the rate keeps the band below 5.5 kHz, where the peaks of music and speech lie;
    // a place whose match the band alone misses is rare, so a few places suffice.
    constexpr std::size_t kChunk = 16;          // coarse positions (64 frames)
    constexpr std::size_t kRefinedPlaces = 4;
    constexpr std::size_t kRefineFrames = 6;    // past half a coarse step, and the band's blur
    const double blockEnergy = Energy(block, w);
    if (!(blockEnergy > 0) || w > n_) return {0, 0.0};
    // Ranked by the squared correlation over the window's energy at the chunk's middle
    // (64 frames move a window of thousands little): one division per chunk.
    const std::size_t d = kMaxDecimation;
    std::vector<float> coarse((n_ - w) / d + 1);
    Correlate(block, w, d, [&](std::size_t first, std::size_t count, const float* dots) {
        std::copy(dots, dots + count, coarse.begin() + std::ptrdiff_t(first));
    });
    std::vector<std::pair<float, std::size_t>> chunks;  // best rank, its coarse position
    for (std::size_t first = 0; first < coarse.size(); first += kChunk) {
        const std::size_t end = std::min(coarse.size(), first + kChunk);
        std::size_t at = first;
        for (std::size_t q = first + 1; q < end; ++q)
            if (coarse[q] * coarse[q] > coarse[at] * coarse[at]) at = q;
        const std::size_t middle = (first + end) / 2 * d;
        const double windowEnergy = energy_[middle + w] - energy_[middle];
        chunks.emplace_back(windowEnergy > kQuiet * blockEnergy ? float(double(coarse[at]) * coarse[at] / windowEnergy) : 0.0f, at);
    }
    std::vector<std::size_t> order(chunks.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    const std::size_t keep = std::min(order.size(), 3 * kRefinedPlaces);
    std::partial_sort(order.begin(), order.begin() + std::ptrdiff_t(keep), order.end(),
                      [&](std::size_t a, std::size_t b) { return chunks[a].first > chunks[b].first || (chunks[a].first == chunks[b].first && a < b); });
    std::vector<std::size_t> picked;
    for (std::size_t i = 0; i < keep && picked.size() < kRefinedPlaces; ++i)
        if (std::none_of(picked.begin(), picked.end(), [&](std::size_t c) { return (c > order[i] ? c - order[i] : order[i] - c) < 2; }))
            picked.push_back(order[i]);
    std::pair<std::size_t, double> best{0, -1.0};
    const std::size_t last = n_ - w;
    for (std::size_t c : picked) {
        const std::size_t centre = chunks[c].second * kMaxDecimation;
        for (std::size_t p = centre > kRefineFrames ? centre - kRefineFrames : 0; p <= std::min(last, centre + kRefineFrames); ++p) {
            const double r = std::fabs(Correlation(block, region_ + p, w));
            if (r > best.second || (r == best.second && p < best.first)) best = {p, r};
        }
    }
    return {best.first, std::max(best.second, 0.0)};
}

void StreamedScores(std::size_t n, const std::vector<TStreamedBlock>& blocks, std::size_t chunkValues,
                    const std::function<void(std::size_t first, std::size_t count, float* out)>& fill,
                    const std::function<void(std::size_t block, std::size_t first, std::size_t count, const float* scores)>& take)
{
    if (blocks.empty() || blocks[0].size == 0 || blocks[0].size > n) return;
    const std::size_t w = blocks[0].size;
    // Positions of each block; the segments laid out as the whole region's correlator
    // lays them for the longest block, a batch of them at a time: their transforms, the
    // prefix energies of their windows (summed on from the region's start, so rounded
    // as the whole sum is) and every block's scores.
    std::vector<std::size_t> positions;
    for (const TStreamedBlock& b : blocks) positions.push_back(b.size > 0 && b.size <= w ? n - b.size + 1 : 0);
    const std::size_t mostPositions = *std::max_element(positions.begin(), positions.end());
    // Named, not bound: the workers' lambda below captures them.
    std::size_t fftSize = 0, step = 0;
    std::tie(fftSize, step) = SegmentLayout(n, w);
    const std::size_t segments = (mostPositions + step - 1) / step;
    const std::size_t batch = std::max<std::size_t>(1, chunkValues / step);
    const detail::TPlans& plans = detail::PlansFor(fftSize);
    const std::size_t bins = fftSize / 2 + 1;
    std::vector<detail::TComplexes> blockSpectra;
    std::vector<double> blockEnergies;
    for (const TStreamedBlock& b : blocks) {
        blockSpectra.push_back(detail::AllocComplexes(bins));
        SegmentSpectrum(plans, fftSize, b.values, std::min(b.size, fftSize), blockSpectra.back().get());
        blockEnergies.push_back(Energy(b.values, b.size));
    }
    // Values [first, first + values.size()) of the region; the next batch's first
    // segments overlap the last one's.
    std::vector<float> values;
    std::size_t held = 0;
    std::vector<double> energy;
    double energyBefore = 0;  // of region values [0, first)
    std::vector<std::vector<float>> scores(blocks.size());
    for (std::size_t s0 = 0; s0 < segments; s0 += batch) {
        const std::size_t s1 = std::min(segments, s0 + batch);
        const std::size_t first = s0 * step, end = std::min(n, (s1 - 1) * step + fftSize);
        // Keep what the last batch read of this one, make the rest.
        const std::size_t kept = held + values.size() > first ? held + values.size() - first : 0;
        std::copy(values.end() - std::ptrdiff_t(kept), values.end(), values.begin());
        values.resize(end - first);
        fill(first + kept, values.size() - kept, values.data() + kept);
        held = first;
        std::vector<std::size_t> ends(blocks.size());
        std::size_t energyEnd = s1 * step;  // the next batch's first
        for (std::size_t b = 0; b < blocks.size(); ++b) {
            ends[b] = std::max(first, std::min(positions[b], s1 * step));
            scores[b].assign(ends[b] - first, 0.0f);
            if (ends[b] > first) energyEnd = std::max(energyEnd, ends[b] + blocks[b].size - 1);
        }
        energyEnd = std::min(energyEnd, first + values.size());
        energy.resize(energyEnd - first + 1);
        energy[0] = energyBefore;
        for (std::size_t i = 0; i + 1 < energy.size(); ++i) energy[i + 1] = energy[i] + double(values[i]) * values[i];
        detail::ParallelFor(s1 - s0, detail::Workers(), [&](std::size_t k, std::size_t) {
            const std::size_t segment = first + k * step;
            detail::TComplexes spectrum = detail::AllocComplexes(bins), product = detail::AllocComplexes(bins);
            detail::TFloats dots = detail::AllocFloats(fftSize);
            SegmentSpectrum(plans, fftSize, values.data() + (segment - first), std::min(fftSize, n - segment), spectrum.get());
            for (std::size_t b = 0; b < blocks.size(); ++b) {
                const std::size_t stop = std::min(ends[b], segment + step), wb = blocks[b].size;
                if (segment >= stop || !(blockEnergies[b] > 0)) continue;
                CorrelationProduct(spectrum.get(), blockSpectra[b].get(), bins, product.get());
                fftwf_execute_dft_c2r(plans.backward, product.get(), dots.get());
                for (std::size_t p = segment; p < stop; ++p)
                    scores[b][p - first] =
                        Score(dots[p - segment], fftSize, blockEnergies[b], energy[p - first + wb] - energy[p - first]);
            }
        });
        if (s1 * step - first < energy.size()) energyBefore = energy[s1 * step - first];
        for (std::size_t b = 0; b < blocks.size(); ++b)
            if (!scores[b].empty()) take(b, first, scores[b].size(), scores[b].data());
    }
}

void SearchChangedCopies(const TReader& large, const float* smallMix, std::uint64_t ns, TRobustResult& result)
{
    // Without candidates (a silent or too short smaller file) there is nothing to
    // start from.
    if (ns < kMinSpeedSearchFrames || result.Candidates.empty()) return;
    // A copy found at another speed is explained already, unless it stood out by its
    // evidence alone: the line of one piece of an edited copy does, its similarity that
    // piece's share of the whole. Its pieces, where they explain it better.
    const auto atSpeed = std::find_if(result.Occurrences.begin(), result.Occurrences.end(),
                                      [](const TRobustOccurrence& o) { return o.Speed != 1; });
    if (atSpeed != result.Occurrences.end()) {
        if (atSpeed->Pieces.empty() && atSpeed->Similarity < FoundSimilarity(ns))
            if (auto o = EditedAtSpeed(large, smallMix, ns, *atSpeed, result.SpeedEditShare);
                o && o->Similarity > atSpeed->Similarity) {
                SetSeconds(*o);
                Replace(result.Occurrences, *o, std::size_t(kMaxOccurrences));
                Replace(result.Candidates, *o, result.Candidates.size() + 1);
            }
        return;
    }
    // Files of nearly one length: the evidence from the lags about the best candidate.
    if (result.Occurrences.empty() && result.EvidenceThreshold == 0 && result.Candidates.front().Speed == 1) {
        TRobustOccurrence& c = result.Candidates.front();
        if (const auto evidence = NearbyEvidence(large, smallMix, ns, c.StartFrame)) {
            c.Evidence = evidence->first;
            result.EvidenceThreshold = evidence->second;
            if (c.Evidence >= result.EvidenceThreshold && c.Similarity >= EvidenceFloor(ns)) result.Occurrences.push_back(c);
        }
    }
    std::vector<TRobustOccurrence> finds;
    // Near the best place at the same speed: a copy edited from pieces, whose largest
    // piece that is, or a copy at another tempo, whose middle matches there best. The
    // blocks placed for the first tell the second's line.
    const auto best = std::find_if(result.Candidates.begin(), result.Candidates.end(),
                                   [](const TRobustOccurrence& c) { return c.Speed == 1; });
    if (best != result.Candidates.end()) {
        std::vector<TBlockPlace> placed;
        const bool standsOut = result.EvidenceThreshold > 0 && best->Evidence >= result.EvidenceThreshold;
        std::optional<TEditFind> edit = SearchEdits(large, smallMix, ns, std::int64_t(best->StartFrame), standsOut, placed);
        // Pieces of a tempo change match too, each a short while: the tempo, if it
        // explains the copy, is the answer.
        const auto tempo = SearchTempo(large, smallMix, ns, placed);
        if (tempo) result.ChangedSimilarity = std::max(result.ChangedSimilarity, tempo->similarity);
        if (tempo && tempo->similarity >= kChangedCopySimilarity)
            finds.push_back(TempoOccurrence(*tempo, ns, large.Frames));
        else if (edit)
            finds.push_back(EditOccurrence(*edit));
        // An edited copy at another tempo: its pieces along lines of one factor.
        else if (const auto pieces = SearchLinePieces(large, smallMix, ns, placed, 1, kMaxTempoChange)) {
            result.ChangedSimilarity = std::max(result.ChangedSimilarity, pieces->similarity);
            if (pieces->similarity >= kChangedCopySimilarity) {
                finds.push_back(LinePiecesOccurrence(*pieces, 1, ns));
                finds.back().Tempo = pieces->factor;
            }
        }
    }
    // An edited copy at another speed, where the speed search placed one of its pieces.
    if (finds.empty() && result.Occurrences.empty()) {
        const auto fast = std::find_if(result.Candidates.begin(), result.Candidates.end(),
                                       [](const TRobustOccurrence& c) { return c.Speed != 1; });
        if (fast != result.Candidates.end())
            if (const auto o = EditedAtSpeed(large, smallMix, ns, *fast, result.SpeedEditShare)) finds.push_back(*o);
    }
    // A copy at another pitch matches nowhere by its waveform: only when nothing else
    // was found.
    const auto pitch = finds.empty() && result.Occurrences.empty()
                           ? SearchPitch(large, smallMix, ns, result.ChangedSimilarity)
                           : std::nullopt;
    if (pitch && pitch->similarity >= kChangedCopySimilarity) {
        TRobustOccurrence o;
        o.StartFrame = std::uint64_t(std::max<std::int64_t>(0, pitch->startFrame));
        o.EndFrame = std::min(large.Frames, o.StartFrame + ns);  // the tempo kept
        o.Similarity = pitch->similarity;
        o.PitchCents = pitch->cents;
        finds.push_back(o);
    } else if (pitch) {
        if (auto o = EditedAtPitch(large, smallMix, ns, *pitch, result.ChangedSimilarity)) finds.push_back(*o);
    }
    for (TRobustOccurrence& o : finds) {
        SetSeconds(o);
        // Only a better explanation than what the whole-file search found there.
        if (std::any_of(result.Occurrences.begin(), result.Occurrences.end(), [&](const TRobustOccurrence& k) {
                return k.StartFrame < o.EndFrame && o.StartFrame < k.EndFrame && k.Similarity >= o.Similarity;
            }))
            continue;
        Replace(result.Occurrences, o, std::size_t(kMaxOccurrences));
        Replace(result.Candidates, o, result.Candidates.size() + 1);
    }
}

}  // namespace robust::changed
