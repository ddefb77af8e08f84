// Hostile and broken files: each gives a 0 handle or a short stream, at once, and
// never opens a file other than the one named.
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "tests/audio/AudioTestUtil.h"
#include "tests/support/Fixtures.h"

using audiotest::AllSamples;
using audiotest::Handle;
using audiotest::OpenDecode;
using namespace std::chrono_literals;

namespace {

using fixtures::RandomBytes;

// Opens the file both ways (decoding and playable) and reads it through to its end
// with level readings and FFT requests. Returns the decoding stream's frame count, or
// -1 when neither opener gives a handle.
std::int64_t OpenAndReadThrough(const std::string& path)
{
    Handle decode(OpenDecode(path));
    Handle play(BASS_StreamCreateFile(0, path.c_str(), 0, 0, 0));
    Handle music(BASS_MusicLoad(0, path.c_str(), 0, 0, BASS_STREAM_DECODE, 0));
    EXPECT_EQ(decode.get() == 0, play.get() == 0) << "both kinds of stream open, or neither";
    for (DWORD h : {decode.get(), music.get()}) {
        if (!h) continue;
        while (BASS_ChannelGetLevel(h) != 0xFFFFFFFFu) {
        }
        float frame[513];
        BASS_ChannelSetPosition(h, 0);
        while (BASS_ChannelGetData(h, frame, BASS_DATA_FFT1024) == 2048u) {
        }
        EXPECT_EQ(BASS_ChannelIsActive(h), BASS_ACTIVE_STOPPED);
    }
    if (!decode) return -1;
    return std::int64_t(BASS_ChannelGetLength(decode) / 4);
}

// Whose the failure is when a decoding stream of the file does not open (None when
// it opens).
bass::FailureKind OpenFailure(const std::string& path)
{
    Handle decode(OpenDecode(path));
    return bass::LastOpenFailure();
}

// Runs f on its own thread; false when it has not returned within the limit. The
// limit only guards against a hang, it measures nothing.
bool FinishesWithin(std::function<void()> f, std::chrono::seconds limit, std::function<void()> unblock = {})
{
    auto done = std::async(std::launch::async, std::move(f));
    if (done.wait_for(limit) == std::future_status::ready) return true;
    if (unblock) unblock();
    done.wait();
    return false;
}

struct BadFile {
    const char* name;
    std::function<void(const fixtures::TempDir&, const std::string& path)> make;
    std::int64_t maxFrames;  // -1: no handle at all
};

void PrintTo(const BadFile& c, std::ostream* os) { *os << c.name; }

class BadFiles : public ::testing::TestWithParam<BadFile> {};

TEST_P(BadFiles, GiveNoHandleOrAShortStream)
{
    const BadFile& c = GetParam();
    fixtures::TempDir dir;
    const std::string path = dir.File(c.name);
    c.make(dir, path);
    std::int64_t frames = 0;
    ASSERT_TRUE(FinishesWithin([&] { frames = OpenAndReadThrough(path); }, 60s)) << "hangs";
    if (c.maxFrames < 0) {
        EXPECT_EQ(frames, -1) << "a handle for " << c.name;
        EXPECT_EQ(OpenFailure(path), bass::FailureKind::File) << "the file's own";
    } else {
        EXPECT_LE(frames, c.maxFrames);
    }
}

void WriteRealWav(const std::string& path) { fixtures::WriteWav16(path, fixtures::Music(44100, 3), 2); }

const BadFile kBadFiles[] = {
    {"text.wav", [](auto&, auto& p) { fixtures::WriteText(p, std::string(5000, 'x') + "\nnot audio at all\n"); }, -1},
    {"empty.wav", [](auto&, auto& p) { fixtures::WriteBytes(p, {}); }, -1},
    {"empty.mp3", [](auto&, auto& p) { fixtures::WriteBytes(p, {}); }, -1},
    {"hundred.mp3", [](auto&, auto& p) { fixtures::WriteBytes(p, RandomBytes(100, 1)); }, -1},
    {"hundred.wav", [](auto&, auto& p) { fixtures::WriteBytes(p, RandomBytes(100, 2)); }, -1},
    // Random bytes may hold chance frame headers; a short stream of noise is all right.
    {"random.mp3", [](auto&, auto& p) { fixtures::WriteBytes(p, RandomBytes(200000, 3)); }, 44100 * 60},
    {"random.wav", [](auto&, auto& p) { fixtures::WriteBytes(p, RandomBytes(200000, 4)); }, 44100 * 60},
    {"header-only.wav", [](auto&, auto& p) { fixtures::WriteWavRaw(p, 1, 2, 44100, 16, {}, 1 << 30); }, -1},
    {"no-channels.wav", [](auto&, auto& p) { fixtures::WriteWavRaw(p, 1, 0, 44100, 16, RandomBytes(4000, 5)); }, -1},
    {"no-rate.wav", [](auto&, auto& p) { fixtures::WriteWavRaw(p, 1, 2, 0, 16, RandomBytes(4000, 6)); }, -1},
    {"odd-bits.wav", [](auto&, auto& p) { fixtures::WriteWavRaw(p, 1, 2, 44100, 13, RandomBytes(4000, 7)); }, 44100},
    {"truncated.mp3",
     [](auto& dir, auto& p) {
         const std::string wav = dir.File("source.wav");
         const std::string whole = dir.File("whole.mp3");
         fixtures::WriteWav16(wav, fixtures::Music(44100 * 4, 8), 2);
         fixtures::Encode(wav, whole, {"-c:a", "libmp3lame", "-b:a", "128k"});
         std::vector<std::uint8_t> bytes(std::filesystem::file_size(whole));
         FILE* f = std::fopen(whole.c_str(), "rb");
         ASSERT_EQ(std::fread(bytes.data(), 1, bytes.size(), f), bytes.size());
         std::fclose(f);
         bytes.resize(bytes.size() / 3 + 7);  // cut mid-frame
         fixtures::WriteBytes(p, bytes);
     },
     44100 * 2},
    // Lists that FFmpeg opens, with only the "file" protocol allowed, as the files they
    // name (the ffmpeg program proves it for each fixture): relative names, segments
    // whose content matches their extension.
    {"hls-playlist.mp3",
     [](auto& dir, auto& p) {
         WriteRealWav(dir.File("real.wav"));
         fixtures::Encode(dir.File("real.wav"), dir.File("segment.mp3"), {"-c:a", "libmp3lame"});
         fixtures::WriteText(p, "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:1.0,\nsegment.mp3\n#EXT-X-ENDLIST\n");
         ASSERT_EQ(fixtures::RunFfmpeg({"-protocol_whitelist", "file", "-i", p, "-f", "null", "-"}), 0);
     },
     -1},
    {"concat-list.mp3",
     [](auto& dir, auto& p) {
         WriteRealWav(dir.File("real.wav"));
         fixtures::WriteText(p, "ffconcat version 1.0\nfile 'real.wav'\nfile 'real.wav'\n");
         ASSERT_EQ(fixtures::RunFfmpeg({"-protocol_whitelist", "file", "-i", p, "-f", "null", "-"}), 0);
     },
     -1},
};

INSTANTIATE_TEST_SUITE_P(Files, BadFiles, ::testing::ValuesIn(kBadFiles), [](const auto& info) {
    std::string name = info.param.name;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
});

// A header may declare any sample rate. Up to the highest a real file has (FFmpeg
// decodes DSD at up to 5.6 MHz), the audio comes out at its duration; beyond it the
// file is refused at once, not after building a resampler of hundreds of megabytes.
TEST(DeclaredRate, DecodesUpToTheHighestRealRateRefusesWhatLiesBeyond)
{
    struct Row {
        int rate;  // Hz, as the header declares it
        bool decodes;
    };
    const Row rows[] = {{768000, true},     {5644800, true},   {6144000, true},
                        {6144001, false},   {20000000, false}, {134217728, false}};
    constexpr std::int64_t kInputFrames = 65536;
    fixtures::TempDir dir;
    for (const Row& row : rows) {
        std::vector<std::uint8_t> data;
        for (std::int64_t n = 0; n < kInputFrames * 2; ++n) {
            const float v = 0.25f * float(std::sin(double(n / 2) * 0.01));
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(&v);
            data.insert(data.end(), bytes, bytes + sizeof v);
        }
        const std::string path = dir.File("float-" + std::to_string(row.rate) + "-stereo-32.wav");
        fixtures::WriteWavRaw(path, 3, 2, row.rate, 32, data);
        std::int64_t frames = 0;
        ASSERT_TRUE(FinishesWithin([&] { frames = OpenAndReadThrough(path); }, 60s)) << "hangs at " << row.rate;
        if (row.decodes) {
            EXPECT_NEAR(double(frames), double(kInputFrames) * 44100.0 / row.rate, 2.0) << row.rate << " Hz";
        } else {
            EXPECT_EQ(frames, -1) << "a handle for a file declaring " << row.rate << " Hz";
            EXPECT_EQ(OpenFailure(path), bass::FailureKind::File);
        }
    }
}

TEST(BadPaths, MissingDirectoryAndUnreadableGiveNoHandle)
{
    fixtures::TempDir dir;
    const std::string missing = dir.File("missing.wav");
    EXPECT_EQ(OpenAndReadThrough(missing), -1);
    // Not there now (it may be there on the next try): the moment's.
    EXPECT_EQ(OpenFailure(missing), bass::FailureKind::Passing);
    EXPECT_EQ(OpenAndReadThrough(dir.Path()), -1);
    const std::string folderNamedWav = dir.File("folder.wav");
    ASSERT_EQ(mkdir(folderNamedWav.c_str(), 0700), 0);
    EXPECT_EQ(OpenAndReadThrough(folderNamedWav), -1);
    EXPECT_EQ(OpenFailure(folderNamedWav), bass::FailureKind::File);
    EXPECT_EQ(OpenAndReadThrough(""), -1);
    EXPECT_EQ(BASS_StreamCreateFile(0, nullptr, 0, 0, 0), 0u);
    const std::string locked = dir.File("locked.wav");
    WriteRealWav(locked);
    EXPECT_EQ(OpenFailure(locked), bass::FailureKind::None) << "opens while it may be read";
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    const fixtures::TAsNobody user;  // root reads anything
    EXPECT_EQ(OpenAndReadThrough(locked), -1);
    EXPECT_EQ(OpenFailure(locked), bass::FailureKind::Passing);
}

TEST(BadPaths, ANamedPipeGivesNoHandleWithoutWaitingForAWriter)
{
    fixtures::TempDir dir;
    const std::string fifo = dir.File("pipe.wav");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::int64_t frames = 0;
    // Should the open wait for a writer, opening the write side releases it.
    const bool finished = FinishesWithin([&] { frames = OpenAndReadThrough(fifo); }, 30s, [&] {
        const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) close(fd);
    });
    EXPECT_TRUE(finished) << "waited for a writer";
    EXPECT_EQ(frames, -1);
}

