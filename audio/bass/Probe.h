// What an audio file holds (container, coding, rate, channels, declared duration),
// read without decoding it whole: for showing a file's information. No Qt; any thread.
#pragma once

#include <optional>
#include <string>

#include "audio/bass/Decoder.h"

namespace bass {

using detail::StreamParameters;

// Opens path exactly as a stream or, failing that, module music is opened (a regular
// local file only, the decoder's protocol and container whitelists and its limits)
// and decodes up to its first sound, so that it answers for the file what opening a
// stream would. nullopt when the program cannot decode the file. path: UTF-8 bytes.
std::optional<StreamParameters> ProbeFile(const std::string& path);

}  // namespace bass
