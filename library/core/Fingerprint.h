// The library's fingerprint: spectral-peak landmark pairs.
//
// Why this one: a peak of the spectrogram (a local maximum over about ±130 Hz and
// ±0.3 s) survives what copies of one recording go through — lossy codecs keep the
// strongest partials, a gain change scales every peak alike, a mono downmix or a
// resampled copy keeps them where they were, moderate noise rarely outgrows them. A
// pair of peaks hashed as (f1, f2 - f1, Δt) is specific enough (22 bits) that a
// lookup returns few postings, and carries the anchor's time, so every hit of a clip
// inside a file votes for one time offset: a true place gathers many votes at one
// offset, chance hits spread over all of them. That finds a clip among thousands of
// files with one index lookup per hash, never comparing against each file.
//
// A change of speed (pitch and tempo together) moves f1, f2 and Δt; below about 0.2 %
// drift most hashes survive (a bin is 0.4 % of the band's upper end and Δt is at most
// 63 hops), beyond it the votes fall away. The hash holds the whole pair, though, so
// the landmarks of a copy at another speed can be computed from the original's
// (AtSpeed: frequencies times the factor, times divided by it): a query tries a few
// factors (SpeedFactors), which finds such copies with the same index.
//
// Analysis: stereo mixed to mono, low-passed at 2.4 kHz and decimated to 5,512.5 Hz;
// 512-point Hann-windowed FFT frames every 128 samples (a hop: 1,024 sample frames of
// the input, 23.2 ms); peaks between 86 Hz and 2.5 kHz. (Schema version 3 analysed up
// to 4 kHz at twice the rate: as many hops and bins of the same width, but twice the
// filtering and transforms for a band whose peaks a query needs no more of.)
//
// Threads: a TFingerprinter is used by one thread at a time; any number may run at
// once on different threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace bass {
class DecodedAudio;
}

namespace library {

constexpr int kSampleRate = 44100;
constexpr int kHopFrames = 1024;  // sample frames of the input per landmark time unit (23.2 ms)

constexpr double HopsToSeconds(double hops) { return hops * kHopFrames / kSampleRate; }

struct TLandmark {
    std::uint32_t Hash = 0;  // below 2^22
    std::uint32_t Time = 0;  // the anchor peak's frame, in hops from the start of the file
    friend bool operator==(const TLandmark&, const TLandmark&) = default;
};

// Streaming fingerprint: push the audio in pieces of any size, then Finish.
class TFingerprinter {
public:
    TFingerprinter();
    ~TFingerprinter();
    TFingerprinter(const TFingerprinter&) = delete;
    TFingerprinter& operator=(const TFingerprinter&) = delete;

    // interleaved: stereo int16 at 44,100 Hz, an even number of values.
    void Push(std::span<const std::int16_t> interleaved);
    // The landmarks of everything pushed, ordered by time then hash. Once only.
    std::vector<TLandmark> Finish();
    std::uint64_t Frames() const;  // sample frames pushed so far

private:
    struct TState;
    std::unique_ptr<TState> state_;
};

std::vector<TLandmark> Fingerprint(std::span<const std::int16_t> interleaved);

// The landmarks the same audio would have played `speed` times faster (1.02: 2 % fast,
// higher and shorter), as far as the quantised hashes allow; ordered as Fingerprint's.
// Pairs whose moved peaks leave the band or the target zone are left out.
std::vector<TLandmark> AtSpeed(std::span<const TLandmark> landmarks, double speed);
// One landmark so moved; false when it leaves the band or the target zone.
bool AtSpeed(const TLandmark& landmark, double speed, TLandmark& moved);
// The factors besides 1 a query tries, from 5 % slow to 5 % fast, close enough that
// most hashes of a copy at any speed between two of them match one of them.
std::span<const double> SpeedFactors();
// Reads the decoded audio as its decoder delivers it (waiting for it), so the analysis
// runs beside the decoding.
std::vector<TLandmark> Fingerprint(const bass::DecodedAudio& audio);

}  // namespace library
