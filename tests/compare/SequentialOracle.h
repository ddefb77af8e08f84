// The spectral search written plainly, chunk by chunk through the audio library's
// position and FFT requests, in the order the search is described: the reference the
// parallel engine must equal on every case.
#pragma once

#include <cstdint>
#include <string>

#include <QStringList>

struct TOracleResult {
    bool StreamsCreated = false;
    int LargerSlot = 0;
    std::int32_t LargeChunks = 0;
    std::int32_t SmallChunks = 0;
    int AnchorPass = 0;  // 1: above 0.001, 2: above 0, 0: the all-zero anchor
    std::int32_t ReferenceChunk = 0;
    bool Started = false;
    std::int32_t StartChunk = 0;
    std::int32_t EndChunk = 0;
    std::int32_t MatchedChunks = 0;
    QString Caption;    // the last caption written ("" when none was)
    QStringList Lines;  // from "    Создание потоков..." on
};

// fileName1 is slot 0's file. Needs BASS_Init.
TOracleResult SequentialSearch(const std::string& fileName1, const std::string& fileName2, std::int32_t step,
                               float tolerance);