TEST(BadPaths, OnlyWholeLocalFiles)
{
    fixtures::TempDir dir;
    const std::string path = dir.File("real.wav");
    WriteRealWav(path);
    EXPECT_EQ(BASS_StreamCreateFile(1, path.c_str(), 0, 0, 0), 0u) << "memory images";
    EXPECT_EQ(BASS_StreamCreateFile(0, path.c_str(), 44, 0, 0), 0u) << "an offset";
    EXPECT_EQ(BASS_StreamCreateFile(0, path.c_str(), 0, 1000, 0), 0u) << "a part";
    Handle h(BASS_StreamCreateFile(0, path.c_str(), 0, 0, 0));
    EXPECT_NE(h.get(), 0u) << "the whole file opens";
    // A path that reads like a URL or another protocol is a file name, nothing else.
    for (const char* url : {"concat:real.wav|real.wav", "subfile,,start,0,end,0,,:real.wav", "http://127.0.0.1:9/a.wav"})
        EXPECT_EQ(BASS_StreamCreateFile(0, url, 0, 0, BASS_STREAM_DECODE), 0u) << url;
}

TEST(TruncatedWav, HeaderClaimingMoreGivesWhatTheFileHolds)
{
    fixtures::TempDir dir;
    const auto pcm = fixtures::Music(1000, 9);
    auto bytes = audiotest::LittleEndian16(pcm);
    bytes.push_back(0x55);  // half a sample more: not a frame
    const std::string path = dir.File("truncated-44100-stereo-16.wav");
    fixtures::WriteWavRaw(path, 1, 2, 44100, 16, bytes, 44100 * 4);
    Handle h(OpenDecode(path));
    ASSERT_NE(h.get(), 0u);
    EXPECT_EQ(AllSamples(h), pcm);
    EXPECT_EQ(BASS_ChannelGetLength(h), 4000u);
}

}  // namespace
