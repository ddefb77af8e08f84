/*
 * Finds where the shorter of two recordings occurs inside the longer one, comparing 513-value
 * spectra one chunk at a time on a single thread. The first loop picks an anchor frame from the
 * smaller file, and the second scans the larger file for that anchor, then compares both files in
 * step from there. Frames and the match state carry over between iterations, so chunks must be
 * visited in ascending order. The outcome is gathered as counters and as report lines.
 */
#include "tests/compare/SequentialOracle.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/Bass.h"
#include "audio/TimeText.h"
#include "audio/bass/Pcm.h"

namespace {

using Frame = float[513];

// The result of the read is not looked at: a request that delivers nothing leaves the previous
// frame's values in place, and the search then compares those.
void ReadFrame(HSTREAM stream, std::int64_t position, Frame& frame)
{
    BASS_ChannelSetPosition(stream, QWORD(position));
    BASS_ChannelGetData(stream, frame, BASS_DATA_FFT1024);
}

// The tolerance scales with x, so argument order matters: at 0.25, x=1.0 and y=0.75 agree, but
// x=0.75 and y=1.0 do not, as 0.25 exceeds 0.1875. Doubles keep the products from being rounded to
// single precision.
int MatchCount(const Frame& x, const Frame& y, float tolerance)
{
    int n = 0;
    for (int b = 0; b <= 512; ++b)
        if (std::fabs(double(x[b]) - double(y[b])) <= double(tolerance) * double(x[b])) ++n;
    return n;
}

bool Qualifies(const Frame& f, double level) { return f[3] > level && f[30] > level && f[200] > level; }

}  // namespace

TOracleResult SequentialSearch(const std::string& fileName1, const std::string& fileName2, std::int32_t step,
                               float tolerance)
{
    TOracleResult r;
    r.Lines << QString::fromUtf8("    Создание потоков...");
    const HSTREAM s1 = BASS_StreamCreateFile(0, fileName1.c_str(), 0, 0, BASS_STREAM_DECODE);
    const HSTREAM s2 = BASS_StreamCreateFile(0, fileName2.c_str(), 0, 0, BASS_STREAM_DECODE);
    if (!s1 || !s2) {
        r.Lines << QString::fromUtf8("Не удается создать поток(и). Завершение.");
        if (!s1) r.Lines << QString::fromStdString(fileName1) + QString::fromUtf8(" — не удается декодировать");
        if (!s2) r.Lines << QString::fromStdString(fileName2) + QString::fromUtf8(" — не удается декодировать");
        if (s1) BASS_StreamFree(s1);
        if (s2) BASS_StreamFree(s2);
        return r;
    }
    r.StreamsCreated = true;
    bass::ChannelAudio(s1)->WaitComplete();
    bass::ChannelAudio(s2)->WaitComplete();
    const std::int64_t length1 = std::int64_t(BASS_ChannelGetLength(s1));
    const std::int64_t length2 = std::int64_t(BASS_ChannelGetLength(s2));
    // On equal lengths slot 0 counts as the larger.
    r.LargerSlot = length1 >= length2 ? 0 : 1;
    const HSTREAM large = r.LargerSlot == 0 ? s1 : s2;
    const HSTREAM small = r.LargerSlot == 0 ? s2 : s1;
    r.Lines << QString::fromUtf8("    Анализ...");

    r.LargeChunks = std::int32_t((r.LargerSlot == 0 ? length1 : length2) / step);
    r.SmallChunks = std::int32_t((r.LargerSlot == 0 ? length2 : length1) / step);

    Frame reference, largeFrame, smallFrame;
    // The FFT request fills only 512 values, so element 512 stays 0 from here on and adds one
    // agreeing value to each count.
    std::memset(reference, 0, sizeof reference);
    std::memset(largeFrame, 0, sizeof largeFrame);
    std::memset(smallFrame, 0, sizeof smallFrame);
    r.ReferenceChunk = 0;

    // If neither pass finds an anchor, the reference stays all zeros with chunk 0 and pass 0.
    for (int pass = 1; pass <= 2 && !r.AnchorPass; ++pass) {
        const double level = pass == 1 ? 0.001 : 0.0;
        for (std::int32_t i = 0; i <= r.SmallChunks; ++i) {
            ReadFrame(small, std::int64_t(i) * step, smallFrame);
            if (Qualifies(smallFrame, level)) {
                std::memcpy(reference, smallFrame, sizeof reference);
                r.ReferenceChunk = i;
                r.AnchorPass = pass;
                break;
            }
        }
    }

    std::int32_t chunkOffset = 0;
    for (std::int32_t i = 0; i <= r.LargeChunks; ++i) {
        ReadFrame(large, std::int64_t(i) * step, largeFrame);
        // Taken before the start test, so the starting chunk itself is never counted as a matched
        // pair.
        const bool startedBefore = r.Started;
        if (!r.Started) {
            if (MatchCount(largeFrame, reference, tolerance) > 450) {
                r.StartChunk = i;
                // With a start at 133 and the anchor at 5 the offset is 128; chunk 134 then maps
                // to 6, which ends the search if the smaller file has 6 chunks.
                chunkOffset = i - r.ReferenceChunk;
                r.Started = true;
            }
        }
        if (startedBefore) {
            const std::int32_t j = i - chunkOffset;
            if (j >= r.SmallChunks) {
                r.EndChunk = i;
                break;
            }
            ReadFrame(small, std::int64_t(j) * step, smallFrame);
            if (MatchCount(largeFrame, smallFrame, tolerance) > 50) ++r.MatchedChunks;
        }
        r.Caption = QString::number(i) + " / " + QString::number(r.LargeChunks);
    }

    // Zero can mean "no end" because an end needs a start in an earlier iteration, so it is at
    // least 1.
    if (r.EndChunk != 0) {
        r.Lines << QString::fromUtf8("Найдено предполагаемое вхождение меньшего файла в больший.");
        r.Lines << QString::fromUtf8("Совпало чанков: ") + QString::number(r.MatchedChunks) + QString::fromUtf8(" из ") +
                       QString::number(r.EndChunk - r.StartChunk);
        // Where the smaller file begins: the anchor's chunk before the start, not before 0.
        const std::int32_t begin = std::max(r.StartChunk - r.ReferenceChunk, 0);
        r.Lines << QString::fromUtf8("Начало: ") +
                       QString::fromStdString(TimeText(large, QWORD(std::int64_t(begin) * step)));
        r.Lines << QString::fromUtf8("Конец: ") +
                       QString::fromStdString(TimeText(large, QWORD(std::int64_t(r.EndChunk) * step)));
    } else {
        r.Lines << QString::fromUtf8("Совпадение не обнаружено.");
    }
    BASS_StreamFree(s1);
    BASS_StreamFree(s2);
    return r;
}
