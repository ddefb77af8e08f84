/*
 * Serves mono frames from a sliding window over decoded audio, which At reloads through Load when
 * the requested frame does not lie wholly inside it.
 */
#include "compare/core/MonoWindow.h"

#include <algorithm>

#include "audio/bass/Frame.h"
#include "audio/bass/Pcm.h"

namespace compare {

TMonoWindow::TMonoWindow(const bass::DecodedAudio& audio, std::uint64_t frames, std::size_t windowFrames)
    : audio_(audio), frames_(frames), capacity_(windowFrames + bass::kFftSize), pcm_(new std::int16_t[capacity_ * 2]),
      mono_(new float[capacity_])
{
}

const float* TMonoWindow::At(std::uint64_t frame, std::uint64_t readEnd)
{
    // The order matters: frame >= first_ must hold before the unsigned subtraction. held_ starts
    // at 0, so the first call loads.
    if (frame < first_ || frame - first_ + bass::kFftSize > held_) Load(frame, readEnd);
    return mono_.get() + (frame - first_);
}

void TMonoWindow::Load(std::uint64_t first, std::uint64_t readEnd)
{
    std::size_t span = capacity_;
    // A readEnd at or before first leaves the full span. A shorter stretch still loads kFftSize
    // values, since At hands out that many.
    if (readEnd > first && readEnd - first < span) span = std::max<std::size_t>(std::size_t(readEnd - first), bass::kFftSize);
    std::size_t got = 0;
    if (first < frames_) {
        const std::size_t want = std::size_t(std::min<std::uint64_t>(span, frames_ - first));
        got = audio_.CopyFrames(first, want, pcm_.get());
        framesRead_ += got;
    }
    bass::MixToMono(pcm_.get(), got, mono_.get());
    // Past the end of the audio the frame function sees silence.
    std::fill(mono_.get() + got, mono_.get() + span, 0.0f);
    first_ = first;
    held_ = span;
}

}  // namespace compare
