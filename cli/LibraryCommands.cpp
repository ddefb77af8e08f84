// pairsound-cli index DIR…, find CLIP and duplicates: the library without the windows.
// The library is an SQLite file (pairsound.db beside the collection, or --db PATH) or
// a PostgreSQL database (--db postgresql://…). Text on standard output like compare's,
// or with --json one JSON object; exit status 0 found (index: done), 1 nothing found,
// 2 bad usage or an error.
#include <cstddef>

#include <QCommandLineParser>

#include "cli/Commands.h"
#include "cli/Modules.h"

namespace {

// Has no default value, because the place used without it differs by command: index takes the
// folder that holds the indexed ones, find and duplicates look from the current folder upwards.
const QCommandLineOption kDb(QStringList{"db"},
                             "The library: an SQLite file, or postgresql://HOST/DATABASE?user=NAME (the password from "
                             "~/.pgpass, PGPASSFILE or PGPASSWORD, never here). Default: pairsound.db beside the "
                             "collection.",
                             "PATH|URI");
const QCommandLineOption kJson(QStringList{"json"}, "Print one JSON object (the README lists its fields) instead of the lines.");
const QCommandLineOption kPrune(QStringList{"prune"}, "Drop the files of the library that are gone from the disk.");
const QCommandLineOption kCompact(QStringList{"compact"},
                                  "Merge every part of the index into one row per bucket after the run, also when "
                                  "nothing was indexed: the smallest library and quickest lookups, at the cost of "
                                  "rewriting it. Default: only what this run wrote is merged.");
// A restriction, so RunFind passes it on inverted: the wider search is what happens without it.
const QCommandLineOption kSameSpeed(QStringList{"same-speed"},
                                    "Look only for copies at the clip's own speed (a quicker lookup). Default: copies "
                                    "played up to 5 % faster or slower are found too.");
// No default value here either: RunIndex asks isSet first, since an absent option's empty text
// would fail the number check.
const QCommandLineOption kThreads(QStringList{"threads"}, "Index on at most N cores. Default: every core.", "N");

// An empty result means that no --db was given and leaves the choice of the library to the module.
// The value is wrapped in TLibraryPlace so that both branches of the conditional have one type,
// nullopt converting to it.
TLibraryPlace Place(const QCommandLineParser& parser)
{
    return parser.isSet(kDb) ? TLibraryPlace(parser.value(kDb)) : std::nullopt;
}

// Must declare each option that RunIndex reads: the parser treats an option that was not added as
// unknown, so one missing here could never be set.
void DefineIndex(QCommandLineParser& parser)
{
    parser.setApplicationDescription(QStringLiteral(
        "Adds the audio files below the folders to the library: each decoded and fingerprinted,\n"
        "on every core. A file with the same size and modification time as in the library is\n"
        "skipped, a changed one indexed again; files that cannot be decoded are listed with the\n"
        "reason. Without --db the library is pairsound.db in the folder (of several folders, in\n"
        "the nearest folder that holds them all)."));
    parser.addOption(kDb);
    parser.addOption(kPrune);
    parser.addOption(kCompact);
    parser.addOption(kThreads);
    parser.addOption(kJson);
    // The last text only shapes the usage line; that at least one folder is there is checked in
    // RunIndex.
    parser.addPositionalArgument("DIR", "Folders to index, with everything below them.", "DIR...");
}

// Fills the job from the command line and hands it to the library module, whose result becomes the
// exit status. The folder and thread checks come before CliModule, so a usage error asks for no
// module.
int RunIndex(const QCommandLineParser& parser)
{
    const QString name = QStringLiteral("index");
    TIndexJob job;
    job.Folders = parser.positionalArguments();
    if (job.Folders.isEmpty()) return UsageError(name, QStringLiteral("a folder to index is needed"));
    job.Prune = parser.isSet(kPrune);
    job.Compact = parser.isSet(kCompact);
    // Without --threads the job keeps the Threads value that TIndexJob starts with.
    if (parser.isSet(kThreads)) {
        long long n = 0;
        // The range keeps the cast to size_t below free of negative numbers: 1 and 4096 are taken,
        // 0, -1 and 5000 refused. n is written only when the check passes.
        if (!ParseWholeNumber(parser.value(kThreads), 1, 4096, n))
            return UsageError(name, QStringLiteral("bad --threads value '%1': a whole number from 1 to 4096")
                                        .arg(parser.value(kThreads)));
        job.Threads = std::size_t(n);
    }
    job.Db = Place(parser);
    job.Json = parser.isSet(kJson);
    const auto* module = CliModule<TLibraryModule>("library", name);
    return module ? module->Index(job) : 2;
}

// Leaves out --prune, --compact and --threads, so find reports those as unknown options instead of
// ignoring them.
void DefineFind(QCommandLineParser& parser)
{
    parser.setApplicationDescription(QStringLiteral(
        "Lists every file of the library that contains CLIP, with start, end and similarity,\n"
        "best first, and the speed, tempo or pitch of a copy found changed; each place found by\n"
        "the index is checked by the robust search on the two decoded files first. Without --db:\n"
        "pairsound.db in this folder or the nearest above it."));
    parser.addOption(kDb);
    parser.addOption(kSameSpeed);
    parser.addOption(kJson);
    parser.addPositionalArgument("CLIP", "The recording to look for.");
}

int RunFind(const QCommandLineParser& parser)
{
    const QString name = QStringLiteral("find");
    // The count must be exact: two clips get the same message as none, and no clip is dropped
    // unnoticed.
    if (parser.positionalArguments().size() != 1) return UsageError(name, QStringLiteral("one clip is needed"));
    const auto* module = CliModule<TLibraryModule>("library", name);
    // The braces fill the request by position: place, JSON, then whether changed speeds are
    // searched too. The last two are both bools, so swapping them would still compile. Without
    // --same-speed the third is true, with it false.
    return module ? module->Find(parser.positionalArguments()[0],
                                 {Place(parser), parser.isSet(kJson), !parser.isSet(kSameSpeed)})
                  : 2;
}

void DefineDuplicates(QCommandLineParser& parser)
{
    parser.setApplicationDescription(QStringLiteral(
        "Lists the groups of files of the library that hold the same recording, and every file\n"
        "contained in another, with where; each pair the index proposes is checked by the robust\n"
        "search on the two decoded files first. Without --db: pairsound.db in this folder or the\n"
        "nearest above it."));
    parser.addOption(kDb);
    parser.addOption(kJson);
}

int RunDuplicates(const QCommandLineParser& parser)
{
    const QString name = QStringLiteral("duplicates");
    // The search covers the library as a whole, so a folder or file named by mistake is refused
    // instead of being silently ignored.
    if (!parser.positionalArguments().isEmpty())
        return UsageError(name, QStringLiteral("no arguments are taken but the options"));
    const auto* module = CliModule<TLibraryModule>("library", name);
    return module ? module->Duplicates({Place(parser), parser.isSet(kJson)}) : 2;
}

// Shared by find and duplicates. The array has static storage, so the pointer each TCliCommand
// takes to it stays valid for the whole run.
constexpr char kSearchStatuses[] =
    "  0  found\n"
    "  1  nothing found\n"
    "  2  bad usage, no library, a library that cannot be opened, or a clip that cannot be decoded";

// Within this file the three commands register from top to bottom, index first; the language does
// not fix their order against commands registered in other files. The status list has no 1, since
// indexing has no negative answer to give.
[[maybe_unused]] const bool kIndex = RegisterCliCommand({
    "index",
    "Add the audio files below folders to the library (incremental).",
    "  0  the folders were indexed (files that cannot be decoded are listed, not an error)\n"
    "  2  bad usage, a folder that does not exist, or a library that cannot be opened or written",
    DefineIndex,
    RunIndex,
});
[[maybe_unused]] const bool kFind = RegisterCliCommand({
    "find",
    "List the files of the library that contain a clip, and where.",
    kSearchStatuses,
    DefineFind,
    RunFind,
});
[[maybe_unused]] const bool kDuplicates = RegisterCliCommand({
    "duplicates",
    "List the library's groups of one recording and the files contained in others.",
    kSearchStatuses,
    DefineDuplicates,
    RunDuplicates,
});

}  // namespace
