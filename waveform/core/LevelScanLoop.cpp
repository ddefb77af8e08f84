#include "waveform/core/LevelScanLoop.h"

#include <algorithm>

namespace waveform {

std::uint32_t BytesPerColumnOf(std::int64_t lengthBytes, std::int64_t widthPixels, std::int64_t minColumnBytes)
{
    const std::int64_t quotient = widthPixels != 0 ? lengthBytes / widthPixels : 0;
    std::uint32_t bytesPerColumn = static_cast<std::uint32_t>(quotient);
    // Compared as a non-negative number against a signed one, so a failed conversion
    // (-1) never raises it.
    if (static_cast<std::int64_t>(bytesPerColumn) < minColumnBytes)
        bytesPerColumn = static_cast<std::uint32_t>(minColumnBytes);
    return bytesPerColumn;
}

namespace {

std::uint32_t Measure(const char* path, std::int64_t widthPixels, HSTREAM& measuringStream)
{
    measuringStream = BASS_StreamCreateFile(0, path, 0, 0, 0);
    const auto length = static_cast<std::int64_t>(BASS_ChannelGetLength(measuringStream));
    const auto minColumnBytes = static_cast<std::int64_t>(BASS_ChannelSeconds2Bytes(measuringStream, kMinColumnSeconds));
    return BytesPerColumnOf(length, widthPixels, minColumnBytes);
}

// Nothing reads the measuring stream once its length is known.
void Release(HSTREAM& measuringStream)
{
    if (measuringStream != 0) BASS_StreamFree(measuringStream);
    measuringStream = 0;
}

}  // namespace

std::uint32_t MeasureBytesPerColumn(const char* path, std::int64_t widthPixels, HSTREAM& measuringStream)
{
    const std::uint32_t bytesPerColumn = Measure(path, widthPixels, measuringStream);
    Release(measuringStream);
    return bytesPerColumn;
}

HSTREAM OpenScanStream(const char* path)
{
    HSTREAM stream = BASS_StreamCreateFile(0, path, 0, 0, BASS_STREAM_DECODE);
    if (stream == 0) stream = BASS_MusicLoad(0, path, 0, 0, BASS_STREAM_DECODE, 0);
    return stream;
}

std::uint32_t PrepareLevelScan(const char* path, std::int64_t widthPixels, HSTREAM& measuringStream,
                               HSTREAM& scanStream)
{
    const std::uint32_t bytesPerColumn = Measure(path, widthPixels, measuringStream);
    scanStream = OpenScanStream(path);
    Release(measuringStream);
    return bytesPerColumn;
}

TLevelScanResult ScanLevelColumns(HSTREAM scanStream, std::uint32_t bytesPerColumn, TLevelArray& left,
                                  TLevelArray& right, const std::atomic<bool>* stop)
{
    // Read once: the arrays are not resized while a scan runs. The right array's
    // length bounds its own stores too, should the two ever differ.
    const auto columns = static_cast<std::int64_t>(left.Length());
    const auto rightColumns = static_cast<std::int64_t>(right.Length());
    TLevelScanResult result;
    std::uint32_t previousColumn = 0;
    std::uint32_t leftPeak = 0;
    std::uint32_t rightPeak = 0;
    std::int32_t index = 0;

    for (;;) {
        if (stop && stop->load(std::memory_order_relaxed)) {
            result.Stopped = true;
            break;
        }
        const DWORD reading = BASS_ChannelGetLevel(scanStream);
        leftPeak = std::max<std::uint32_t>(leftPeak, reading & 0xFFFF);
        rightPeak = std::max<std::uint32_t>(rightPeak, reading >> 16);

        // A reading belongs to the column in which the position lies after it.
        std::uint32_t column = kPastLastColumn;
        if (BASS_ChannelIsActive(scanStream) == BASS_ACTIVE_PLAYING) {
            const auto position = static_cast<std::int64_t>(BASS_ChannelGetPosition(scanStream));
            // Divided as a non-negative 64-bit number; with no bytes per column every
            // reading stays in column 0 until the data runs out.
            column = bytesPerColumn != 0
                         ? static_cast<std::uint32_t>(position / static_cast<std::int64_t>(bytesPerColumn))
                         : 0;
        }
        if (column <= previousColumn) continue;

        ++index;
        if (index <= columns - 1) left.Set(static_cast<std::size_t>(index), StoredLevel(leftPeak));
        if (index <= rightColumns - 1) right.Set(static_cast<std::size_t>(index), StoredLevel(rightPeak));
        if (static_cast<std::int64_t>(column) >= columns) break;
        previousColumn = column;
        leftPeak = 0;
        rightPeak = 0;
    }

    result.LastIndex = index;
    BASS_StreamFree(scanStream);
    return result;
}

}  // namespace waveform
