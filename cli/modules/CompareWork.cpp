// The work of pairsound-cli compare: the comparison of the program's compare command,
// its lines on standard output (or one JSON object) and a progress line on standard
// error when that is a terminal.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <QString>
#include <QStringList>

#include "audio/Bass.h"
#include "audio/bass/Pcm.h"
#include "cli/Commands.h"
#include "cli/modules/Work.h"
#include "compare/core/CompareJson.h"
#include "compare/core/ComparisonRunner.h"

namespace cliwork {
namespace {

const QString kName = QStringLiteral("compare");

// The lines on standard output as they are written, and on a terminal's standard error
// a status line for each stage: the decoding of both files, the spectral search and
// the robust search, with the audio done and the time left where they are known. A
// thread of its own redraws it, since a stage may report nothing for a long time (the
// decoding reports nothing at all, the robust search only between its blocks); each
// stage draws at once.
//
// Threads: the comparison's thread calls the sink; the drawing thread reads the stage
// under the lock, and the decoded audio, which any thread may read.
class TCliSink : public compare::TComparisonSink {
public:
    TCliSink(bool json, std::int32_t step) : json_(json), step_(step) {}
    ~TCliSink() override { EndBar(); }

    QStringList Lines;

    void AppendLine(const QString& line) override
    {
        Lines << line;
        if (json_) return;
        const auto guard = status_.Lock();
        status_.Erase();  // redrawn below the line on the next tick
        PrintLine(stdout, line);
        std::fflush(stdout);
    }
    void SetCaption(const QString&) override {}
    void Decoding(HSTREAM stream1, HSTREAM stream2) override
    {
        const auto guard = status_.Lock();
        BeginStage(TStage::Decoding);
        totalSeconds_ = 0;
        for (const HSTREAM h : {stream1, stream2}) {
            // Until the decode ends, the length the container declares (an estimate for MP3).
            const QWORD declared = BASS_ChannelGetLength(h);
            if (declared == ~QWORD(0) || totalSeconds_ < 0) totalSeconds_ = -1;
            else totalSeconds_ += Seconds(declared);
            if (auto audio = bass::ChannelAudio(h)) decoding_.push_back(std::move(audio));
        }
        status_.Draw();
    }
    void StreamsChanged(HSTREAM large, HSTREAM) override
    {
        const auto guard = status_.Lock();
        decoding_.clear();
        if (large == 0) {
            BeginStage(TStage::None);
            status_.Erase();
            return;
        }
        BeginStage(TStage::Spectral);
        chunk_ = 0;
        const QWORD length = BASS_ChannelGetLength(large);
        totalSeconds_ = length == ~QWORD(0) ? -1 : Seconds(length);
        status_.Draw();
    }
    void Progress(std::int64_t chunk, std::int64_t chunks) override
    {
        const auto guard = status_.Lock();
        chunk_ = chunk;
        totalSeconds_ = Seconds(QWORD(std::max<std::int64_t>(chunks, 0)) * QWORD(step_));
    }
    void RobustSearchBegins() override
    {
        const auto guard = status_.Lock();
        BeginStage(TStage::Robust);
        robust_ = {};
        status_.Draw();
    }
    void RobustSearchProgress(const robust::TRobustProgress& p) override
    {
        const auto guard = status_.Lock();
        // Each stage (each channel pair's pass too) has its own pass and time left.
        const auto now = TClock::now();
        if (p.Fraction == 0) started_ = now;
        robust_ = p;
        robustAt_ = now;
        robustLeft_ = TStatusLine::SecondsLeft(p.Fraction, 1, std::chrono::duration<double>(now - started_).count());
        status_.Draw();
    }
    void EndBar()
    {
        status_.Stop();
        const auto guard = status_.Lock();
        stage_ = TStage::None;
        decoding_.clear();  // a failed decode never reached StreamsChanged
    }

private:
    enum class TStage { None, Decoding, Spectral, Robust };
    using TClock = std::chrono::steady_clock;

    static double Seconds(QWORD bytes) { return double(bytes / bass::kBytesPerFrame) / bass::kSampleRate; }

    void BeginStage(TStage stage)
    {
        stage_ = stage;
        started_ = TClock::now();
    }

