// The spectrum operations of the main form: a slot's drawer is made to the size of the
// slot's spectrum box, and each RenderTimer tick of a playing slot draws one frame of
// the stream's audible position into the box.
#include "audio/Bass.h"
#include "audio/SlotWindow.h"
#include "shell/Main.h"
#include "shell/PaintBox.h"
#include "spectrum/Visualization.h"

namespace {

// Where column 0 and the baseline sit, from the bitmap's left edge and bottom row.
constexpr std::int32_t kColumnsLeft = 10;   // pixels
constexpr std::int32_t kBaselineUp = -10;   // pixels, added to the bitmap's height

std::unique_ptr<TSpectrum>* SpectrumOf(std::uint8_t slot)
{
    if (slot == 0) return &Spectrum1;
    if (slot == 1) return &Spectrum2;
    return nullptr;
}

}  // namespace

void TMainForm::CreateSpectrum(std::uint8_t slot)
{
    std::unique_ptr<TSpectrum>* spectrum = SpectrumOf(slot);
    TSlotWindow* window = SlotWindow(slot);
    if (spectrum == nullptr || window == nullptr || window->VisWave == nullptr) return;
    // The size of the box at this moment; a later resize of the window does not follow.
    *spectrum = std::make_unique<TSpectrum>(window->VisWave->width(), window->VisWave->height());
}

void TMainForm::RenderSpectrum(std::uint8_t slot)
{
    std::unique_ptr<TSpectrum>* spectrum = SpectrumOf(slot);
    if (spectrum == nullptr) return;
    const bool show = slot == 0 ? ShowSpectrum1 : ShowSpectrum2;
    const HSTREAM stream = slot == 0 ? PlayStream1 : PlayStream2;
    if (!show || *spectrum == nullptr) return;
    TSlotWindow* window = SlotWindow(slot);
    if (window == nullptr || window->VisWave == nullptr) return;
    if (BASS_ChannelIsActive(stream) != BASS_ACTIVE_PLAYING) return;

    // Zeros first: a request that delivers nothing makes the frame one of silence.
    TFftBlock block{};
    BASS_ChannelGetData(stream, block.data(), BASS_DATA_FFT1024);
    (*spectrum)->Draw(window->VisWave->Canvas(), block, kColumnsLeft, kBaselineUp);
    window->VisWave->Flush();
}
