// The comparison on two small arbitrary recordings: the parallel engine behind
// SearchSpectra must give exactly the results of the plain chunk-by-chunk search (every
// count, every line, the final caption) at any step and tolerance, and the byte check
// must agree with a direct comparison of the two files.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <QString>
#include <QStringList>

#include "audio/Bass.h"
#include "compare/core/ByteCompare.h"
#include "compare/core/ComparisonRunner.h"
#include "fuzz/FuzzFile.h"
#include "tests/compare/SequentialOracle.h"

namespace {

void Check(bool condition)
{
    if (!condition) std::abort();
}

// A 16-bit stereo 44,100 Hz WAV around the bytes (a whole number of sample frames of
// them), or the bytes as they are when raw is set.
std::vector<std::uint8_t> AsFile(const std::uint8_t* data, std::size_t size, bool raw)
{
    if (raw) return std::vector<std::uint8_t>(data, data + size);
    const std::uint32_t bytes = std::uint32_t(size / 4 * 4);
    std::vector<std::uint8_t> out;
    auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
    };
    auto put16 = [&](std::uint16_t v) {
        out.push_back(std::uint8_t(v));
        out.push_back(std::uint8_t(v >> 8));
    };
    auto tag = [&](const char* t) { out.insert(out.end(), t, t + 4); };
    tag("RIFF");
    put32(36 + bytes);
    tag("WAVE");
    tag("fmt ");
    put32(16);
    put16(1);
    put16(2);
    put32(44100);
    put32(44100 * 4);
    put16(4);
    put16(16);
    tag("data");
    put32(bytes);
    out.insert(out.end(), data, data + bytes);
    return out;
}

class TRecordingSink : public compare::TComparisonSink {
public:
    QStringList Lines;
    QString Caption;
    void AppendLine(const QString& line) override { Lines << line; }
    void SetCaption(const QString& caption) override { Caption = caption; }
};

constexpr std::int32_t kSteps[] = {1, 2, 3, 4, 7, 64, 100, 1024, 4096, 5000};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    BASS_Init(0, 44100, 0, nullptr, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzzing::TInputReader steer(data, size);
    const std::uint8_t mode = steer.Byte();
    const std::uint8_t stepByte = steer.Byte();
    const std::uint8_t toleranceByte = steer.Byte();
    const std::uint8_t split = steer.Byte();
    std::int32_t step = stepByte < 160 ? kSteps[stepByte % 10] : 1 + stepByte % 97;
    // The plain search reads a frame through the audio layer per chunk: keep the larger
    // file to a few hundred chunks so that a run takes milliseconds, not seconds.
    constexpr std::int32_t kMaxChunks = 400;
    if (std::int64_t(steer.RestSize()) / step > kMaxChunks) step = std::int32_t(steer.RestSize() / kMaxChunks + 1);
    // 0 to 1.27 in steps of 0.01, negative now and then: the settings accept any number.
    float tolerance = float(toleranceByte & 0x7F) / 100.0f;
    if (toleranceByte & 0x80) tolerance = -tolerance;

    const std::size_t rest = steer.RestSize();
    const std::size_t firstSize = rest * split / 255;
    const std::uint8_t* body = steer.Rest();
    // Now and then one recording is the other's own bytes from an offset, the case the
    // search is made for.
    const bool clip = (mode & 0x0C) == 0x0C;
    const std::vector<std::uint8_t> bytes1 = AsFile(body, clip ? rest : firstSize, mode & 0x01);
    const std::vector<std::uint8_t> bytes2 =
        AsFile(body + (clip ? firstSize / 4 * 4 : firstSize), rest - (clip ? firstSize / 4 * 4 : firstSize),
               mode & 0x02);
    const fuzzing::TInputFile file1(bytes1.data(), bytes1.size(), ".wav");
    const fuzzing::TInputFile file2(bytes2.data(), bytes2.size(), (mode & 0x10) ? ".mp3" : ".wav");

    const bool same = bytes1 == bytes2;
    Check(compare::FilesHaveSameBytes(QString::fromStdString(file1.Path()), QString::fromStdString(file2.Path())) ==
          same);

    compare::TCompareInputs inputs;
    inputs.FileName1 = QString::fromStdString(file1.Path());
    inputs.FileName2 = QString::fromStdString(file2.Path());
    inputs.Step = step;
    inputs.Tolerance = tolerance;
    TRecordingSink sink;
    const compare::TSpectralReport report = compare::SearchSpectra(inputs, sink);
    const TOracleResult oracle = SequentialSearch(file1.Path(), file2.Path(), step, tolerance);

    Check(sink.Lines == oracle.Lines);
    Check(report.StreamsCreated == oracle.StreamsCreated);
    if (!oracle.StreamsCreated) return 0;
    const compare::TOccurrence& r = report.Occurrence;
    Check(report.LargerSlot == oracle.LargerSlot);
    Check(r.LargeChunks == oracle.LargeChunks);
    Check(r.SmallChunks == oracle.SmallChunks);
    Check(r.AnchorPass == oracle.AnchorPass);
    Check(r.ReferenceChunk == oracle.ReferenceChunk);
    Check(r.Started == oracle.Started);
    Check(r.StartChunk == oracle.StartChunk);
    Check(r.EndChunk == oracle.EndChunk);
    Check(r.MatchedChunks == oracle.MatchedChunks);
    Check(sink.Caption == oracle.Caption);
    Check(!r.Started || (r.StartChunk >= 0 && r.StartChunk <= r.LargeChunks));
    Check(r.MatchedChunks >= 0 && r.MatchedChunks <= r.SmallChunks);
    return 0;
}
