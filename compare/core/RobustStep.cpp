/*
 * Opens both files' streams and takes their decoded audio, then runs the robust search on it and
 * writes the report lines to the sink.
 */
#include "compare/core/RobustStep.h"

#include <array>

#include <QLocale>

#include "audio/bass/Pcm.h"
#include "compare/core/DecodingStreams.h"

namespace compare {

TRobustAudio::TRobustAudio(const TCompareInputs& inputs)
{
    const std::array<HSTREAM, 2> opened = OpenDecodingStreams(inputs.FileName1, inputs.FileName2);
    stream1_ = opened[0];
    stream2_ = opened[1];
    // A stream that failed to open leaves its audio pointer null, which is what makes Ready()
    // false.
    if (stream1_) audio1_ = bass::ChannelAudio(stream1_, inputs.Stop);
    if (stream2_) audio2_ = bass::ChannelAudio(stream2_, inputs.Stop);
}

TRobustAudio::~TRobustAudio()
{
    // The destructor body runs before the members are destroyed, so the stream is freed while
    // audio1_ still holds its reference.
    if (stream1_) BASS_StreamFree(stream1_);
    if (stream2_) BASS_StreamFree(stream2_);
}

robust::TRobustResult RunRobustSearch(const TRobustAudio& audio, TComparisonSink& sink, const std::atomic<bool>* stop,
                                      const std::function<void()>& checkRead)
{
    robust::TRobustOptions options;
    options.Stop = stop;
    options.Progress = [&sink](const robust::TRobustProgress& p) { sink.RobustSearchProgress(p); };
    const robust::TRobustResult result = robust::RobustSearch(audio.First(), audio.Second(), options);
    // Tested before checkRead, so a stopped search returns its result without raising a read error
    // or writing a line.
    if (result.Cancelled) return result;
    if (checkRead) checkRead();
    const std::string decimalPoint = QLocale::system().decimalPoint().toStdString();
    for (const std::string& line : robust::RobustReportLines(result, decimalPoint))
        sink.AppendLine(QString::fromStdString(line));
    return result;
}

}  // namespace compare
