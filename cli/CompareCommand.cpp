// pairsound-cli compare FILE1 FILE2: the compare command without windows. FILE1 is
// slot 0's file, FILE2 slot 1's; the settings' defaults unless options say otherwise.
// Prints the results window's lines (UTF-8), or with --json one JSON object.
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <unistd.h>

#include <QFile>
#include <QString>
#include <QStringList>

#include "audio/Bass.h"
#include "cli/Commands.h"
#include "compare/core/ComparisonRunner.h"

namespace {

constexpr char kUsage[] = "FILE1 FILE2 [--step N] [--tolerance T] [--no-byte-compare] [--no-robust] [--json]";

int BadUsage(const std::string& message)
{
    std::fprintf(stderr, "pairsound-cli compare: %s\nusage: pairsound-cli compare %s\n", message.c_str(), kUsage);
    return 2;
}

// Numbers of the command line do not depend on the locale.
std::optional<std::int32_t> ParseStep(std::string_view text)
{
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 1) return std::nullopt;
    return value;
}

std::optional<float> ParseTolerance(std::string_view text)
{
    float value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

template <class T>
std::string Number(T value)
{
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::string JsonString(const QString& text)
{
    std::string out = "\"";
    for (const char c : text.toUtf8().toStdString()) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// A line for the terminal: control characters (from a file name) shown as '?'.
QByteArray Printable(const QString& line)
{
    QString shown = line;
    for (QChar& c : shown)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F || (c.unicode() >= 0x80 && c.unicode() < 0xA0)) c = u'?';
    return shown.toUtf8();
}

class TCliSink : public compare::TComparisonSink {
public:
    explicit TCliSink(bool json) : json_(json), bar_(isatty(STDERR_FILENO) == 1) {}

    QStringList Lines;

    void AppendLine(const QString& line) override
    {
        Lines << line;
        if (json_) return;
        EndBar();
        std::printf("%s\n", Printable(line).constData());
        std::fflush(stdout);
    }
    void SetCaption(const QString&) override { EndBar(); }
    void Progress(std::int64_t chunk, std::int64_t chunks) override
    {
        if (!bar_) return;
        constexpr int kWidth = 40;
        const int filled = chunks > 0 ? int(double(chunk) / double(chunks) * kWidth) : kWidth;
        std::string bar(std::size_t(filled), '#');
        bar.resize(kWidth, '.');
        std::fprintf(stderr, "\r[%s] %lld / %lld", bar.c_str(), static_cast<long long>(chunk),
                     static_cast<long long>(chunks));
        std::fflush(stderr);
        drawn_ = true;
    }
    void EndBar()
    {
        if (!drawn_) return;
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
        drawn_ = false;
    }

private:
    const bool json_;
    const bool bar_;
    bool drawn_ = false;
};

std::string Json(const compare::TCompareInputs& in, const compare::TComparisonOutcome& outcome,
                 const QStringList& lines, const std::string& error)
{
    const std::string null = "null";
    const compare::TSpectralReport* s = outcome.Spectral ? &*outcome.Spectral : nullptr;
    const bool searched = s && s->Searched;
    const compare::TOccurrence* r = searched ? &s->Occurrence : nullptr;
    const bool found = r && r->Found();
    auto field = [](const char* name, const std::string& value, bool last = false) {
        return std::string("  \"") + name + "\": " + value + (last ? "\n" : ",\n");
    };
    std::string j = "{\n";
    j += field("file1", JsonString(in.FileName1));
    j += field("file2", JsonString(in.FileName2));
    j += field("step", Number(in.Step));
    j += field("tolerance", Number(in.Tolerance));
    j += field("byteCompare", in.ByteCompare ? "true" : "false");
    j += field("identical", outcome.ByteChecked ? (outcome.Identical ? "true" : "false") : null);
    j += field("streamsCreated", s ? (s->StreamsCreated ? "true" : "false") : null);
    j += field("searched", searched ? "true" : "false");
    j += field("found", found ? "true" : "false");
    j += field("matchedChunks", found ? Number(r->MatchedChunks) : null);
    j += field("span", found ? Number(r->Span()) : null);
    j += field("start", found ? JsonString(s->StartText) : null);
    j += field("end", found ? JsonString(s->EndText) : null);
    j += field("startSeconds", found ? Number(s->StartSeconds) : null);
    j += field("endSeconds", found ? Number(s->EndSeconds) : null);
    j += field("largerSlot", searched ? Number(int(s->LargerSlot)) : null);
    j += field("lengthBytes1", s && s->StreamsCreated ? Number(s->LengthBytes1) : null);
    j += field("lengthBytes2", s && s->StreamsCreated ? Number(s->LengthBytes2) : null);
    if (r) {
        j += "  \"chunks\": {\"large\": " + Number(r->LargeChunks) + ", \"small\": " + Number(r->SmallChunks) +
             ", \"reference\": " + Number(r->ReferenceChunk) + ", \"anchorPass\": " + Number(r->AnchorPass) +
             ", \"start\": " + (r->Started ? Number(r->StartChunk) : null) +
             ", \"end\": " + (found ? Number(r->EndChunk) : null) + "},\n";
    } else {
        j += field("chunks", null);
    }
    std::string list = "[";
    for (int i = 0; i < lines.size(); ++i) list += (i ? ", " : "") + JsonString(lines[i]);
    list += "]";
    if (outcome.Robust) j += field("robust", robust::RobustJson(*outcome.Robust));
    j += field("lines", list, error.empty());
    if (!error.empty()) j += field("error", JsonString(QString::fromStdString(error)), true);
    return j + "}\n";
}

int RunCompare(int argc, char** argv)
{
    compare::TCompareInputs inputs;
    inputs.RobustSearch = true;  // as the settings window has it at start
    bool json = false;
    QStringList files;
    bool optionsEnded = false;
    for (int a = 1; a < argc; ++a) {
        const std::string_view arg = argv[a];
        // After "--" every argument is a file, even one that starts with '-'.
        if (optionsEnded) {
            files << QFile::decodeName(argv[a]);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        auto value = [&](std::string_view name) -> std::optional<std::string_view> {
            if (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=')
                return arg.substr(name.size() + 1);
            if (arg == name && a + 1 < argc) return std::string_view(argv[++a]);
            return std::nullopt;
        };
        if (arg == "-h" || arg == "--help") {
            std::printf("usage: pairsound-cli compare %s\n", kUsage);
            return 0;
        }
        if (arg == "--json") {
            json = true;
        } else if (arg == "--no-byte-compare") {
            inputs.ByteCompare = false;
        } else if (arg == "--no-robust") {
            inputs.RobustSearch = false;
        } else if (arg == "--step" || arg.substr(0, 7) == "--step=") {
            const auto text = value("--step");
            if (!text) return BadUsage("--step needs a value");
            const auto step = ParseStep(*text);
            if (!step) return BadUsage("bad --step value '" + std::string(*text) + "': a whole number of at least 1");
            inputs.Step = *step;
        } else if (arg == "--tolerance" || arg.substr(0, 12) == "--tolerance=") {
            const auto text = value("--tolerance");
            if (!text) return BadUsage("--tolerance needs a value");
            const auto tolerance = ParseTolerance(*text);
            if (!tolerance) return BadUsage("bad --tolerance value '" + std::string(*text) + "': a number such as 0.25");
            inputs.Tolerance = *tolerance;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return BadUsage("unknown option '" + std::string(arg) + "'");
        } else {
            files << QFile::decodeName(argv[a]);
        }
    }
    if (files.size() != 2) return BadUsage("two files are needed");
    inputs.FileName1 = files[0];
    inputs.FileName2 = files[1];

    BASS_Init(0, 44100, 0, nullptr, nullptr);
    TCliSink sink(json);
    compare::TComparisonOutcome outcome;
    std::string error;
    try {
        outcome = compare::RunComparison(inputs, sink);
    } catch (const std::exception& e) {
        error = e.what();
    }
    sink.EndBar();
    if (error.empty() && outcome.Spectral && !outcome.Spectral->StreamsCreated) {
        const compare::TSpectralReport& s = *outcome.Spectral;
        error = "cannot decode";
        if (!s.StreamCreated1) error += " '" + inputs.FileName1.toStdString() + "'";
        if (!s.StreamCreated1 && !s.StreamCreated2) error += " and";
        if (!s.StreamCreated2) error += " '" + inputs.FileName2.toStdString() + "'";
    }
    BASS_Free();

    if (json) std::fputs(Json(inputs, outcome, sink.Lines, error).c_str(), stdout);
    if (!error.empty()) {
        std::fprintf(stderr, "pairsound-cli compare: %s\n", error.c_str());
        return 2;
    }
    if (outcome.Identical) return 0;
    if (outcome.Robust && outcome.Robust->Found) return 0;
    return outcome.Spectral && outcome.Spectral->Occurrence.Found() ? 0 : 1;
}

[[maybe_unused]] const bool kRegistered = RegisterCliCommand({"compare", kUsage, RunCompare});

}  // namespace
