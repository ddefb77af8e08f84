// What the tool writes to the terminal: its lines, its JSON, its messages.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include <unistd.h>

#include <QJsonDocument>

#include "cli/Commands.h"

QString CliToolName(const QString& command)
{
    return command.isEmpty() ? QString::fromLatin1(kCliTool) : QString::fromLatin1(kCliTool) + u' ' + command;
}

// Replaces C0 controls, DEL and C1 controls one for one, tab and newline included, so text from a
// file name can neither start a terminal escape sequence nor break the line: "a\nb" prints as
// "a?b".
QByteArray Printable(const QString& text)
{
    QString shown = text;
    for (QChar& c : shown)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F || (c.unicode() >= 0x80 && c.unicode() < 0xA0)) c = u'?';
    return shown.toUtf8();
}

void PrintLine(std::FILE* stream, const QString& line)
{
    const QByteArray bytes = Printable(line);
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stream);
    std::fputc('\n', stream);
}

void PrintFields(std::FILE* stream, const QStringList& fields)
{
    QByteArray bytes;
    for (const QString& field : fields) {
        if (!bytes.isEmpty()) bytes += '\t';
        // Each field is cleaned before joining, so a tab inside one becomes '?' and cannot pass
        // for a separator.
        bytes += Printable(field);
    }
    bytes += '\n';
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stream);
}

void PrintJson(const QJsonObject& object)
{
    const QByteArray json = QJsonDocument(object).toJson(QJsonDocument::Indented);
    QByteArray out;
    out.reserve(json.size());
    for (qsizetype i = 0; i < json.size(); ++i) {
        const auto byte = static_cast<unsigned char>(json[i]);
        // Zero after the last byte matches no pair, so the end needs no case of its own.
        const auto next = i + 1 < json.size() ? static_cast<unsigned char>(json[i + 1]) : 0;
        // U+0080 to U+009F are 0xC2 0x80 to 0xC2 0x9F in UTF-8; 0xC2 only ever leads a
        // character, so the pair is always that character.
        if (byte == 0xC2 && next >= 0x80 && next < 0xA0) {
            // 0x80 to 0x9F always gives two hex digits, which with "00" make the four that JSON
            // requires.
            out += QByteArrayLiteral("\\u00") + QByteArray::number(next, 16);
            ++i;
        } else if (byte == 0x7F) {
            out += QByteArrayLiteral("\\u007f");
        } else {
            out += char(byte);
        }
    }
    std::fwrite(out.constData(), 1, std::size_t(out.size()), stdout);
    std::fflush(stdout);
}

int Failure(const QString& name, const QString& message)
{
    // Buffered output goes first, so that the message follows it where both streams share a
    // terminal.
    std::fflush(stdout);
    PrintLine(stderr, CliToolName(name) + QStringLiteral(": ") + message);
    return 2;
}

int UsageError(const QString& name, const QString& message)
{
    Failure(name, message);
    std::fprintf(stderr, "Try '%s --help' for more information.\n", CliToolName(name).toUtf8().constData());
    return 2;
}

TStatusLine::TStatusLine() : shown_(isatty(STDERR_FILENO) == 1) {}

void TStatusLine::Show(const char* text)
{
    if (!shown_) return;
    // Return to the first column and erase to the end of the line, or a shorter text would leave
    // the tail of a longer one.
    std::fprintf(stderr, "\r\033[K%s", text);
    std::fflush(stderr);
    drawn_ = true;
}

void TStatusLine::End()
{
    if (!drawn_) return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    drawn_ = false;
}

std::string TStatusLine::Bar(std::size_t filled, std::size_t width)
{
    std::string bar(std::min(filled, width), '#');
    bar.resize(width, '.');
    return "[" + bar + "]";
}

std::string TStatusLine::Clock(double seconds)
{
    // Rounded before it is split, so the seconds never show 60: 3599.6 becomes 3600 and prints
    // 1:00:00.
    const long long whole = std::llround(std::max(seconds, 0.0));
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
    return text;
}

double TStatusLine::SecondsLeft(double done, double total, double elapsedSeconds)
{
    // Assumes a steady pace: 30 of 120 done in 10 s leaves 10 * 90 / 30 = 30 s. With nothing done
    // or the total unknown the answer is -1, which AudioFigures leaves out.
    if (done <= 0 || total < 0) return -1;
    return elapsedSeconds * std::max(total - done, 0.0) / done;
}

std::string TStatusLine::AudioFigures(double doneSeconds, double totalSeconds, double leftSeconds)
{
    std::string text = Clock(doneSeconds);
    if (totalSeconds >= 0) text += " of " + Clock(totalSeconds);
    text += " of audio";
    if (leftSeconds >= 0) text += ", " + Clock(leftSeconds) + " left";
    return text;
}

std::string TStatusLine::AudioPass(const std::string& name, double doneSeconds, double totalSeconds, double leftSeconds)
{
    constexpr std::size_t kWidth = 30;
    // An unknown or zero total draws an empty bar; 45 s of 60 s gives 0.75, or 22 of the 30 cells.
    const double share = totalSeconds > 0 ? std::clamp(doneSeconds / totalSeconds, 0.0, 1.0) : 0.0;
    return Bar(std::size_t(share * kWidth), kWidth) + " " + name + ": " + AudioFigures(doneSeconds, totalSeconds, leftSeconds);
}

double TStatusLine::LeftNow(double leftAtReport, double sinceReport)
{
    return leftAtReport < 0 ? leftAtReport : std::max(leftAtReport - sinceReport, 0.0);
}

TRedrawnStatusLine::TRedrawnStatusLine(std::function<std::string()> text) : text_(std::move(text))
{
    if (status_.Shown()) drawer_ = std::jthread([this](std::stop_token stop) { Redraw(stop); });
}

// Needs lock_ held, as Redraw holds it, because text_ reads state that other threads change.
void TRedrawnStatusLine::Draw()
{
    if (stopped_ || !status_.Shown()) return;
    const std::string text = text_();
    if (!text.empty()) status_.Show(text.c_str());
}

void TRedrawnStatusLine::Stop()
{
    // Joined before lock_ is taken: the drawer must reacquire it to leave its wait, so joining
    // under the lock would deadlock.
    if (drawer_.joinable()) {
        drawer_.request_stop();
        drawer_.join();
    }
    const std::lock_guard guard(lock_);
    // From here on Draw does nothing, so a late report cannot bring the line back.
    stopped_ = true;
    status_.End();
}

void TRedrawnStatusLine::Redraw(std::stop_token stop)
{
    constexpr auto kInterval = std::chrono::milliseconds(100);
    std::unique_lock guard(lock_);
    for (;;) {
        // The predicate is always false, so only the interval or a stop request ends the wait; the
        // lock is free meanwhile for the reporting threads.
        wake_.wait_for(guard, stop, kInterval, [] { return false; });
        if (stop.stop_requested()) return;
        Draw();
    }
}
