// The work of pairsound-cli index, find and duplicates: the library opened (an SQLite
// file or a PostgreSQL database), the work done with the audio layer started, and the
// answer as text or one JSON object.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <QJsonArray>
#include <QJsonObject>

#include "audio/Bass.h"
#include "audio/path/LocalPath.h"
#include "cli/Commands.h"
#include "cli/modules/Work.h"
#include "compare/robust/RobustSearch.h"
#include "library/core/DecodeFile.h"
#include "library/core/Indexer.h"
#include "library/core/Search.h"

namespace cliwork {
namespace {

namespace fs = std::filesystem;

constexpr char kDatabaseName[] = "pairsound.db";

// Paths are bytes to the system and to the library, text only for the user.
std::string Local(const QString& path) { return localpath::ToBytes(path).toStdString(); }
// The way back from Local: the bytes of a path turned into text. Paths go through this one and
// messages through Text, which expects UTF-8; a path's bytes need not be that.
QString Path(const std::string& bytes) { return localpath::FromBytes(QByteArray::fromStdString(bytes)); }
QString Text(const std::string& utf8) { return QString::fromStdString(utf8); }

// The library of find and duplicates without --db: pairsound.db in the current folder
// or the nearest folder above it that has one.
std::optional<std::string> FindDatabase()
{
    // The error_code overloads are used because this runs outside the try block of WithLibrary,
    // where a filesystem exception would not be turned into a message.
    std::error_code ec;
    const fs::path here = fs::current_path(ec);
    if (ec) return std::nullopt;
    // From /music/rock/live the folders tried are that one, /music/rock, /music and /. The root is
    // its own parent, which is what ends the loop after it has been tried too.
    for (fs::path at = here;; at = at.parent_path()) {
        std::error_code missing;
        // A folder that cannot be examined counts as one without a library, and the search goes on
        // above it. A directory of this name is passed over as well.
        if (fs::is_regular_file(at / kDatabaseName, missing)) return (at / kDatabaseName).string();
        if (at.empty() || at == at.parent_path()) return std::nullopt;
    }
}

// The index's progress across the run: files, the audio done and the time left. The
// indexer reports as each file is done; between reports (a long file) the time left
// counts down, and before the first the time so far counts up.
class TIndexStatus {
public:
    // The progress, its time and the flag change together under the line's lock, because a redraw
    // between reports calls Text, which reads all three. The guard is still held during Draw.
    void Report(const library::TIndexProgress& p)
    {
        const auto guard = line_.Lock();
        last_ = p;
        reported_ = TClock::now();
        any_ = true;
        line_.Draw();
    }

private:
    using TClock = std::chrono::steady_clock;

    // Under the line's lock.
    std::string Text() const
    {
        constexpr int kWidth = 30;
        const library::TIndexProgress& p = last_;
        // Before the first report this counts from the construction of the object, since reported_
        // starts at that moment; afterwards it is the age of the last report.
        const double since = std::chrono::duration<double>(TClock::now() - reported_).count();
        // Before the first report the folders are still being read.
        if (!any_) return "looking for audio files: " + TStatusLine::Clock(since) + " so far";
        // With no bytes to do the share is 1, a full bar, which also avoids dividing by zero.
        // Otherwise 50 of 200 bytes give 0.25, and 0.25 * 30 = 7.5 is rounded to 8 of the bar's 30
        // places.
        const double share = p.BytesTotal > 0 ? double(p.BytesDone) / double(p.BytesTotal) : 1.0;
        const double left = TStatusLine::LeftNow(p.SecondsLeft(), since);
        char files[64];
        // Two 64-bit counts of at most 20 digits each and the 10 other characters make 50, so the
        // 64 bytes hold any line with its terminator.
        std::snprintf(files, sizeof files, " %zu/%zu files, ", p.FilesDone, p.FilesTotal);
        std::string text =
            TStatusLine::Bar(std::size_t(std::lround(share * kWidth)), kWidth) + files + TStatusLine::AudioFigures(p.AudioSecondsDone, -1, left);
        // A negative left means that there is no estimate yet, so the time spent is shown instead.
        // The reported figure is aged by since: 40 s elapsed in a report made 3 s ago shows as 43
        // s.
        if (left < 0) text += ", " + TStatusLine::Clock(p.ElapsedSeconds + since) + " so far";
        return text;
    }

