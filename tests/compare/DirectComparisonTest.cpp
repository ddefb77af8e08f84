// WAV files read directly, without FFmpeg: which are read so, that those give FFmpeg's
// samples, and that a comparison begun on them answers exactly as the comparison on
// FFmpeg's decoding does, or not at all (a WAV FFmpeg reads otherwise).
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/Bass.h"
#include "audio/bass/PcmWav.h"
#include "compare/core/CompareConstants.h"
#include "compare/core/DecodingStreams.h"
#include "compare/core/DirectComparison.h"
#include "tests/compare/CompareTestUtil.h"

namespace {

using namespace comparetest;
using Bytes = std::vector<std::uint8_t>;

// Builds WAV files byte by byte and checks the direct reader on them, alone and inside a
// comparison. The Put helpers append little-endian numbers, from which Fmt and Riff make headers
// that are valid or wrong in one chosen way. The reader tests look at which files open, which
// frames they give and whether DecodesTo confirms them against FFmpeg. The comparison tests then
// take each answer twice, from FFmpeg's decoding and by the direct path with its fallback, and
// expect the same lines and the same error.
void Put16(Bytes& b, std::uint32_t v) { b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); }
void Put32(Bytes& b, std::uint32_t v)
{
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}
void Put64(Bytes& b, std::uint64_t v)
{
    Put32(b, std::uint32_t(v));
    Put32(b, std::uint32_t(v >> 32));
}

// A chunk whose declared size can differ from its body, which is how the cases for RF64, truncated
// and unsized data are made.
struct TChunk {
    std::string Id;
    Bytes Body;
    std::optional<std::uint32_t> Size;  // written instead of the body's own
};

