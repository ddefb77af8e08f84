/*
 * Turns 16-bit stereo audio into one zero-padded mono buffer, either from decoded audio in
 * parallel blocks or from an interleaved array in a single call.
 */
#include "compare/core/MonoAudio.h"

#include <algorithm>
#include <vector>

#include "audio/bass/Frame.h"
#include "audio/bass/Pcm.h"

namespace compare {
namespace {

constexpr std::uint64_t kMixBlockFrames = 1 << 16;

TMonoAudio Empty(std::uint64_t frames)
{
    TMonoAudio mono;
    mono.Frames = frames;
    mono.Samples.assign(frames + bass::kFftSize, 0.0f);
    return mono;
}

}  // namespace

TMonoAudio MonoFromDecoded(const bass::DecodedAudio& audio)
{
    audio.WaitComplete();
    TMonoAudio mono = Empty(audio.Frames());
    // Rounds up so that a partial last block counts: 65537 frames give 2 blocks, the second mixing
    // 1 frame, and 0 frames give none.
    const std::int64_t blocks = std::int64_t((mono.Frames + kMixBlockFrames - 1) / kMixBlockFrames);
#pragma omp parallel
    {
        // Declared inside the parallel region, so each thread has its own buffer and reuses it for
        // all its blocks. The blocks write disjoint ranges of Samples, which therefore needs no
        // lock.
        std::vector<std::int16_t> pcm(kMixBlockFrames * 2);
#pragma omp for schedule(dynamic, 4)
        for (std::int64_t b = 0; b < blocks; ++b) {
            const std::uint64_t first = std::uint64_t(b) * kMixBlockFrames;
            const std::size_t want = std::size_t(std::min(kMixBlockFrames, mono.Frames - first));
            // The audio is complete, so every frame is there; what is missing stays 0.
            const std::size_t got = audio.CopyFrames(first, want, pcm.data());
            bass::MixToMono(pcm.data(), got, mono.Samples.data() + first);
        }
    }
    return mono;
}

TMonoAudio MonoFromInterleaved(const std::int16_t* interleaved, std::size_t frames)
{
    TMonoAudio mono = Empty(frames);
    bass::MixToMono(interleaved, frames, mono.Samples.data());
    return mono;
}

}  // namespace compare
