// Fixtures of the robust search's tests: generated recordings, their altered copies
// (re-encoded, resampled, downmixed, quieter, noisier) decoded back through the audio
// layer, as the program would search them. Sample data is interleaved stereo int16 at
// 44,100 Hz; positions are in sample frames.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "compare/robust/RobustSearch.h"
#include "tests/support/Fixtures.h"

namespace robustfx {

using TPcm = std::vector<std::int16_t>;

inline std::size_t Frames(const TPcm& pcm) { return pcm.size() / 2; }
TPcm Slice(const TPcm& pcm, std::size_t firstFrame, std::size_t frames);
TPcm Concat(const std::vector<TPcm>& parts);
// Adds src * gain into dst from atFrame on (saturating).
void MixInto(TPcm& dst, std::size_t atFrame, const TPcm& src, double gain = 1.0);
TPcm Scaled(const TPcm& pcm, double gainDb);
// White noise at snrDb below the signal's own power.
TPcm WithNoise(const TPcm& pcm, double snrDb, std::uint32_t seed);

// Wide stereo: left from one recording, right from another (their left channels),
// as long as the shorter.
TPcm WideStereo(const TPcm& left, const TPcm& right);

// A spoken phrase (espeak-ng), decoded to 44.1 kHz stereo.
TPcm Speech(const fixtures::TempDir& dir, const std::string& text, const std::string& voice = "en");

// Starts the audio layer on its silent output (once per process).
void InitAudioLayer();
// The audio layer's decoding of a file: all of it, as the search reads it.
TPcm DecodeFile(const std::string& path);

// How a copy of a recording is altered before it is searched.
struct TVariant {
    std::string Name;
    std::string Extension;               // of the encoded file: "wav", "mp3", ...
    std::vector<std::string> CodecArgs;  // ffmpeg's output options
    std::size_t ToleranceFrames;         // how far the found start may be off
    double NoiseSnrDb = 0;               // white noise added first at this SNR; 0: none
};
const std::vector<TVariant>& Variants();
// Writes pcm as WAV, encodes it as the variant says and decodes it back.
TPcm Through(const fixtures::TempDir& dir, const TPcm& pcm, const TVariant& variant, const std::string& name);

// Writes pcm as WAV, runs sox on it with effect (its words, e.g. {"tempo", "0.97"})
// and decodes the result back.
TPcm ThroughSox(const fixtures::TempDir& dir, const TPcm& pcm, const std::vector<std::string>& effect,
                const std::string& name);

// A search's candidates, their figures and pieces, for a failure's message.
std::string Describe(const robust::TRobustResult& r);

// The first frame at or after frame where 10 ms of pcm are loud (an edit inside the
// sound: in a pause, any place of the pause is as right as another).
std::size_t Loud(const TPcm& pcm, std::size_t frame);

// Four spoken sentences (espeak-ng) one after another: the speech the edit tests cut.
TPcm EditSpeech(const fixtures::TempDir& dir);

}  // namespace robustfx
