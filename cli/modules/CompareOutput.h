// What pairsound-cli compare prints, whichever module compares: the lines on standard
// output as they are written (or one JSON object at the end), a status line on a
// terminal's standard error, and the exit status.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>

#include "audio/bass/Pcm.h"
#include "cli/Commands.h"
#include "cli/Modules.h"
#include "compare/core/ComparisonRunner.h"

namespace cliwork {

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
    // held: the lines are kept, not printed, until Release (an answer that may still be
    // thrown away).
    TCliSink(bool json, std::int32_t step, bool held = false) : json_(json), step_(step), held_(held) {}
    ~TCliSink() override { EndBar(); }

    QStringList Lines;

    void AppendLine(const QString& line) override
    {
        Lines << line;
        if (json_ || held_) return;
        const auto guard = status_.Lock();
        status_.Erase();  // redrawn below the line on the next tick
        PrintLine(stdout, line);
        std::fflush(stdout);
    }
    void SetCaption(const QString&) override {}
    void DecodingFiles(const compare::TDecodingFile& file1, const compare::TDecodingFile& file2) override
    {
        const auto guard = status_.Lock();
        BeginStage(TStage::Decoding);
        totalSeconds_ = 0;
        for (const compare::TDecodingFile* file : {&file1, &file2}) {
            // Until the decode ends, the length the container declares (an estimate for MP3).
            if (file->DeclaredBytes == ~QWORD(0) || totalSeconds_ < 0) totalSeconds_ = -1;
            else totalSeconds_ += Seconds(file->DeclaredBytes);
            if (file->Audio) decoding_.push_back(file->Audio);
        }
        status_.Draw();
    }
    void SpectralSearchBegins(std::uint64_t largeBytes) override
    {
        const auto guard = status_.Lock();
        decoding_.clear();
        BeginStage(TStage::Spectral);
        chunk_ = 0;
        totalSeconds_ = Seconds(largeBytes);
        status_.Draw();
    }
    void StreamsChanged(HSTREAM large, HSTREAM) override
    {
        if (large != 0) return;
        const auto guard = status_.Lock();
        decoding_.clear();
        BeginStage(TStage::None);
        status_.Erase();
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
    // The held lines, printed now (once).
    void Release()
    {
        if (!held_) return;
        held_ = false;
        if (json_) return;
        const auto guard = status_.Lock();
        status_.Erase();
        for (const QString& line : Lines) PrintLine(stdout, line);
        std::fflush(stdout);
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
    bool held_;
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

// Prints the answer (the JSON object with --json; the lines are printed already, or
// released here) and returns the exit status; error: what stopped the comparison, if
// anything did.
int FinishCompare(const TCompareJob& job, TCliSink& sink, const compare::TComparisonOutcome& outcome, QString error);

}  // namespace cliwork
