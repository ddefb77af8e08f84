// How a decode ends: at the file's true end (a file cut short before it was opened
// ends at its last whole packet), or early with the reason kept by the decoded
// audio: a read error, the file shrinking while it is read, the decode limit. And what
// the decoded-file store shares: one version of one file, and only the file named.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "audio/bass/Store.h"
#include "tests/audio/AudioTestUtil.h"
#include "tests/support/Fixtures.h"
#include "tests/support/ReadFaults.h"

using audiotest::AllSamples;
using audiotest::Handle;
using audiotest::OpenDecode;

namespace {

constexpr std::size_t kTenSeconds = 44100 * 10;
constexpr std::int64_t kWavHeaderBytes = 44;

struct TDecoded {
    bool opened = false;
    std::uint64_t frames = 0;
    std::string failure;
    bass::FailureKind kind = bass::FailureKind::None;
};

TDecoded DecodeWhole(const std::string& path)
{
    Handle h(OpenDecode(path));
    TDecoded d;
    const auto audio = bass::ChannelAudio(h);
    if (!audio) return d;
    audio->WaitComplete();
    d.opened = true;
    d.frames = audio->Frames();
    d.failure = audio->Failure();
    d.kind = audio->KindOfFailure();
    return d;
}

TEST(DecodeEnd, ReadErrorsAndAShrinkingFileAreFailuresACutFileIsNot)
{
    struct Case {
        const char* name;
        void (*arm)(const std::string& path);
        const char* failure;  // in the reason; nullptr: the decode reached the file's end
        std::uint64_t frames;  // at most, when failed; exactly, when not
        bass::FailureKind kind;
    };
    using K = bass::FailureKind;
    const Case cases[] = {
        {"read error past 400 kB", [](const std::string& p) { readfaults::FailReadsAfter(p, 400000); }, "read error",
         400000 / 4, K::Passing},
        {"cut to 800 kB while read",
         [](const std::string& p) { readfaults::TruncateWhenReadPast(p, 300000, 800000); },
         "changed while it was read", 800000 / 4, K::Passing},
        {"cut to 800 kB before opening",
         [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 800000), 0); }, nullptr,
         (800000 - kWavHeaderBytes) / 4, K::None},
        {"whole", [](const std::string&) {}, nullptr, kTenSeconds, K::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixtures::TempDir dir;
        const std::string path = dir.File("music-44100-stereo-16.wav");
        fixtures::WriteWav16(path, fixtures::Music(kTenSeconds, 4), 2);
        const readfaults::TScope faults;
        c.arm(path);
        const TDecoded d = DecodeWhole(path);
        ASSERT_TRUE(d.opened);
        if (c.failure) {
            EXPECT_NE(d.failure.find(c.failure), std::string::npos) << "reason: '" << d.failure << "'";
            EXPECT_LE(d.frames, c.frames);
        } else {
            EXPECT_EQ(d.failure, "");
            EXPECT_EQ(d.frames, c.frames);
        }
        EXPECT_EQ(d.kind, c.kind);
    }
}

TEST(DecodeEnd, TensOfMegabytesThatHoldNoAudioEndTheDecodeWithAFailure)
{
    // A second of MP3, then 100 MB of zeros (a sparse file): the parser would take all
    // of them into its buffer looking for a frame. A gigabyte of zeros alone gives no
    // stream.
    fixtures::TempDir dir;
    const std::string wav = dir.File("music.wav");
    const std::string mp3 = dir.File("music-then-zeros.mp3");
    fixtures::WriteWav16(wav, fixtures::Music(44100, 6), 2);
    fixtures::Encode(wav, mp3, {"-c:a", "libmp3lame"});
    ASSERT_EQ(::truncate(mp3.c_str(), std::filesystem::file_size(mp3) + (100 << 20)), 0);
    const TDecoded d = DecodeWhole(mp3);
    ASSERT_TRUE(d.opened);
    EXPECT_NE(d.failure.find("hold no audio"), std::string::npos) << "reason: '" << d.failure << "'";
    EXPECT_EQ(d.kind, bass::FailureKind::File);

    const std::string zeros = dir.File("zeros.mp3");
    fixtures::WriteBytes(zeros, {});
    ASSERT_EQ(::truncate(zeros.c_str(), std::int64_t(1) << 30), 0);
    EXPECT_FALSE(DecodeWhole(zeros).opened);
}

