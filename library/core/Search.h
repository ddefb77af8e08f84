// The library's questions: where a clip occurs in the collection, and which files hold
// the same recording or a piece of another. The index proposes candidates (hash hits
// grouped by file and time offset, each with its vote count); every answer is then
// checked by the robust search on the decoded audio before it is reported, so a place
// is exact to the sample where the audio allows and a look-alike is never reported.
//
// Positions are in sample frames at 44,100 Hz unless the name says hops or seconds.
// The audio layer must be initialised (BASS_Init) before a check decodes a file.
// Threads: any thread, one storage object per thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "library/core/Storage.h"

namespace library {

// A place the index proposes: the query's start falls at OffsetHops of the file.
struct TCandidate {
    std::int64_t FileId = 0;
    std::int64_t OffsetHops = 0;
    int Votes = 0;     // landmarks that agree on this offset (within one hop)
    double Speed = 1;  // the query plays this many times faster than the file's audio
};

// Candidates best first, at most `limit`, each with at least kMinVotes votes (twice as
// many at another speed); never
// two of one file within `separationHops` of each other. With anySpeed the query is
// also tried at each of SpeedFactors(), all in one lookup of the index.
std::vector<TCandidate> Candidates(TStorage& storage, std::span<const TLandmark> query, std::size_t limit,
                                   std::int64_t separationHops, bool anySpeed = true);

constexpr int kMinVotes = 6;

// How a copy differs from the audio it was found in, as the robust search's check
// tells it; all unchanged for a copy at the same speed.
struct TCopyChange {
    double Speed = 1;        // the copy plays this many times faster (pitch and tempo together)
    double Tempo = 1;        // its tempo this many times faster, its pitch kept
    double PitchCents = 0;   // its pitch shifted (+100: a semitone up), its tempo kept
    std::size_t Pieces = 0;  // an edited copy's pieces of the audio; 0: one unbroken piece
    bool Unchanged() const { return Speed == 1 && Tempo == 1 && PitchCents == 0 && Pieces == 0; }
};

struct TFound {
    TFileRecord File;
    std::uint64_t StartFrame = 0;  // where the clip begins in the file
    std::uint64_t EndFrame = 0;    // exclusive
    double Similarity = 0;         // the robust search's, 0 to 1
    int Votes = 0;
    bool SameRecording = false;    // the file is the clip, whole
    TCopyChange Change;            // the clip against the file's audio
};

struct TFindResult {
    std::uint64_t ClipFrames = 0;
    std::size_t Landmarks = 0;
    std::vector<TCandidate> Candidates;  // what the index proposed, before the checks
    std::vector<TFound> Found;           // checked, best first
};

// A stretch of a candidate's file for the check, frames sample frames from firstFrame
// on (fewer where the file ends): empty when it cannot be decoded.
using TAudioSource =
    std::function<std::vector<std::int16_t>(const TFileRecord& file, std::uint64_t firstFrame, std::uint64_t frames)>;
// The stretch read from the disk through the audio layer.
TAudioSource AudioFromDisk();

// clip: interleaved stereo int16 at 44,100 Hz. Without a source (an empty function)
// only the candidates are given and Found stays empty; a benchmark passes generated
// audio. anySpeed: also copies played up to 5 % faster or slower (see Candidates).
TFindResult FindClip(TStorage& storage, std::span<const std::int16_t> clip, const TAudioSource& source = AudioFromDisk(),
                     bool anySpeed = true);

// A member of a group that holds the recording changed: Copy against Of, the checked
// pair that joined them (Copy the shorter, or the second file of two of one length).
struct TChangedMember {
    TFileRecord Copy;
    TFileRecord Of;
    TCopyChange Change;
};

struct TDuplicateGroup {
    std::vector<TFileRecord> Files;  // by path
    double Similarity = 1;           // the lowest of the checked pairs that joined it
    std::vector<TChangedMember> Changed;  // by Copy's path; none where every pair matched unchanged
};

struct TContainment {
    TFileRecord Part;   // the shorter file
    TFileRecord Whole;  // the file it occurs in
    std::uint64_t StartFrame = 0;  // in Whole
    std::uint64_t EndFrame = 0;
    double Similarity = 0;
    TCopyChange Change;  // Part against its place in Whole
};

struct TDuplicatesResult {
    std::vector<TDuplicateGroup> Groups;      // largest first
    std::vector<TContainment> Contained;      // by Whole's path, then start
    std::size_t PairsProposed = 0;            // by the index
    std::size_t PairsChecked = 0;             // by the robust search
};

// progress(done, total) before each pair is checked. stop, when set by another thread,
// ends the checks early: what was checked so far is returned.
TDuplicatesResult FindDuplicates(TStorage& storage,
                                 const std::function<void(std::size_t, std::size_t)>& progress = {},
                                 const std::atomic<bool>* stop = nullptr);

}  // namespace library
