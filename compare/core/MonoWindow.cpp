#include "compare/core/MonoWindow.h"

#include <algorithm>

#include "audio/bass/Frame.h"
#include "audio/bass/Pcm.h"

namespace compare {

TMonoWindow::TMonoWindow(const bass::DecodedAudio& audio, std::uint64_t frames, std::size_t windowFrames)
    : audio_(audio), frames_(frames), capacity_(windowFrames + bass::kFftSize), pcm_(capacity_ * 2), mono_(capacity_)
{
}

const float* TMonoWindow::At(std::uint64_t frame)
{
    if (!loaded_ || frame < first_ || frame - first_ > capacity_ - bass::kFftSize) Load(frame);
    return mono_.data() + (frame - first_);
}

void TMonoWindow::Load(std::uint64_t first)
{
    std::size_t got = 0;
    if (first < frames_) {
        const std::size_t want = std::size_t(std::min<std::uint64_t>(capacity_, frames_ - first));
        got = audio_.CopyFrames(first, want, pcm_.data());
    }
    bass::MixToMono(pcm_.data(), got, mono_.data());
    // Past the end of the audio the frame function sees silence.
    std::fill(mono_.begin() + std::ptrdiff_t(got), mono_.end(), 0.0f);
    first_ = first;
    loaded_ = true;
}

}  // namespace compare
