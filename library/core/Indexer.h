// Indexing folders into the library: the files found below them (audio by extension),
// each decoded through the audio layer and fingerprinted, in parallel over files on
// every core, written in one transaction per batch of files.
//
// Incremental: a file whose size and modification time are those in the index is
// skipped (also one that could not be decoded last time); a changed file is indexed
// again. With Prune, files of the index that are gone from the disk are dropped.
// Files that cannot be decoded are reported with their reason; they never stop the
// run. Only a reason that is the file's own (not audio, a broken stream) is written, so
// the file is skipped until it changes; a passing one (out of memory, no thread, the
// file being written or unreadable just now) is not, and the file is tried again. A run that is killed loses at most its open batch; the next run
// continues where it ended.
//
// The audio layer must be initialised (BASS_Init). Threads: IndexFolders blocks its
// caller; progress is called on the caller's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "library/core/Storage.h"

namespace library {

struct TIndexOptions {
    std::vector<std::string> Folders;
    bool Prune = false;
    std::size_t Threads = 0;        // 0: every core
    // Files per transaction at most. Larger batches make fewer, fuller rows of postings
    // (a row per hash bucket and batch): the index is smaller and written faster.
    std::size_t BatchFiles = 64;
    // After a run that wrote anything, the rows its batches made are merged with the
    // index's (size-tiered, see Postings.h). CompactAll merges every bucket into one
    // row, also when the run wrote nothing: the smallest index and fastest lookups,
    // at the cost of rewriting it.
    bool CompactAll = false;
};

struct TIndexProgress {
    std::size_t FilesDone = 0;      // of the files to index in this run
    std::size_t FilesTotal = 0;
    double AudioSecondsDone = 0;    // decoded length of the files done
    std::int64_t BytesDone = 0;     // on disk, of the files done: the measure of time left
    std::int64_t BytesTotal = 0;
    double ElapsedSeconds = 0;
    // Seconds left, extrapolated from the bytes done so far; negative while unknown.
    double SecondsLeft() const;
};

struct TIndexFailure {
    std::string Path;
    std::string Reason;
};

struct TIndexReport {
    std::size_t Found = 0;       // audio files below the folders
    std::size_t Indexed = 0;     // written by this run
    std::size_t Unchanged = 0;   // skipped: same size and modification time
    std::size_t Removed = 0;     // pruned
    std::size_t RowsMerged = 0;  // rows of postings the compaction merged away
    double AudioSeconds = 0;     // of the files indexed
    std::vector<TIndexFailure> Failures;  // this run's, by path
    bool Stopped = false;        // stop was set before the end
};

// The library of folders given no database: pairsound.db in the one folder, or in the
// nearest folder that holds all of them; nothing when that is the root.
std::optional<std::string> DatabaseBeside(const std::vector<std::string>& folders);

// Whether a file name has the extension of an audio format the audio layer decodes.
bool IsAudioFileName(const std::string& name);

// Throws TStorageError when the storage fails, std::invalid_argument for a folder that
// does not exist.
TIndexReport IndexFolders(TStorage& storage, const TIndexOptions& options,
                          const std::function<void(const TIndexProgress&)>& progress = {},
                          const std::atomic<bool>* stop = nullptr);

}  // namespace library