    // Under the lock.
    std::string Text() const
    {
        if (stage_ == TStage::None) return {};
        const double elapsed = std::chrono::duration<double>(TClock::now() - started_).count();
        std::string text;
        switch (stage_) {
        case TStage::Decoding: {
            double done = 0;
            for (const auto& audio : decoding_) done += double(audio->Frames()) / bass::kSampleRate;
            if (totalSeconds_ >= 0) done = std::min(done, totalSeconds_);
            text = "decoding 2 files: " +
                   TStatusLine::AudioFigures(done, totalSeconds_, TStatusLine::SecondsLeft(done, totalSeconds_, elapsed));
            break;
        }
        case TStage::Spectral: {
            const double done = Seconds(QWORD(std::max<std::int64_t>(chunk_, 0)) * QWORD(step_));
            text = TStatusLine::AudioPass("spectral search", done, totalSeconds_,
                                          TStatusLine::SecondsLeft(done, totalSeconds_, elapsed));
            break;
        }
        case TStage::Robust: text = RobustText(elapsed); break;
        case TStage::None: break;
        }
        return text;
    }

    // The robust search's stage: its pass over the larger file where it has one, else
    // how long it has run.
    std::string RobustText(double elapsed) const
    {
        std::string name = "robust search";
        bool pass = true;
        switch (robust_.Stage) {
        case robust::TRobustStage::SameSpeed: break;
        case robust::TRobustStage::Channels: name += ", one channel"; break;
        case robust::TRobustStage::OtherSpeeds:
            name += ", other speeds";
            pass = robust_.Fraction > 0;
            break;
        case robust::TRobustStage::ChangedCopies:
            name += ", changed copies";
            pass = robust_.Fraction > 0;
            break;
        }
        if (!pass || robust_.LargeFrames == 0) return name + ": " + TStatusLine::Clock(elapsed) + " so far";
        // The pass reports every few minutes of audio: between reports its time left counts down.
        const double total = double(robust_.LargeFrames) / bass::kSampleRate;
        const double since = std::chrono::duration<double>(TClock::now() - robustAt_).count();
        return TStatusLine::AudioPass(name, robust_.Fraction * total, total, TStatusLine::LeftNow(robustLeft_, since));
    }

    const bool json_;
    const std::int32_t step_;
    TStage stage_ = TStage::None;
    TClock::time_point started_{};
    std::vector<std::shared_ptr<const bass::DecodedAudio>> decoding_;
    double totalSeconds_ = -1;  // of the stage's audio; negative: unknown
    std::int64_t chunk_ = 0;
    robust::TRobustProgress robust_;
    TClock::time_point robustAt_{};  // of its last report
    double robustLeft_ = -1;         // the time left then; negative: unknown
    TRedrawnStatusLine status_{[this] { return Text(); }};  // last: stopped before the rest goes
};

// The files the search could not decode, named.
QString DecodeError(const compare::TCompareInputs& in, const compare::TSpectralReport& s)
{
    QStringList names;
    if (!s.StreamCreated1) names << u'\'' + in.FileName1 + u'\'';
    if (!s.StreamCreated2) names << u'\'' + in.FileName2 + u'\'';
    return QStringLiteral("cannot decode ") + names.join(QStringLiteral(" and "));
}

}  // namespace

int Compare(const TCompareJob& job)
{
    const compare::TCompareInputs& inputs = job.Inputs;
    const bool json = job.Json;

    BASS_Init(0, 44100, 0, nullptr, nullptr);
    TCliSink sink(json, inputs.Step);
    compare::TComparisonOutcome outcome;
    QString error;
    try {
        outcome = compare::RunComparison(inputs, sink);
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    }
    sink.EndBar();
    if (error.isEmpty() && outcome.Spectral && !outcome.Spectral->StreamsCreated)
        error = DecodeError(inputs, *outcome.Spectral);
    BASS_Free();

    const compare::TVerdict verdict = compare::VerdictOf(outcome, error);
    if (json) PrintJson(compare::ComparisonJson(inputs, outcome, sink.Lines, error));
    switch (verdict) {
    case compare::TVerdict::Identical:
    case compare::TVerdict::SameRecording:
    case compare::TVerdict::Found: return 0;
    case compare::TVerdict::NotFound: return 1;
    case compare::TVerdict::Error: break;
    }
    return Failure(kName, error);
}

}  // namespace cliwork
