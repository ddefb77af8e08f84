// The steps of a comparison that do not depend on how its files are read: the lines
// from the header on, and the spectral search on audio already opened. The runner
// (ComparisonRunner.h) reads the files through the audio layer's streams, decoded by
// FFmpeg; a caller that reads them otherwise (compare/core/DirectComparison.h) goes
// through the same steps here, so that both write the same lines by construction.
// GUI-free, and free of FFmpeg.
//
// Threads: as ComparisonRunner.h.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include <QString>

#include "audio/bass/Pcm.h"
#include "compare/core/ComparisonRunner.h"

namespace compare {

// The version of each file the comparison holds to: the one it saw first. A file
// replaced or rewritten meanwhile would make the byte check and the searches answer
// about different files.
class TFileVersions {
public:
    explicit TFileVersions(const TCompareInputs& inputs);
    // Throws std::runtime_error when either file on disk is no longer the version first seen.
    void CheckOnDisk() const;
    // Throws std::runtime_error when decoded audio is not of the version first seen.
    void CheckDecoded(int slot, const bass::DecodedAudio& audio) const;

private:
    [[noreturn]] void Changed(int slot) const;
    std::array<QString, 2> names_;
    std::array<std::optional<bass::FileVersion>, 2> versions_;
};

// A decode that stopped before the file's end gives only part of the file: throws
// std::runtime_error naming fileName (TReadStopped where the read was stopped).
void CheckDecodedWhole(const bass::DecodedAudio& audio, const QString& fileName);

// The spectral search from its files on, once they are opened (slot 0's and slot 1's):
// as SearchSpectra after its streams are made, from the line for a file that cannot be
// opened on. announce, when given, is told the larger file's slot as soon as it is
// known (the streams' owner tells its sink).
TSpectralReport SearchOpenedFiles(const TCompareInputs& inputs, TComparisonSink& sink, const TDecodingFile& file1,
                                  const TDecodingFile& file2,
                                  const std::function<void(std::uint8_t largerSlot)>& announce = {});

// What a comparison is made of beyond its lines: the byte check and the spectral
// search (both required), and around the spectral search what follows it (the robust
// search): Before runs just before it, After once it and the check of the files'
// versions are done and it has not been stopped; After returns false when it was
// stopped itself.
struct TComparisonStages {
    std::function<bool(const QString&, const QString&)> FilesIdentical;
    std::function<TSpectralReport()> CompareSpectra;
    std::function<void()> Before;
    std::function<bool(TComparisonOutcome&, const TFileVersions&)> After;
};

// RunComparison on these stages.
TComparisonOutcome RunComparisonStages(const TCompareInputs& inputs, TComparisonSink& sink,
                                       const TComparisonStages& stages);

}  // namespace compare
