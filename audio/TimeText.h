// The time text of a stream position: whole minutes without leading zeros and without
// an upper limit, a colon, two-digit seconds (0:00, 0:09, 1:01, 62:05). GUI-free: the
// windows (TMainForm::FormatTime) and the command-line tool share it.
#pragma once

#include <cstdint>
#include <string>

#include "audio/Bass.h"

// From a time in seconds as the audio layer gives it (single precision).
inline std::string TimeText(float seconds)
{
    // Truncation toward zero to 32 bits, as the conversion of a float to an integer
    // does; values outside that range (a failed conversion) saturate.
    const double s = seconds;
    const std::int32_t whole = s >= 2147483647.0 ? INT32_MAX
                             : s <= -2147483648.0 ? INT32_MIN
                             : s != s ? 0 : static_cast<std::int32_t>(s);
    const std::int32_t minutes = whole / 60;
    const std::int32_t rest = whole - 60 * minutes;
    return std::to_string(minutes) + ":" + (rest < 10 ? "0" : "") + std::to_string(rest);
}

// From a byte position of a stream.
inline std::string TimeText(HSTREAM stream, QWORD position)
{
    return TimeText(BASS_ChannelBytes2Seconds(stream, position));
}