TEST(DecodeEnd, AHugeDecodeOfATinyFileEndsWholeWithinTheCache)
{
    fixtures::TempDir dir;
    // 2 kB of header claiming 1 Hz: each sample becomes 44,100 frames, 90 MB in all,
    // of which only the cache's share stays in memory.
    const std::string path = dir.File("one-hertz.wav");
    fixtures::WriteWavRaw(path, 1, 2, 1, 16, fixtures::RandomBytes(2048, 3));
    const audiotest::TCacheLimit limit(std::uint64_t(8) << 20);
    Handle h(OpenDecode(path));
    const auto audio = bass::ChannelAudio(h);
    ASSERT_TRUE(audio);
    audio->WaitComplete();
    EXPECT_EQ(audio->Failure(), "");
    EXPECT_GT(audio->Frames(), std::uint64_t(500) * 44100);
    EXPECT_LE(bass::detail::CachedBytes(), std::uint64_t(8) << 20);
}

TEST(DecodeStore, AFailedDecodeIsNotSharedTheNextOpenDecodesAnew)
{
    fixtures::TempDir dir;
    const std::string path = dir.File("music.wav");
    fixtures::WriteWav16(path, fixtures::Music(kTenSeconds, 5), 2);
    const readfaults::TScope faults;
    readfaults::FailReadsAfter(path, 400000);
    Handle held(OpenDecode(path));  // kept open: its failed store must not be shared
    const auto heldAudio = bass::ChannelAudio(held);
    ASSERT_TRUE(heldAudio);
    heldAudio->WaitComplete();
    EXPECT_NE(heldAudio->Failure(), "");
    readfaults::Clear();
    const TDecoded again = DecodeWhole(path);
    EXPECT_EQ(again.failure, "");
    EXPECT_EQ(again.frames, kTenSeconds);
}

TEST(DecodeStore, AFileRewrittenWithTheSameSizeAndSecondIsDecodedAnew)
{
    fixtures::TempDir dir;
    const std::string path = dir.File("music-44100-stereo-16.wav");
    const auto first = fixtures::Music(20000, 1);
    const auto second = fixtures::Music(20000, 2);
    fixtures::WriteWav16(path, first, 2);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    Handle a(OpenDecode(path));
    ASSERT_EQ(AllSamples(a), first);

    // Same size, same second of modification: only the nanoseconds tell them apart.
    fixtures::WriteWav16(path, second, 2);
    timespec times[2] = {before.st_atim, before.st_mtim};
    times[1].tv_nsec = (before.st_mtim.tv_nsec + 1) % 1000000000;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_ino, before.st_ino) << "rewritten in place";

    Handle b(OpenDecode(path));
    EXPECT_EQ(AllSamples(b), second);
    EXPECT_EQ(AllSamples(a), first) << "the old stream keeps its own copy";
}

TEST(DecodeStore, NamesThatReadLikeProtocolsOpenOnlyTheFileNamed)
{
    // Each name is a real file beside the files its protocol would reach; the named
    // file is a quarter second of its own, the others a second each of something else.
    fixtures::TempDir dir;
    const auto own = fixtures::Music(11025, 7);
    for (const char* other : {"a.wav", "b.wav", "x.wav"})
        fixtures::WriteWav16(dir.File(other), fixtures::Music(44100, 8), 2);
    fixtures::WriteWav16(dir.File("x-source.wav"), fixtures::Music(44100, 8), 2);
    fixtures::Encode(dir.File("x-source.wav"), dir.File("x.mp3"), {"-c:a", "libmp3lame"});
    ASSERT_EQ(::chdir(dir.Path().c_str()), 0);  // where relative protocol targets resolve
    for (const char* name : {"concat:a.wav|b.wav", "subfile,,0,100,:x.wav", "http:x.mp3", "file:x.wav"}) {
        SCOPED_TRACE(name);
        fixtures::WriteWav16(dir.File(name), own, 2);
        for (const std::string& path : {std::string(name), dir.File(name)}) {
            Handle h(OpenDecode(path));
            ASSERT_NE(h.get(), 0u) << path;
            EXPECT_EQ(AllSamples(h), own) << path;
        }
    }
    ASSERT_EQ(::chdir("/"), 0);
}

}  // namespace
