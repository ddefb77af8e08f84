// The comparison does not depend on how much decoded audio stays in memory: both
// searches give the same lines with the cache bounded down to a few blocks per file
// (their audio then read again from the files as they search), and a file that cannot
// be read again during a search is an error naming it, never an answer.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/Bass.h"
#include "audio/bass/Pcm.h"
#include "audio/bass/Store.h"
#include "compare/core/ComparisonRunner.h"
#include "tests/audio/AudioTestUtil.h"
#include "tests/compare/CompareTestUtil.h"
#include "tests/support/Fixtures.h"
#include "tests/support/ReadFaults.h"

namespace {

constexpr std::uint64_t kBlockBytes = bass::detail::Store::kBlockFrames * 4;

using audiotest::TCacheLimit;
using namespace std::chrono_literals;

QStringList Lines(const compare::TCompareInputs& inputs)
{
    comparetest::TRecordingSink sink;
    compare::RunComparison(inputs, sink);
    return sink.Lines;
}

TEST(BoundedCache, BothSearchesAnswerTheSameWhateverTheCacheHolds)
{
    // 80 s of music (55 blocks) with a 10-second clip of it from 31 s, as WAV and MP3.
    fixtures::TempDir dir;
    const auto song = fixtures::Music(44100 * 80, 21);
    const std::vector<std::int16_t> clip(song.begin() + 2 * 44100 * 31, song.begin() + 2 * 44100 * 41);
    const std::string wav = comparetest::WriteWav(dir, "song.wav", song);
    const std::string mp3 = dir.File("song.mp3");
    fixtures::Encode(wav, mp3, {"-c:a", "libmp3lame", "-b:a", "192k"});
    const std::string clipWav = comparetest::WriteWav(dir, "clip.wav", clip);
    for (const std::string& large : {wav, mp3}) {
        for (const bool robust : {false, true}) {
            SCOPED_TRACE(large + (robust ? ", robust search on" : ""));
            compare::TCompareInputs inputs;
            inputs.FileName1 = QString::fromStdString(large);
            inputs.FileName2 = QString::fromStdString(clipWav);
            inputs.ByteCompare = false;
            inputs.RobustSearch = robust;
            QStringList whole;
            {
                const TCacheLimit limit(std::uint64_t(1) << 30);
                whole = Lines(inputs);
            }
            // The spectral search finds the clip in the WAV, the robust one in both.
            const bool spectralFinds =
                whole.contains(QStringLiteral("Найдено предполагаемое вхождение меньшего файла в больший."));
            const bool robustFinds = robust && !whole.contains(QStringLiteral("Вхождение не обнаружено."));
            ASSERT_TRUE(large == wav ? spectralFinds : (robustFinds || !robust)) << whole.join('\n').toStdString();
            for (const std::uint64_t blocks : {8, 3}) {
                SCOPED_TRACE(std::to_string(blocks) + " blocks per file");
                const TCacheLimit limit(blocks * kBlockBytes);
                EXPECT_EQ(Lines(inputs), whole);
                EXPECT_LE(bass::detail::CachedBytes(), 2 * blocks * kBlockBytes);
            }
        }
    }
}

TEST(BoundedCache, AFileThatCannotBeReadAgainDuringTheSearchIsAnErrorNamingIt)
{
    fixtures::TempDir dir;
    const std::string song = comparetest::WriteWav(dir, "song.wav", fixtures::Music(44100 * 20, 3));
    const std::string other = comparetest::WriteWav(dir, "other.wav", fixtures::Music(44100 * 3, 4));
    const TCacheLimit limit(3 * kBlockBytes);
    for (const bool robust : {false, true}) {
        SCOPED_TRACE(robust ? "robust search on" : "spectral search");
        // Decoded whole, its beginning let go; then the disk fails.
        const HSTREAM held = BASS_StreamCreateFile(0, song.c_str(), 0, 0, BASS_STREAM_DECODE);
        ASSERT_NE(held, 0u);
        bass::ChannelAudio(held)->WaitComplete();
        const readfaults::TScope faults;
        readfaults::FailReadsAfter(song, 0);
        compare::TCompareInputs inputs;
        inputs.FileName1 = QString::fromStdString(song);
        inputs.FileName2 = QString::fromStdString(other);
        inputs.ByteCompare = false;
        inputs.RobustSearch = robust;
        comparetest::TRecordingSink sink;
        std::string error;
        try {
            compare::RunComparison(inputs, sink);
        } catch (const std::exception& e) {
            error = e.what();
        }
        BASS_StreamFree(held);
        EXPECT_NE(error.find(song), std::string::npos) << "error: '" << error << "'";
        EXPECT_NE(error.find("cannot read it again"), std::string::npos) << "error: '" << error << "'";
        EXPECT_FALSE(sink.Lines.contains(QStringLiteral("Совпадение не обнаружено."))) << "no answer after an error";
    }
}

// A comparison cancelled while it waits for a decode that is held up (here a disk
// that stops answering part way through the larger file, an MP3 whose length is
// known only once decoded) ends at once with "Сравнение прервано.", not when the
// decode does; the program's own stream on the file decodes on.
class TDecodingSink : public comparetest::TRecordingSink {
public:
    std::atomic<bool> decoding{false};
    void Decoding(HSTREAM, HSTREAM) override { decoding = true; }
};

TEST(BoundedCache, ACancelEndsTheWaitForADecodeThatIsHeldUp)
{
    fixtures::TempDir dir;
    const std::string wav = comparetest::WriteWav(dir, "song.wav", fixtures::Music(44100 * 30, 5));
    const std::string mp3 = dir.File("song.mp3");
    fixtures::Encode(wav, mp3, {"-c:a", "libmp3lame", "-b:a", "128k"});
    const std::string clip = comparetest::WriteWav(dir, "clip.wav", fixtures::Music(44100 * 3, 6));
    const auto size = std::int64_t(std::filesystem::file_size(mp3));
    for (const bool robust : {false, true}) {
        SCOPED_TRACE(robust ? "robust search on" : "spectral search");
        const readfaults::TScope faults;
        readfaults::HoldReads(mp3, size * 2 / 5, size * 7 / 10);
        // As a slot holds its file: the decode outlives the comparison's streams.
        const HSTREAM slot = BASS_StreamCreateFile(0, mp3.c_str(), 0, 0, BASS_STREAM_DECODE);
        ASSERT_NE(slot, 0u);
        ASSERT_TRUE(audiotest::Eventually([] { return readfaults::HoldingARead(); }));
        std::atomic<bool> stop{false};
        compare::TCompareInputs inputs;
        inputs.FileName1 = QString::fromStdString(mp3);
        inputs.FileName2 = QString::fromStdString(clip);
        inputs.ByteCompare = false;
        inputs.RobustSearch = robust;
        inputs.Stop = &stop;
        TDecodingSink sink;
        auto run = std::async(std::launch::async, [&] { return compare::RunComparison(inputs, sink); });
        ASSERT_TRUE(audiotest::Eventually([&] { return sink.decoding.load(); }));
        stop = true;
        const bool ended = run.wait_for(30s) == std::future_status::ready;  // guards against a hang only
        EXPECT_TRUE(readfaults::HoldingARead()) << "the decode was not held up all along";
        readfaults::Clear();
        ASSERT_TRUE(ended) << "the cancelled comparison waited for the decode";
        EXPECT_TRUE(run.get().Cancelled);
        ASSERT_FALSE(sink.Lines.isEmpty());
        EXPECT_EQ(sink.Lines.back(), QStringLiteral("Сравнение прервано."));
        // The slot's decode goes on to the end, whole.
        const auto audio = bass::ChannelAudio(slot);
        audio->WaitComplete();
        EXPECT_EQ(audio->Failure(), "");
        BASS_StreamFree(slot);
    }
}

}  // namespace
