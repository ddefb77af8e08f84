// The tool and its modules. pairsound-cli itself links QtCore only, so that --version,
// --help and a usage error cost no more than starting a QtCore program; the work of a
// command is in a shared module loaded only when the command runs, each with the
// libraries its commands need:
//   audio    compare, info      (FFmpeg, FFTW, PortAudio)
//   spectral compare --no-robust (FFTW): begins on PCM WAV files read directly while
//            pairsound-cli-confirm, in a process of its own, loads the audio module,
//            whose decoding must confirm them
//   picture  waveform           (the audio layer and QtGui)
//   library  index, find, duplicates  (the audio layer, SQLite, libpq)
// A module is loaded by an absolute path fixed at build time relative to the
// executable itself (/proc/self/exe): beside it in the build tree, in the install's
// library folder when installed. No environment variable or search path is consulted,
// so nobody but whoever may write that folder decides what code the tool runs.
//
// The front of each command (cli/*Command*.cpp) declares its options and checks its
// arguments; it hands the module one job below, and the module does the work, prints
// the answer and returns the exit status.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include <QString>
#include <QStringList>

#include "compare/core/ComparisonRunner.h"

// The comparison's inputs are the core's own (a plain struct: the front includes its
// header but links nothing of it).
struct TCompareJob {
    compare::TCompareInputs Inputs;  // Step at least 1
    bool Json = false;
};

struct TAudioModule {
    const char* Version;  // the tool's version it was built with
    int (*Compare)(const TCompareJob& job);
    int (*Info)(const QString& file, bool json);
    // Whether FFmpeg decodes the files to exactly these audios (compare::DecodesToTheSame).
    bool (*DecodesToTheSame)(const QString& fileName1, const bass::DecodedAudio& audio1, const QString& fileName2,
                             const bass::DecodedAudio& audio2, const std::atomic<bool>* stop, unsigned threads);
};

struct TSpectralModule {
    const char* Version;
    // The comparison of job, which asks for no robust search. audio: the audio module,
    // loaded once by the tool (nullptr after its message); called from any thread.
    int (*Compare)(const TCompareJob& job, const TAudioModule* (*audio)());
};

struct TWaveformJob {
    QString Input;
    QString Output;  // not the input (checked)
    int Width = 0;   // pixels, checked against the limits
    int Height = 0;
};

struct TPictureModule {
    const char* Version;
    int (*Waveform)(const TWaveformJob& job);
};

// --db as given (an SQLite file or a PostgreSQL address); nothing: not given.
using TLibraryPlace = std::optional<QString>;

struct TIndexJob {
    QStringList Folders;  // at least one
    TLibraryPlace Db;     // nothing: beside the folders
    bool Prune = false;
    bool Compact = false;     // merge the whole index, not only this run's rows
    std::size_t Threads = 0;  // 0: every core
    bool Json = false;
};

// find and duplicates: without --db, the library found from the current folder.
struct TLibraryJob {
    TLibraryPlace Db;
    bool Json = false;
    bool AnySpeed = true;  // find: also copies played up to 5 % faster or slower
};

struct TLibraryModule {
    const char* Version;
    int (*Index)(const TIndexJob& job);
    int (*Find)(const QString& clip, const TLibraryJob& job);
    int (*Duplicates)(const TLibraryJob& job);
};

// The module's table, loaded once and kept for the life of the process; nullptr after
// "pairsound-cli NAME: cannot load ..." on standard error (command is the command's
// name for that message). Any thread.
const void* LoadCliModule(const char* module, const QString& command);

template <class Table>
const Table* CliModule(const char* module, const QString& command)
{
    return static_cast<const Table*>(LoadCliModule(module, command));
}

// The name every module gives its table.
#define PAIRSOUND_CLI_MODULE_SYMBOL pairsound_cli_module
// The module's definition of its table: exported, everything else of it hidden.
#define PAIRSOUND_CLI_MODULE(Table) extern "C" __attribute__((visibility("default"))) const Table PAIRSOUND_CLI_MODULE_SYMBOL
