// The probe of a slot's file, without windows: what it finds, and that a version that
// did not open is remembered by device, inode, size and modification time.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/FileProbe.h"
#include "tests/support/Fixtures.h"

namespace {

std::vector<char> Bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Writes bytes over the file in place (same inode), then gives it back the
// modification time it had.
void OverwriteKeepingTime(const std::string& path, const std::vector<char>& bytes)
{
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    close(fd);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

void Release(const TProbeResult& r)
{
    if (r.PlayStream) BASS_StreamFree(r.PlayStream);
    if (r.Module) BASS_StreamFree(r.Module);
}

}  // namespace

TEST(FileProbe, FindsWhatAFileDecodesAs)
{
    fixtures::TempDir dir;
    const std::string wav = dir.File("tone.wav"), text = dir.File("notes.mp3"), empty = dir.File("empty.wav");
    fixtures::WriteWav16(wav, fixtures::Sine(4410, 440, 8000), 2);
    fixtures::WriteText(text, "not audio at all");
    fixtures::WriteBytes(empty, {});
    const struct {
        std::string Path;
        TDecodable Kind;
    } cases[] = {
        {wav, TDecodable::Stream},
        {text, TDecodable::No},
        {empty, TDecodable::No},
        {dir.File("missing.wav"), TDecodable::No},
        {dir.Path(), TDecodable::No},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Path);
        const TProbeResult r = ProbeFile(c.Path);
        EXPECT_EQ(r.Kind, c.Kind);
        EXPECT_EQ(r.PlayStream != 0, c.Kind == TDecodable::Stream);
        EXPECT_EQ(r.Module, 0u);
        Release(r);
    }
    EXPECT_EQ(RememberedProbe(text), TDecodable::No);
    EXPECT_EQ(RememberedProbe(wav), std::nullopt) << "what opened is not kept";
    EXPECT_EQ(RememberedProbe(dir.File("missing.wav")), std::nullopt);
}

// A file that failed, rewritten in place with a WAV of the same size and given back its
// modification time, is the same version: the remembered answer stands, so it was not
// probed again. A new modification time is a new version, probed anew.
TEST(FileProbe, RemembersAFailedVersionUntilTheFileChanges)
{
    fixtures::TempDir dir;
    const std::string path = dir.File("song.mp3"), wav = dir.File("real.wav");
    fixtures::WriteWav16(wav, fixtures::Sine(4410, 440, 8000), 2);
    const std::vector<char> audio = Bytes(wav);
    const std::vector<std::uint8_t> noise = fixtures::RandomBytes(audio.size(), 7);
    fixtures::WriteBytes(path, noise);
    ASSERT_EQ(ProbeFile(path).Kind, TDecodable::No);

    OverwriteKeepingTime(path, audio);
    ASSERT_EQ(Bytes(path), audio);
    TProbeResult r = ProbeFile(path);
    EXPECT_EQ(r.Kind, TDecodable::No) << "the same version is answered from memory";
    Release(r);

    const timespec later[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
    r = ProbeFile(path);
    EXPECT_EQ(r.Kind, TDecodable::Stream);
    EXPECT_NE(r.PlayStream, 0u);
    Release(r);
}

// The probe object: `finished` runs when the result is ready, the result is handed
// over once, and a result nobody took goes with the probe. Handles count up, so the
// untaken probe's stream is the one after a stream opened just before it.
TEST(FileProbe, ProbeObjectHandsItsResultOverOnce)
{
    fixtures::TempDir dir;
    const std::string wav = dir.File("tone.wav");
    fixtures::WriteWav16(wav, fixtures::Sine(4410, 440, 8000), 2);
    std::atomic<bool> finished{false};
    {
        TFileProbe probe(wav, [&] { finished = true; });
        const TProbeResult r = probe.Take();
        EXPECT_TRUE(finished);
        EXPECT_TRUE(probe.Done());
        EXPECT_EQ(r.Kind, TDecodable::Stream);
        EXPECT_EQ(probe.Take().PlayStream, 0u) << "once";
        Release(r);
    }
    const HSTREAM before = BASS_StreamCreateFile(0, wav.c_str(), 0, 0, BASS_STREAM_DECODE);
    ASSERT_NE(before, 0u);
    BASS_StreamFree(before);
    {
        TFileProbe probe(wav, [] {});
        while (!probe.Done()) std::this_thread::yield();
        EXPECT_NE(BASS_ChannelGetLength(before + 1), ~QWORD{0}) << "the probe's stream lives with it";
    }
    EXPECT_EQ(BASS_ChannelGetLength(before + 1), ~QWORD{0}) << "and goes with it";
}
