// The subcommands of pairsound-cli. Each lives in a file of its own and registers
// itself with one RegisterCliCommand; main.cpp parses the command line (options,
// --help, --version, errors) and dispatches.
//
// Exit statuses, for every command: 0 success, 1 a negative answer, 2 bad usage or a
// file that cannot be read, decoded or written.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include <QByteArray>
#include <QCommandLineParser>
#include <QJsonObject>
#include <QString>
#include <QStringList>

struct TCliCommand {
    const char* Name;     // e.g. "compare"
    const char* Summary;  // one line in the tool's --help
    // The command's exit statuses as its --help lists them, one per line.
    const char* ExitStatuses;
    // Declares the command's description, options and positional arguments on a
    // fresh parser; --help is added by the caller. Needs no module: --help and a usage
    // error cost no more than starting the tool.
    void (*Define)(QCommandLineParser& parser);
    // Runs on the parsed command line (options known, no --help). Returns the exit status.
    int (*Run)(const QCommandLineParser& parser);
};

bool RegisterCliCommand(const TCliCommand& command);

constexpr char kCliTool[] = "pairsound-cli";
// "pairsound-cli" and, when given, the command's name after it.
QString CliToolName(const QString& command);

// The command line as the parser takes it: every argument, argv[0] included. The one
// place where argument bytes become text.
QStringList CliArguments(int argc, char** argv);

// Outside text (file names, tag texts, library messages) as it may reach a terminal:
// control characters, an escape sequence's above all, shown as '?'. UTF-8.
QByteArray Printable(const QString& text);
// One line on standard output or standard error, through Printable.
void PrintLine(std::FILE* stream, const QString& line);
// One line of fields, each through Printable (a tab within one too), between tabs.
void PrintFields(std::FILE* stream, const QStringList& fields);

// One JSON object on standard output: QJsonDocument's indented form, with DEL and the
// C1 control characters escaped too (QJsonDocument escapes only those below 0x20), so
// no control character of a file name reaches a terminal raw.
void PrintJson(const QJsonObject& object);

// "pairsound-cli NAME: message" and a pointer to the command's --help on standard
// error; returns 2. name may be empty for the tool itself.
int UsageError(const QString& name, const QString& message);
// "pairsound-cli NAME: message" on standard error; returns 2.
int Failure(const QString& name, const QString& message);

// A progress line on standard error, drawn only when it is a terminal: each Show
// replaces the line, End erases it (also on destruction).
class TStatusLine {
public:
    TStatusLine();
    ~TStatusLine() { End(); }
    TStatusLine(const TStatusLine&) = delete;
    TStatusLine& operator=(const TStatusLine&) = delete;

    bool Shown() const { return shown_; }
    void Show(const char* text);
    void End();
    // "[####......]": filled of width characters.
    static std::string Bar(std::size_t filled, std::size_t width);
    // "1:02:03": seconds, rounded to whole ones, as hours, minutes and seconds.
    static std::string Clock(double seconds);
    // Seconds left of work of which done of total took elapsedSeconds, at the same
    // rate; negative while nothing is done or the total is unknown (negative).
    static double SecondsLeft(double done, double total, double elapsedSeconds);
    // "0:41:07 of 1:00:00 of audio, 0:00:02 left" (seconds of audio done, of the total
    // when known, and the time left when known: negative values are unknown).
    static std::string AudioFigures(double doneSeconds, double totalSeconds, double leftSeconds);
    // "[####......] name: 0:41:07 of 1:00:00 of audio, 0:00:02 left": a pass over
    // totalSeconds of audio (positive), doneSeconds of it done (leftSeconds negative:
    // unknown).
    static std::string AudioPass(const std::string& name, double doneSeconds, double totalSeconds, double leftSeconds);
    // The time left a report made sinceReport seconds ago gave: counted down since, never
    // below 0; negative when it was unknown.
    static double LeftNow(double leftAtReport, double sinceReport);

private:
    const bool shown_;
    bool drawn_ = false;
};

// A status line for work that reports seldom or never while it runs: a thread of its
// own redraws it every 100 ms from text(), so the figures that depend on the time
// (time so far, time left) move on. text is called under the line's lock, which also
// guards whatever it reads: the caller changes that under Lock().
// Threads: any thread.
class TRedrawnStatusLine {
public:
    explicit TRedrawnStatusLine(std::function<std::string()> text);
    ~TRedrawnStatusLine() { Stop(); }
    TRedrawnStatusLine(const TRedrawnStatusLine&) = delete;
    TRedrawnStatusLine& operator=(const TRedrawnStatusLine&) = delete;

    bool Shown() const { return status_.Shown(); }
    std::unique_lock<std::mutex> Lock() { return std::unique_lock(lock_); }
    // Under Lock(): draws text() now (nothing for an empty text), or erases the line
    // until the next redraw (a line of the answer goes out meanwhile).
    void Draw();
    void Erase() { status_.End(); }
    // Ends the redrawing and erases the line, for good.
    void Stop();

private:
    void Redraw(std::stop_token stop);

    const std::function<std::string()> text_;
    std::mutex lock_;
    std::condition_variable_any wake_;
    TStatusLine status_;
    bool stopped_ = false;
    std::jthread drawer_;  // last: stopped before the rest goes
};

// An option's value that must be a whole number in [min, max], for error messages
// and parsing alike; false when the text is not one.
bool ParseWholeNumber(const QString& text, long long min, long long max, long long& value);
