// Signals, files and a recording sink for the comparison's tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include "compare/core/ComparisonRunner.h"
#include "tests/compare/SequentialOracle.h"
#include "tests/support/Fixtures.h"

// Readable failure messages for Qt's strings.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
inline void PrintTo(const QStringList& list, std::ostream* os) { *os << '[' << list.join(" | ").toStdString() << ']'; }

namespace comparetest {

using Pcm = std::vector<std::int16_t>;  // interleaved stereo

inline std::size_t FramesOf(const Pcm& p) { return p.size() / 2; }

inline Pcm Concat(std::initializer_list<Pcm> parts)
{
    Pcm out;
    for (const Pcm& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Pcm Slice(const Pcm& p, std::size_t firstFrame, std::size_t frames)
{
    return Pcm(p.begin() + std::ptrdiff_t(2 * firstFrame), p.begin() + std::ptrdiff_t(2 * (firstFrame + frames)));
}

inline std::int16_t Clamp16(double v) { return std::int16_t(std::lround(std::fmax(-32768.0, std::fmin(32767.0, v)))); }

inline Pcm Gain(const Pcm& p, double gain)
{
    Pcm out(p.size());
    for (std::size_t i = 0; i < p.size(); ++i) out[i] = Clamp16(p[i] * gain);
    return out;
}

inline Pcm Add(const Pcm& a, const Pcm& b)
{
    Pcm out(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) out[i] = Clamp16(double(a[i]) + (i < b.size() ? b[i] : 0));
    return out;
}

// Sines on the centres of the anchor bins 3, 30 and 200 (k * 44100 / 1024 Hz); each
// reads about amplitude / 65536 in its bin.
inline Pcm AnchorTones(std::size_t frames, double amplitude)
{
    Pcm out(frames * 2);
    for (std::size_t n = 0; n < frames; ++n) {
        double v = 0;
        for (int k : {3, 30, 200}) v += amplitude * std::sin(2 * M_PI * k * double(n) / 1024.0);
        out[2 * n] = out[2 * n + 1] = Clamp16(v);
    }
    return out;
}

// Music with energy at the anchor bins in every frame.
inline Pcm Probe(std::size_t frames, std::uint32_t seed)
{
    return Add(Gain(fixtures::Music(frames, seed), 0.5), AnchorTones(frames, 2000));
}

inline std::string WriteWav(const fixtures::TempDir& dir, const std::string& name, const Pcm& pcm)
{
    const std::string path = dir.File(name);
    fixtures::WriteWav16(path, pcm, 2);
    return path;
}

// Records what the comparison writes.
class TRecordingSink : public compare::TComparisonSink {
public:
    QStringList Lines;
    QStringList Captions;  // every caption set, progress included, in order
    std::vector<std::pair<HSTREAM, HSTREAM>> Streams;

    void AppendLine(const QString& line) override { Lines << line; }
    void SetCaption(const QString& caption) override { Captions << caption; }
    void StreamsChanged(HSTREAM large, HSTREAM small) override { Streams.emplace_back(large, small); }
};

inline QString U(const char* utf8) { return QString::fromUtf8(utf8); }

// The engine's counts are the plain search's, one by one.
inline void ExpectSameCounts(const compare::TOccurrence& r, const TOracleResult& o)
{
    EXPECT_EQ(r.LargeChunks, o.LargeChunks);
    EXPECT_EQ(r.SmallChunks, o.SmallChunks);
    EXPECT_EQ(r.AnchorPass, o.AnchorPass);
    EXPECT_EQ(r.ReferenceChunk, o.ReferenceChunk);
    EXPECT_EQ(r.Started, o.Started);
    EXPECT_EQ(r.StartChunk, o.StartChunk);
    EXPECT_EQ(r.EndChunk, o.EndChunk);
    EXPECT_EQ(r.MatchedChunks, o.MatchedChunks);
}

}  // namespace comparetest