// A RIFF (or RF64) WAVE file of these chunks, each padded to an even length.
Bytes Riff(const std::vector<TChunk>& chunks, const char* form = "RIFF")
{
    // The form type is part of the body, so body.size() below counts its four bytes, as the size
    // field of a RIFF header must.
    Bytes body{'W', 'A', 'V', 'E'};
    for (const TChunk& c : chunks) {
        body.insert(body.end(), c.Id.begin(), c.Id.end());
        Put32(body, c.Size.value_or(std::uint32_t(c.Body.size())));
        body.insert(body.end(), c.Body.begin(), c.Body.end());
        // The padding byte is not counted in the chunk's size. A reader has to skip it itself, or
        // it looks for the next chunk one byte too early.
        if (c.Body.size() % 2) body.push_back(0);
    }
    Bytes file(form, form + 4);
    // RF64 puts this marker in the 32-bit field and keeps the real size in its ds64 chunk.
    Put32(file, std::strcmp(form, "RF64") == 0 ? 0xFFFFFFFFu : std::uint32_t(body.size()));
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

// A fmt chunk; subformat/mask given: WAVE_FORMAT_EXTENSIBLE with them.
TChunk Fmt(int tag, int channels, int rate, int bits, const Bytes& subformat = {}, std::uint32_t mask = 3)
{
    Bytes b;
    // Bytes in one frame: 2 channels of 16 bits give 2 * 16 / 8 = 4.
    const int align = channels * bits / 8;
    Put16(b, subformat.empty() ? std::uint32_t(tag) : 0xFFFE);
    Put16(b, std::uint32_t(channels));
    Put32(b, std::uint32_t(rate));
    Put32(b, std::uint32_t(rate * align));
    Put16(b, std::uint32_t(align));
    Put16(b, std::uint32_t(bits));
    if (!subformat.empty()) {
        // The length of the extension that follows: 2 bytes of valid bits, 4 of channel mask and
        // 16 of subformat make 22.
        Put16(b, 22);
        Put16(b, std::uint32_t(bits));
        Put32(b, mask);
        b.insert(b.end(), subformat.begin(), subformat.end());
    }
    return {"fmt ", b, {}};
}

const Bytes kPcmGuid = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                        0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
// Differs from kPcmGuid in its first byte alone, so the float case can be told from PCM only by
// the subformat.
const Bytes kFloatGuid = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                          0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Copies the samples as they lie in memory, which gives a WAV's byte order only on a little-endian
// machine.
Bytes PcmBytes(const Pcm& pcm)
{
    Bytes b(pcm.size() * 2);
    std::memcpy(b.data(), pcm.data(), b.size());
    return b;
}

TChunk Data(const Pcm& pcm) { return {"data", PcmBytes(pcm), {}}; }

Bytes ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Each file that opens must also agree with FFmpeg's decoding; each other one must be refused at
// opening, so that the caller goes to FFmpeg for it.
TEST(PcmWav, ReadsOnlyTheStoresOwnFormatAndThatAsFfmpegDecodesIt)
{
    fixtures::TempDir dir;
    const Pcm music = fixtures::Music(20000, 7);
    const Pcm mono = fixtures::Music(20000, 7, 1);
    Bytes rf64ds64;
    // The 64-bit RIFF size, data size and frame count, then the length of an empty table. The data
    // chunk itself declares 0xFFFFFFFF, so its length of 40000 * 2 = 80000 bytes can be learnt
    // only here.
    Put64(rf64ds64, 0);
    Put64(rf64ds64, music.size() * 2);
    Put64(rf64ds64, music.size() / 2);
    Put32(rf64ds64, 0);
    struct TCase {
        const char* Name;
        Bytes File;
        bool Read;  // read directly
    };
    // Most refused cases differ from the plain file in one respect. The one past the file's end
    // declares 90000 bytes where 80000 follow.
    const std::vector<TCase> cases = {
        {"plain PCM", Riff({Fmt(1, 2, 44100, 16), Data(music)}), true},
        {"extensible PCM, front channels", Riff({Fmt(1, 2, 44100, 16, kPcmGuid), Data(music)}), true},
        {"extensible PCM, no channel mask", Riff({Fmt(1, 2, 44100, 16, kPcmGuid, 0), Data(music)}), true},
        {"chunks of odd length before fmt and data",
         Riff({{"junk", {1, 2, 3}, {}}, Fmt(1, 2, 44100, 16), {"LIST", {'I', 'N', 'F', 'O', 'a'}, {}}, Data(music)}),
         true},
        {"RF64", Riff({{"ds64", rf64ds64, {}}, Fmt(1, 2, 44100, 16), {"data", PcmBytes(music), 0xFFFFFFFFu}}, "RF64"),
         true},
        {"extensible, centre and LFE", Riff({Fmt(1, 2, 44100, 16, kPcmGuid, 0x28), Data(music)}), false},
        {"extensible float", Riff({Fmt(1, 2, 44100, 16, kFloatGuid), Data(music)}), false},
        {"mono", Riff({Fmt(1, 1, 44100, 16), {"data", PcmBytes(mono), {}}}), false},
        {"48 kHz", Riff({Fmt(1, 2, 48000, 16), Data(music)}), false},
        {"24-bit", Riff({Fmt(1, 2, 44100, 24), Data(music)}), false},
        {"data before fmt", Riff({Data(music), Fmt(1, 2, 44100, 16)}), false},
        {"data past the file's end", Riff({Fmt(1, 2, 44100, 16), {"data", PcmBytes(music), 90000}}), false},
        {"data of no whole frame", Riff({Fmt(1, 2, 44100, 16), {"data", {1, 2, 3, 4, 5, 6}, {}}}), false},
        {"data of no size (a stream's header)", Riff({Fmt(1, 2, 44100, 16), {"data", PcmBytes(music), 0}}), false},
        {"no data", Riff({Fmt(1, 2, 44100, 16)}), false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string path = dir.File("file.wav");
        fixtures::WriteBytes(path, c.File);
        const auto direct = bass::OpenPcmWav(path);
        ASSERT_EQ(direct != nullptr, c.Read);
        if (!direct) continue;
        ASSERT_EQ(direct->Frames(), FramesOf(music));
        // Filled with a marker and two samples longer than the music, so that a write past the
        // frames returned would show.
        Pcm read(music.size() + 2, 0x5555);
        // From the middle, over the end: as many frames as there are, the rest untouched.
        ASSERT_EQ(direct->CopyFrames(1000, FramesOf(music), read.data()), FramesOf(music) - 1000);
        EXPECT_TRUE(std::equal(music.begin() + 2000, music.end(), read.begin()));
        // 20000 - 1000 = 19000 frames were copied, which is 38000 samples; index 40000 - 2000 =
        // 38000 is the first one that must still hold the marker.
        EXPECT_EQ(read[music.size() - 2000], 0x5555);
        // Starting exactly at the end gives no frames and, as the next line checks, is not a
        // failure.
        EXPECT_EQ(direct->CopyFrames(FramesOf(music), 1, read.data()), 0u);
        EXPECT_EQ(direct->Failure(), "");
        EXPECT_TRUE(bass::DecodesTo(path, *direct, nullptr)) << "FFmpeg reads it otherwise";
    }
}

TEST(PcmWav, DecodesToTellsAnotherVersionOtherSamplesOrAStop)
{
    fixtures::TempDir dir;
    const Pcm music = fixtures::Music(30000, 3);
    const std::string a = dir.File("a.wav"), b = dir.File("b.wav"), c = dir.File("c.wav");
    fixtures::WriteBytes(a, Riff({Fmt(1, 2, 44100, 16), Data(music)}));
    Pcm other = music;
    // The left sample of frame 29000 out of 30000, changed in its lowest bit: a check that samples
    // only the beginning, or allows a tolerance, would miss it.
    other[2 * 29000] ^= 1;  // one sample, near the end
    fixtures::WriteBytes(b, Riff({Fmt(1, 2, 44100, 16), Data(other)}));
    fixtures::WriteBytes(c, Riff({Fmt(1, 2, 44100, 16), Data(music)}));
    const auto directA = bass::OpenPcmWav(a);
    const auto directB = bass::OpenPcmWav(b);
    ASSERT_TRUE(directA && directB);
    // Each file first confirms itself, so the refusals below come from the mismatch and not from a
    // file that cannot be decoded.
    EXPECT_TRUE(bass::DecodesTo(a, *directA, nullptr));
    EXPECT_TRUE(bass::DecodesTo(b, *directB, nullptr));
    // One sample apart.
    EXPECT_FALSE(bass::DecodesTo(b, *directA, nullptr));
    // The same samples in another file are another version: not what was read.
    EXPECT_FALSE(bass::DecodesTo(c, *directA, nullptr));
    // Set before the call, on a pair confirmed above: a stopped check must answer false, since it
    // has not seen all the samples.
    const std::atomic<bool> stopped{true};
    EXPECT_FALSE(bass::DecodesTo(a, *directA, &stopped));
}

// The comparison as pairsound-cli compare --no-robust makes it: begun on the files read
// directly where it can be, and taken where FFmpeg's decoding confirms it.
struct TAnswer {
    QStringList Lines;
    std::string Error;
    bool Direct = false;  // the answer is the one begun on the files read directly
};

// The reference answer. Lines written before an error are kept, so a comparison that fails part of
// the way is compared up to that point too.
TAnswer AsFfmpegDecodes(const compare::TCompareInputs& inputs)
{
    TAnswer answer;
    TRecordingSink sink;
    try {
        compare::RunComparison(inputs, sink);
    } catch (const std::exception& e) {
        answer.Error = e.what();
    }
    answer.Lines = sink.Lines;
    return answer;
}

// Falls back in two cases: the files cannot be opened directly, or the direct comparison gives no
// outcome because it was not confirmed.
TAnswer AsTheToolDoes(const compare::TCompareInputs& inputs)
{
    if (const auto files = compare::OpenDirectFiles(inputs)) {
        // A sink of its own: the lines of an unconfirmed answer are dropped with it, and the
        // fallback starts from an empty one.
        TRecordingSink sink;
        const auto outcome = compare::CompareDirectFiles(
            inputs, *files, sink, [&](const compare::TDirectFiles& f, const std::atomic<bool>* stop) {
                return compare::DecodesToTheSame(inputs.FileName1, *f.Audio1, inputs.FileName2, *f.Audio2, stop);
            });
        if (outcome) return TAnswer{sink.Lines, {}, true};
    }
    return AsFfmpegDecodes(inputs);
}

TEST(DirectComparison, AnswersAsTheComparisonOnFfmpegsDecodingOrLeavesItToThat)
{
    fixtures::TempDir dir;
    const Pcm song = fixtures::Music(44100 * 4, 21);
    // The second from 1 s to 2 s of the song, an exact copy of its samples.
    const Pcm clip = Slice(song, 44100, 44100);
    const std::string songWav = WriteWav(dir, "song.wav", song);
    const std::string clipWav = WriteWav(dir, "clip.wav", clip);
    // AC-3 in IEC 61937 bursts, in a WAV whose header says 16-bit PCM: FFmpeg's probe
    // finds the AC-3 and decodes that; read as the header says, it is other samples.
    const std::string spdif = dir.File("song.spdif");
    ASSERT_EQ(fixtures::RunFfmpeg({"-i", songWav, "-c:a", "ac3", "-f", "spdif", spdif}), 0);
    Bytes bursts = ReadAll(spdif);
    // Cut to whole frames of 4 bytes; otherwise the file could be refused for its length and the
    // case would never get as far as FFmpeg's confirmation.
    bursts.resize(bursts.size() / 4 * 4);
    const std::string ac3Wav = dir.File("ac3.wav");
    fixtures::WriteBytes(ac3Wav, Riff({Fmt(1, 2, 44100, 16), {"data", bursts, {}}}));
    Pcm burstClip(44100 * 2);
    // The copy below needs the bytes from 176400 to 352800; the bound asks for one second more, so
    // the clip does not end with the data.
    ASSERT_GE(bursts.size(), 2 * 44100 * 4 + burstClip.size() * 2);
    // The clip is taken from the raw bursts, so a search that believes the header finds it in
    // ac3.wav. FFmpeg decodes other samples there, and the answer begun directly has to be given
    // up.
    std::memcpy(burstClip.data(), bursts.data() + 44100 * 4, burstClip.size() * 2);
    const std::string burstClipWav = WriteWav(dir, "burst-clip.wav", burstClip);
    // The song with a chunk of odd length before its data.
    const std::string oddWav = dir.File("odd.wav");
    fixtures::WriteBytes(oddWav, Riff({Fmt(1, 2, 44100, 16), {"LIST", {'I', 'N', 'F', 'O', 'x'}, {}}, Data(song)}));
    // The song cut short: its header claims more than the file holds.
    const std::string cutWav = dir.File("cut.wav");
    Bytes cut = ReadAll(songWav);
    // Takes off 176400 bytes, one second of samples, and leaves the header as it was.
    cut.resize(cut.size() - 44100 * 4);
    fixtures::WriteBytes(cutWav, cut);

    struct TCase {
        const char* Name;
        std::string File1, File2;
        bool ByteCompare;
        bool Direct;
    };
    for (const TCase& c : {
             TCase{"a clip of the song", songWav, clipWav, true, true},
             TCase{"the clip as slot 0's file", clipWav, songWav, false, true},
             TCase{"a chunk of odd length before the data", oddWav, clipWav, true, true},
             TCase{"identical files", songWav, songWav, true, true},
             TCase{"AC-3 in a PCM WAV", ac3Wav, burstClipWav, true, false},
             TCase{"data past the file's end", cutWav, clipWav, true, false},
         }) {
        SCOPED_TRACE(c.Name);
        compare::TCompareInputs inputs;
        inputs.FileName1 = QString::fromStdString(c.File1);
        inputs.FileName2 = QString::fromStdString(c.File2);
        inputs.ByteCompare = c.ByteCompare;
        const TAnswer expected = AsFfmpegDecodes(inputs);
        const TAnswer answer = AsTheToolDoes(inputs);
        // Without this check a direct path that always fell back would pass, as its lines would
        // equal the expected ones trivially.
        EXPECT_EQ(answer.Direct, c.Direct);
        EXPECT_EQ(answer.Lines, expected.Lines);
        EXPECT_EQ(answer.Error, expected.Error);
    }
}

// The confirmation is replaced by one that refuses, which shows that the search's own success is
// not enough for an outcome.
TEST(DirectComparison, AnAnswerNotConfirmedIsNotTakenAndOneWithTheRobustSearchIsNotBegun)
{
    fixtures::TempDir dir;
    const Pcm song = fixtures::Music(44100 * 2, 5);
    compare::TCompareInputs inputs;
    inputs.FileName1 = QString::fromStdString(WriteWav(dir, "song.wav", song));
    inputs.FileName2 = QString::fromStdString(WriteWav(dir, "clip.wav", Slice(song, 22050, 22050)));
    const auto files = compare::OpenDirectFiles(inputs);
    ASSERT_TRUE(files);
    TRecordingSink sink;
    bool asked = false;
    const auto outcome =
        compare::CompareDirectFiles(inputs, *files, sink, [&](const compare::TDirectFiles&, const std::atomic<bool>*) {
            // Records the call, so that a missing outcome can be put down to the refusal and not
            // to a comparison that never asked.
            asked = true;
            return false;
        });
    EXPECT_TRUE(asked);
    EXPECT_FALSE(outcome);
    // The sink has already received the lines of the refused answer, so a caller must discard them
    // when no outcome comes back.
    EXPECT_TRUE(sink.Lines.contains(U(compare::text::kFound))) << "the search ran, and found the clip";
    // The same inputs opened above; only the robust search is switched on, so it alone causes the
    // refusal.
    inputs.RobustSearch = true;
    EXPECT_FALSE(compare::OpenDirectFiles(inputs));
}

}  // namespace
