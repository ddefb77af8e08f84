// pairsound-cli waveform FILE -o PICTURE.png [--width 692] [--height 89]: the picture
// a slot's wave box shows after a complete level scan of FILE, without the cursor,
// drawn by the same code as the window.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <QImage>
#include <QString>

#include "audio/Bass.h"
#include "cli/Commands.h"
#include "waveform/LevelArray.h"
#include "waveform/core/LevelScanLoop.h"
#include "waveform/core/WaveformDrawing.h"

namespace {

constexpr int kDefaultWidth = 692;  // the wave box of a slot window at its stored size
constexpr int kDefaultHeight = 89;
constexpr int kMaxSide = 100000;    // pixels; a larger picture is refused as bad usage

int Fail(const char* text, const std::string& detail = {})
{
    std::fprintf(stderr, "pairsound-cli waveform: %s%s\n", text, detail.c_str());
    return 2;
}

bool ParseSide(std::string_view text, int& value)
{
    int parsed = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (error != std::errc{} || end != text.data() + text.size() || parsed < 1 || parsed > kMaxSide) return false;
    value = parsed;
    return true;
}

int Run(int argc, char** argv)
{
    const char* input = nullptr;
    const char* output = nullptr;
    int width = kDefaultWidth;
    int height = kDefaultHeight;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto value = [&](std::string_view name) -> const char* {
            if (arg == name) return i + 1 < argc ? argv[++i] : nullptr;
            if (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=')
                return argv[i] + name.size() + 1;
            return nullptr;
        };
        const bool isOutput = arg == "-o" || arg == "--output" || arg.starts_with("--output=");
        const bool isWidth = arg == "--width" || arg.starts_with("--width=");
        const bool isHeight = arg == "--height" || arg.starts_with("--height=");
        if (isOutput) {
            output = value(arg.starts_with("--output") ? "--output" : "-o");
            if (!output) return Fail("-o needs a file name");
        } else if (isWidth || isHeight) {
            const char* text = value(isWidth ? "--width" : "--height");
            if (!text || !ParseSide(text, isWidth ? width : height))
                return Fail(isWidth ? "--width needs a whole number of pixels from 1 to " : "--height needs a whole number of pixels from 1 to ",
                            std::to_string(kMaxSide));
        } else if (arg.size() > 1 && arg[0] == '-') {
            return Fail("unknown option ", std::string(arg));
        } else if (!input) {
            input = argv[i];
        } else {
            return Fail("more than one input file: ", std::string(arg));
        }
    }
    if (!input) return Fail("no input file (usage: waveform FILE -o PICTURE.png [--width N] [--height N])");
    if (!output) return Fail("no output picture (-o PICTURE.png)");

    QImage picture(width, height, QImage::Format_RGB32);
    if (picture.isNull()) return Fail("cannot make a picture of that size");
    picture.fill(waveform::kWaveBackground);

    BASS_Init(0, 44100, 0, nullptr, nullptr);
    HSTREAM measuring = 0;
    HSTREAM scanStream = 0;
    const std::uint32_t bytesPerColumn = waveform::PrepareLevelScan(input, width, measuring, scanStream);
    if (scanStream == 0) {
        BASS_Free();
        return Fail("cannot read or decode ", input);
    }
    TLevelArray left, right;
    left.SetLength(std::size_t(width));
    right.SetLength(std::size_t(width));
    waveform::ScanLevelColumns(scanStream, bytesPerColumn, left, right);
    BASS_Free();

    // A stream without a length has no columns: the box shows its plain background.
    if (bytesPerColumn != 0) waveform::DrawLevels(picture, left, right);
    if (!picture.save(QString::fromLocal8Bit(output), "PNG")) return Fail("cannot write ", output);
    return 0;
}

const bool kRegistered =
    RegisterCliCommand({"waveform", "FILE -o PICTURE.png [--width 692] [--height 89]", &Run});

}  // namespace