    library::TIndexProgress last_;
    TClock::time_point reported_ = TClock::now();
    bool any_ = false;
    TRedrawnStatusLine line_{[this] { return Text(); }};  // last: stopped before the rest goes
};

// Opens the library and runs work on it with the audio layer started; the error's text,
// empty when it went well. *opened: where the library is, for the report.
std::string WithLibrary(const std::string& where, std::string* opened,
                        const std::function<std::string(library::TStorage&)>& work)
{
    // The audio layer is started before the storage opens and freed after it is gone: storage
    // lives inside the try block, so it is destroyed before BASS_Free both on a normal end and on
    // an exception. Whatever a caller needs afterwards, work has to copy out into the caller's own
    // variables.
    BASS_Init(0, 44100, 0, nullptr, nullptr);
    std::string error;
    try {
        auto storage = library::OpenStorage(where);
        *opened = storage->Where();
        // A failure can come back in two ways, as the text that work returns or as an exception,
        // and both end in the same string. work therefore has to return an empty string when it
        // succeeds.
        error = work(*storage);
    } catch (const std::exception& e) {
        error = e.what();
    }
    BASS_Free();
    return error;
}

// --db, or the library found from the current folder; nullopt after the error message.
std::optional<std::string> LibraryOf(const TLibraryJob& job, const QString& name)
{
    if (job.Db) {
        // A question is never asked of a library made for it, empty, by mistake.
        const std::string where = Local(*job.Db);
        std::error_code ec;
        // A PostgreSQL URI names no file that could be looked for, so it passes unchecked, and a
        // database that cannot be opened shows up later as the error from WithLibrary. Any other
        // value has to be an existing regular file.
        if (library::IsPostgresUri(where) || fs::is_regular_file(where, ec)) return where;
        Failure(name, QStringLiteral("no library at '%1'").arg(*job.Db));
        return std::nullopt;
    }
    if (auto found = FindDatabase()) return found;
    Failure(name, QStringLiteral("no library here: no %1 in this folder or above it (index a folder first, or give --db)")
                      .arg(QLatin1String(kDatabaseName)));
    return std::nullopt;
}

// A copy's change, the fields after its line's others; none for a copy at the same
// speed, whose line stays as it always was.
QStringList ChangeFields(const library::TCopyChange& c)
{
    // A value that changes nothing (1 for speed and tempo, 0 for pitch and pieces) leaves no
    // field. Speed 1.05 with the rest neutral gives just "speed 1.050"; a copy with all four
    // neutral gives an empty list, which the callers can append without a check.
    QStringList fields;
    if (c.Speed != 1) fields << QStringLiteral("speed %1").arg(c.Speed, 0, 'f', 3);
    if (c.Tempo != 1) fields << QStringLiteral("tempo %1").arg(c.Tempo, 0, 'f', 3);
    // The number's own formatting writes only a minus sign, so the plus is added by hand: 35
    // becomes "pitch +35 cents" and -20 becomes "pitch -20 cents".
    if (c.PitchCents != 0)
        fields << QStringLiteral("pitch %1%2 cents").arg(c.PitchCents > 0 ? "+" : "").arg(c.PitchCents, 0, 'f', 0);
    if (c.Pieces != 0) fields << QStringLiteral("%1 pieces").arg(c.Pieces);
    return fields;
}

// "0:09.007 - 0:17.007"
QString Span(std::uint64_t startFrame, std::uint64_t endFrame)
{
    return Text(robust::RobustTimeText(startFrame)) + QStringLiteral(" - ") + Text(robust::RobustTimeText(endFrame));
}

QString SimilarityField(double similarity) { return QStringLiteral("similarity %1").arg(similarity, 0, 'f', 3); }

// The change's fields of a JSON object, unchanged ones included.
QJsonObject WithChange(QJsonObject object, const library::TCopyChange& c)
{
    // The object was taken by value, so the caller's braces can build it in place and get it back
    // extended. insert replaces a key that is already there, so callers must not use these four
    // names for fields of their own.
    object.insert("speed", c.Speed);
    object.insert("tempo", c.Tempo);
    object.insert("pitch_cents", c.PitchCents);
    object.insert("pieces", qint64(c.Pieces));
    return object;
}

}  // namespace

// Checks the folders, settles where the library is, runs the indexer inside WithLibrary and prints
// its report. Options and location are settled before anything is opened, so bad arguments end the
// command with no library touched.
int Index(const TIndexJob& job)
{
    const QString name = QStringLiteral("index");
    const QStringList& folders = job.Folders;
    library::TIndexOptions options;
    options.Prune = job.Prune;
    options.CompactAll = job.Compact;
    options.Threads = job.Threads;
    for (const QString& f : folders) {
        std::error_code ec;
        // One bad folder stops the whole command, even when others in the list are fine.
        if (!fs::is_directory(Local(f), ec)) return Failure(name, QStringLiteral("not a folder: '%1'").arg(f));
        options.Folders.push_back(Local(f));
    }
    std::string where;
    // Unlike LibraryOf, this does not require the library to exist, since the first indexing has
    // none yet. Without --db the place is worked out from options.Folders, which the loop above
    // must have filled by now.
    if (job.Db) {
        where = Local(*job.Db);
    } else if (const auto beside = library::DatabaseBeside(options.Folders)) {
        where = *beside;
    } else {
        return UsageError(name, QStringLiteral("the folders share no folder but the root: give --db"));
    }

    library::TIndexReport report;
    std::string opened;
    // The status line lives only inside this function object, so it is gone before the report is
    // printed below. The report is assigned to a variable outside, because the storage is closed
    // by the time it is read.
    const std::string error = WithLibrary(where, &opened, [&](library::TStorage& storage) {
        TIndexStatus status;
        report = library::IndexFolders(storage, options, [&](const library::TIndexProgress& p) { status.Report(p); });
        return std::string();
    });
    if (!error.empty()) return Failure(name, Text(error));

    // Files that could not be decoded are listed in the report but do not change the exit code:
    // both forms of the output end with 0. Only an error of the run as a whole is a failure.
    if (job.Json) {
        QJsonArray failures;
        for (const auto& f : report.Failures)
            failures.append(QJsonObject{{"file", Path(f.Path)}, {"reason", Text(f.Reason)}});
        PrintJson({{"database", Path(opened)},
                   {"found", qint64(report.Found)},
                   {"indexed", qint64(report.Indexed)},
                   {"unchanged", qint64(report.Unchanged)},
                   {"removed", qint64(report.Removed)},
                   {"rows_merged", qint64(report.RowsMerged)},
                   {"audio_seconds", report.AudioSeconds},
                   {"failures", failures}});
        return 0;
    }
    PrintLine(stdout, QStringLiteral("library: %1").arg(Path(opened)));
    // Seconds are turned into hours here: 5400 s of audio prints as "1.50 h".
    PrintLine(stdout, QStringLiteral("indexed %1 files (%2 h of audio), %3 unchanged, %4 removed, %5 could not be decoded")
                          .arg(report.Indexed)
                          .arg(report.AudioSeconds / 3600, 0, 'f', 2)
                          .arg(report.Unchanged)
                          .arg(report.Removed)
                          .arg(report.Failures.size()));
    for (const auto& f : report.Failures)
        PrintLine(stdout, QStringLiteral("  cannot decode %1: %2").arg(Path(f.Path), Text(f.Reason)));
    return 0;
}

// Returns 0 when the clip was found, 1 when the search ran and found nothing, and 2 when there is
// no library to ask; other errors return what Failure gives. A script can thus tell "not found"
// from "could not look".
int Find(const QString& clipName, const TLibraryJob& job)
{
    const QString name = QStringLiteral("find");
    const auto where = LibraryOf(job, name);
    if (!where) return 2;

    library::TFindResult result;
    std::string opened;
    // The clip is decoded in here and not before, because DecodeWhole needs the audio layer that
    // WithLibrary starts.
    const std::string error = WithLibrary(*where, &opened, [&](library::TStorage& storage) {
        std::string why;
        const std::vector<std::int16_t> clip = library::DecodeWhole(Local(clipName), &why);
        // A clip with no samples is an error, not an empty result: searching with it would report
        // "not found" for a file that was never heard. The name is put in as UTF-8, which is what
        // Text expects when the message is printed, while the decoder gets the path's bytes from
        // Local.
        if (clip.empty()) return "cannot decode '" + clipName.toStdString() + "': " + why;
        result = library::FindClip(storage, clip, library::AudioFromDisk(), job.AnySpeed);
        return std::string();
    });
    if (!error.empty()) return Failure(name, Text(error));

    const bool found = !result.Found.empty();
    if (job.Json) {
        QJsonArray list;
        // The frames are the exact position and the seconds are derived from them. The conversion
        // to double comes before the division, so fractions of a second are kept.
        for (const library::TFound& f : result.Found)
            list.append(WithChange({{"file", Path(f.File.Path)},
                                    {"start_frame", qint64(f.StartFrame)},
                                    {"end_frame", qint64(f.EndFrame)},
                                    {"start_seconds", double(f.StartFrame) / library::kSampleRate},
                                    {"end_seconds", double(f.EndFrame) / library::kSampleRate},
                                    {"similarity", f.Similarity},
                                    {"same_recording", f.SameRecording},
                                    {"votes", f.Votes}},
                                   f.Change));
        PrintJson({{"verdict", found ? "found" : "not_found"},
                   {"clip", clipName},
                   {"clip_frames", qint64(result.ClipFrames)},
                   {"database", Path(opened)},
                   {"candidates", qint64(result.Candidates.size())},
                   {"found", list}});
        // The text form ends with the same expression, so the exit code does not depend on the
        // output format.
        return found ? 0 : 1;
    }
    if (!found) PrintLine(stdout, QStringLiteral("Not found in the library."));
    for (const library::TFound& f : result.Found) {
        QStringList fields = {Path(f.File.Path), Span(f.StartFrame, f.EndFrame), SimilarityField(f.Similarity)};
        if (f.SameRecording) fields << QStringLiteral("same recording");
        PrintFields(stdout, fields + ChangeFields(f.Change));
    }
    return found ? 0 : 1;
}

// Follows the same steps and exit codes as Find, but asks the library about its own files. The
// answer has two parts: groups of files that hold the same recording, and files contained in a
// longer one.
int Duplicates(const TLibraryJob& job)
{
    const QString name = QStringLiteral("duplicates");
    const auto where = LibraryOf(job, name);
    if (!where) return 2;

    library::TDuplicatesResult result;
    std::string opened;
    const std::string error = WithLibrary(*where, &opened, [&](library::TStorage& storage) {
        result = library::FindDuplicates(storage);
        return std::string();
    });
    if (!error.empty()) return Failure(name, Text(error));

    // Either kind of result counts: a library with no groups but one contained file still gives
    // "found" and exit code 0.
    const bool found = !result.Groups.empty() || !result.Contained.empty();
    if (job.Json) {
        QJsonArray groups, contained;
        for (const library::TDuplicateGroup& g : result.Groups) {
            QJsonArray files;
            for (const library::TFileRecord& f : g.Files) files.append(Path(f.Path));
            QJsonArray changed;
            // Each entry names both the changed copy and the member it was compared with, since a
            // change means nothing without its reference. The plain list of files above still
            // holds every member of the group.
            for (const library::TChangedMember& m : g.Changed)
                changed.append(WithChange({{"file", Path(m.Copy.Path)}, {"of", Path(m.Of.Path)}}, m.Change));
            groups.append(QJsonObject{{"files", files}, {"similarity", g.Similarity}, {"changed", changed}});
        }
        for (const library::TContainment& c : result.Contained)
            contained.append(WithChange({{"part", Path(c.Part.Path)},
                                         {"whole", Path(c.Whole.Path)},
                                         {"start_frame", qint64(c.StartFrame)},
                                         {"end_frame", qint64(c.EndFrame)},
                                         {"start_seconds", double(c.StartFrame) / library::kSampleRate},
                                         {"end_seconds", double(c.EndFrame) / library::kSampleRate},
                                         {"similarity", c.Similarity}},
                                        c.Change));
        PrintJson({{"verdict", found ? "found" : "not_found"},
                   {"database", Path(opened)},
                   {"groups", groups},
                   {"contained", contained},
                   {"pairs_proposed", qint64(result.PairsProposed)},
                   {"pairs_checked", qint64(result.PairsChecked)}});
        return found ? 0 : 1;
    }
    if (!found) PrintLine(stdout, QStringLiteral("No duplicates in the library."));
    for (const library::TDuplicateGroup& g : result.Groups) {
        PrintLine(stdout, QStringLiteral("Same recording, %1 files (similarity %2):").arg(g.Files.size()).arg(g.Similarity, 0, 'f', 3));
        for (const library::TFileRecord& f : g.Files) {
            // A member changed against another says so, and against which.
            QStringList fields = {QStringLiteral("  ") + Path(f.Path)};
            // Members are matched by the record's Id, not by path. The first matching entry is the
            // one shown, while the JSON form lists them all.
            const auto changed = std::find_if(g.Changed.begin(), g.Changed.end(),
                                              [&](const library::TChangedMember& m) { return m.Copy.Id == f.Id; });
            // The change's fields and the reference go in as one run, so a sped-up copy reads as
            // its path, "speed 1.050" and "of" with the other file's path. A member without an
            // entry is printed as its path alone.
            if (changed != g.Changed.end())
                fields << ChangeFields(changed->Change) << QStringLiteral("of ") + Path(changed->Of.Path);
            PrintFields(stdout, fields);
        }
    }
    // The heading is printed only when something follows it; the loop below then needs no check of
    // its own.
    if (!result.Contained.empty()) PrintLine(stdout, QStringLiteral("Contained in another file:"));
    for (const library::TContainment& c : result.Contained)
        PrintFields(stdout, QStringList{QStringLiteral("  ") + Path(c.Part.Path), QStringLiteral("in ") + Path(c.Whole.Path),
                                        Span(c.StartFrame, c.EndFrame), SimilarityField(c.Similarity)} +
                                ChangeFields(c.Change));
    return found ? 0 : 1;
}

}  // namespace cliwork
