/*
 * Opens BASS decoding streams on two files, the second on a helper thread where one can be
 * started, and pairs each file's path bytes with its decoded audio for bass::AllDecodeTo.
 */
#include "compare/core/DecodingStreams.h"

#include <system_error>
#include <thread>

#include "audio/bass/PcmWav.h"
#include "audio/path/LocalPath.h"

namespace compare {

HSTREAM OpenDecodingStream(const QString& fileName)
{
    try {
        const QByteArray file = localpath::ToBytes(fileName);
        return BASS_StreamCreateFile(0, file.constData(), 0, 0, BASS_STREAM_DECODE);
    } catch (...) {
        return 0;
    }
}

std::array<HSTREAM, 2> OpenDecodingStreams(const QString& fileName1, const QString& fileName2)
{
    std::array<HSTREAM, 2> streams{};
    std::thread second;
    try {
        // The helper writes element 1 while this thread writes element 0, so no lock is needed.
        // The captured references stay valid because the join comes before the return.
        second = std::thread([&streams, &fileName2] { streams[1] = OpenDecodingStream(fileName2); });
    } catch (const std::system_error&) {
        // No thread to spare: one after the other.
    }
    streams[0] = OpenDecodingStream(fileName1);
    // Not joinable means the thread never started, so exactly one of the two branches fills
    // streams[1].
    if (second.joinable())
        second.join();
    else
        streams[1] = OpenDecodingStream(fileName2);
    return streams;
}

bool DecodesToTheSame(const QString& fileName1, const bass::DecodedAudio& audio1, const QString& fileName2,
                      const bass::DecodedAudio& audio2, const std::atomic<bool>* stop, unsigned threads)
{
    return bass::AllDecodeTo({{localpath::ToBytes(fileName1).toStdString(), &audio1},
                              {localpath::ToBytes(fileName2).toStdString(), &audio2}},
                             stop, threads);
}

}  // namespace compare
