// The fingerprint and the candidate search on generated audio, through an SQLite index
// in a temporary folder: a clip, also one changed as copies are, votes for its file
// and its place; unrelated audio and silence do not.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include <gtest/gtest.h>

#include "library/core/Fingerprint.h"
#include "library/core/Search.h"
#include "tests/library/LibraryFixtures.h"

namespace {

using libraryfx::TPcm;
using library::kHopFrames;

std::unique_ptr<library::TStorage> IndexOf(const fixtures::TempDir& dir, const std::vector<TPcm>& recordings)
{
    auto storage = library::OpenSqliteStorage(dir.File("index.db"));
    std::vector<library::TFileEntry> entries;
    for (std::size_t i = 0; i < recordings.size(); ++i) {
        library::TFileEntry e;
        e.File.Path = "/collection/" + std::to_string(i) + ".wav";
        e.File.Size = 1;
        e.File.Frames = recordings[i].size() / 2;
        e.Landmarks = library::Fingerprint(recordings[i]);
        e.File.Landmarks = std::int64_t(e.Landmarks.size());
        entries.push_back(std::move(e));
    }
    storage->PutFiles(entries);
    return storage;
}

TEST(Fingerprint, IsTheSameInPiecesOfAnySizeAndNothingForSilence)
{
    const TPcm music = libraryfx::Recording(12, 1);
    const auto whole = library::Fingerprint(music);
    library::TFingerprinter pieces;
    for (std::size_t at = 0, step = 1; at < music.size(); at += 2 * step, step = step * 3 + 1)
        pieces.Push(std::span<const std::int16_t>(music).subspan(at, std::min(2 * step, music.size() - at)));
    EXPECT_EQ(pieces.Finish(), whole);
    EXPECT_TRUE(std::is_sorted(whole.begin(), whole.end(), [](const auto& a, const auto& b) { return a.Time < b.Time; }));
    const double perSecond = double(whole.size()) / 12;
    std::printf("landmarks per second of music: %.1f\n", perSecond);
    EXPECT_GT(perSecond, 10);

    EXPECT_TRUE(library::Fingerprint(fixtures::Silence(44100 * 5)).empty());
    EXPECT_TRUE(library::Fingerprint(TPcm{}).empty());
}

// The landmarks an index holds must stay what the code that wrote it made, or an old
// index stops answering: digests of the landmarks of generated audio (music, music
// fading below the power floor, loud noise clipping, lengths around the filter's and
// the transform's), as the fingerprint first made them, whole and pushed in pieces.
TEST(Fingerprint, LandmarksAreThoseAnExistingIndexHolds)
{
    auto fading = libraryfx::Recording(30, 31);
    for (std::size_t i = 0; i < fading.size(); ++i)
        fading[i] = std::int16_t(double(fading[i]) * std::pow(1e-4, double(i) / double(fading.size())));
    const struct {
        const char* Name;
        TPcm Audio;
        std::size_t Count;
        std::uint64_t Digest;
    } cases[] = {
        {"music 61.7 s", libraryfx::Recording(61.7, 30), 2108, 17306729968116586274ull},
        {"music fading", fading, 674, 17186216864878867375ull},
        {"loud noise", fixtures::Noise(44100 * 7 + 77, 60000.0, 32), 516, 12211043802178247121ull},
        {"63 frames", libraryfx::Recording(63.0 / 44100, 33), 0, 14695981039346656037ull},
        {"4,100 frames", libraryfx::Recording(4100.0 / 44100, 34), 0, 14695981039346656037ull},
        {"1 s + 1 frame", libraryfx::Recording(1 + 1.0 / 44100, 35), 14, 12060620594748807006ull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto whole = library::Fingerprint(c.Audio);
        std::uint64_t digest = 14695981039346656037ull;  // FNV-1a over (hash, time)
        for (const library::TLandmark& l : whole)
            for (std::uint32_t v : {l.Hash, l.Time})
                for (int b = 0; b < 4; ++b) digest = (digest ^ ((v >> (8 * b)) & 0xff)) * 1099511628211ull;
        std::printf("%-14s %zu landmarks, digest %llu\n", c.Name, whole.size(), (unsigned long long)digest);
        EXPECT_EQ(whole.size(), c.Count);
        EXPECT_EQ(digest, c.Digest);
        library::TFingerprinter pieces;
        for (std::size_t at = 0, step = 4097; at < c.Audio.size(); at += 2 * step, step = step % 70001 * 5 + 3)
            pieces.Push(std::span<const std::int16_t>(c.Audio).subspan(at, std::min(2 * step, c.Audio.size() - at)));
        EXPECT_EQ(pieces.Finish(), whole);
    }
}

// A clip of file 1 (after the change) is proposed in file 1, at its place within a hop,
// before anything in the unrelated files.
TEST(Fingerprint, ChangedClipVotesForItsFileAndPlace)
{
    robustfx::InitAudioLayer();
    fixtures::TempDir dir;
    const std::vector<TPcm> files = {libraryfx::Recording(40, 11), libraryfx::Recording(60, 12),
                                     libraryfx::Recording(40, 13)};
    auto storage = IndexOf(dir, files);
    const std::size_t clipStart = 17 * 44100 + 333, clipFrames = 8 * 44100;
    const TPcm clip = robustfx::Slice(files[1], clipStart, clipFrames);
    for (const robustfx::TVariant& v : robustfx::Variants()) {
        SCOPED_TRACE(v.Name);
        const TPcm changed = robustfx::Through(dir, clip, v, "clip");
        const auto candidates =
            library::Candidates(*storage, library::Fingerprint(changed), 5, std::int64_t(clipFrames / kHopFrames));
        ASSERT_FALSE(candidates.empty());
        const library::TCandidate& best = candidates.front();
        EXPECT_EQ(best.FileId, 2);  // ids count from 1
        EXPECT_NEAR(double(best.OffsetHops), double(clipStart) / kHopFrames, 2);
        const int others = candidates.size() > 1 ? candidates[1].Votes : 0;
        std::printf("%-12s votes %4d, next %3d\n", v.Name.c_str(), best.Votes, others);
        EXPECT_GT(best.Votes, 4 * std::max(others, library::kMinVotes));
    }
}

TEST(Fingerprint, UnrelatedAudioGathersNoCandidate)
{
    fixtures::TempDir dir;
    auto storage = IndexOf(dir, {libraryfx::Recording(60, 21), libraryfx::Recording(60, 22)});
    for (std::uint32_t seed : {23u, 24u, 25u}) {
        const auto candidates =
            library::Candidates(*storage, library::Fingerprint(libraryfx::Recording(10, seed)), 5, 430);
        EXPECT_TRUE(candidates.empty()) << "seed " << seed << ": " << candidates.front().Votes << " votes";
    }
}

}  // namespace
