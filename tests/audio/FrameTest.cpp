// The frame function, the FFT request and level readings, on signals with known answers.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include <fftw3.h>
#include <gtest/gtest.h>

#include "audio/bass/Frame.h"
#include "tests/audio/AudioTestUtil.h"
#include "tests/support/Fixtures.h"

using audiotest::Handle;
using audiotest::OpenDecode;

namespace {

// Exactly 30 cycles fit in a 1024-sample block at 44100 Hz (about 1292 Hz), so the sine lands on
// bin 30 and the Hann window spreads it no further than bins 29 and 31.
constexpr double kBin30Hz = 30.0 * 44100 / 1024;
// Magnitudes are never negative, so this value left in a buffer proves the element was not
// written. A float holds it exactly, which lets the checks use plain equality.
constexpr float kSentinel = -12345.0f;

TEST(FrameFunction, ConstantSignalFillsBinZeroAndItsHannNeighbour)
{
    // A constant 1 under the periodic Hann window: X_0 = 512, X_1 = -256, the rest 0.
    std::vector<float> mono(bass::kFftSize, 1.0f);
    // One element longer than the result, so that a write past the last bin shows up as a lost
    // sentinel.
    float out[bass::kFftBins + 1];
    std::fill(std::begin(out), std::end(out), kSentinel);
    bass::FftFrame frame;
    frame.Compute(mono.data(), out);
    // Magnitudes are scaled by 2 / 1024: 512 becomes 1.0 and 256 becomes 0.5. Bin 0 gets the same
    // factor as the others.
    EXPECT_NEAR(out[0], 1.0f, 1e-6);
    EXPECT_NEAR(out[1], 0.5f, 1e-6);
    for (int k = 2; k < bass::kFftBins; ++k) ASSERT_LT(out[k], 1e-5f) << "bin " << k;
    EXPECT_EQ(out[bass::kFftBins], kSentinel);
}

TEST(FrameFunction, AgreesWithTheDefinitionComputedInDoublePrecision)
{
    // X_k = sum m[n] w[n] e^(-2 pi i k n / 1024), w the periodic Hann window, read as
    // |X_k| * 2 / 1024: on noise every bin must agree to single precision's accuracy.
    const auto pcm = fixtures::Noise(bass::kFftSize, 20000, 77);
    std::vector<float> mono(bass::kFftSize);
    bass::MixToMono(pcm.data(), bass::kFftSize, mono.data());
    float got[bass::kFftBins];
    bass::FftFrame().Compute(mono.data(), got);
    for (int k = 0; k < bass::kFftBins; ++k) {
        double re = 0, im = 0;
        for (int n = 0; n < bass::kFftSize; ++n) {
            const double w = 0.5 - 0.5 * std::cos(2 * M_PI * n / bass::kFftSize);
            const double angle = -2 * M_PI * double(k) * n / bass::kFftSize;
            // The sum is taken term by term in double, so its rounding error is negligible beside
            // that of the single-precision result under test.
            re += mono[n] * w * std::cos(angle);
            im += mono[n] * w * std::sin(angle);
        }
        const double expected = std::hypot(re, im) * 2 / bass::kFftSize;
        // The relative part covers float rounding on strong bins; the fixed 1e-6 keeps the bound
        // from shrinking to nothing where the expected value is near zero.
        ASSERT_NEAR(got[k], expected, 1e-6 + 1e-4 * expected) << "bin " << k;
    }
}

TEST(FrameFunction, MixToMonoIsTheExactMeanOverFullScale)
{
    // Five interleaved left/right pairs. The mean over full scale is (left + right) / 65536, so
    // 32767 + 32767 gives 65534 / 65536 and -32768 + 32767 gives -1 / 65536. Each sum fits a
    // float's mantissa and the divisor is a power of two, so the results are exact and are
    // compared without a tolerance.
    const std::int16_t pcm[] = {32767, 32767, -32768, -32768, 1, 0, -32768, 32767, 0, 0};
    float mono[5];
    bass::MixToMono(pcm, 5, mono);
    EXPECT_EQ(mono[0], 65534.0f / 65536);
    EXPECT_EQ(mono[1], -1.0f);
    EXPECT_EQ(mono[2], 1.0f / 65536);
    EXPECT_EQ(mono[3], -1.0f / 65536);
    EXPECT_EQ(mono[4], 0.0f);
}

TEST(FrameFunction, SeparateObjectsOnSeparateThreadsAgreeBitForBit)
{
    const auto pcm = fixtures::Music(bass::kFftSize * 64, 8);
    // Every call builds its own FftFrame and scratch block and fills the caller's vector; the
    // calls share nothing but the samples, which they only read.
    auto frames = [&](std::vector<float>& all) {
        bass::FftFrame frame;
        std::vector<float> mono(bass::kFftSize);
        all.resize(64 * bass::kFftBins);
        for (int f = 0; f < 64; ++f) {
            // The samples are interleaved stereo, so block f starts at f * 1024 * 2 values, while
            // the output advances by bins.
            bass::MixToMono(pcm.data() + std::size_t(f) * bass::kFftSize * 2, bass::kFftSize, mono.data());
            frame.Compute(mono.data(), all.data() + std::size_t(f) * bass::kFftBins);
        }
    };
    std::vector<float> a, b, c;
    std::thread ta([&] { frames(a); });
    std::thread tb([&] { frames(b); });
    ta.join();
    tb.join();
    // The reference run starts only after both joins, so it has no other thread beside it, and a
    // and b are complete before they are compared.
    frames(c);
    EXPECT_EQ(a, c);
    EXPECT_EQ(b, c);
}

// The frame straight from its definition in single precision: the windowed block
// through an FFTW plan of its own, each magnitude one by one.
std::vector<float> PlainFrame(const std::vector<float>& mono)
{
    float* in = fftwf_alloc_real(bass::kFftSize);
    fftwf_complex* out = fftwf_alloc_complex(bass::kFftSize / 2 + 1);
    // FFTW_ESTIMATE picks a plan without measuring and leaves the arrays alone. The real transform
    // yields 513 values; the last, at half the sample rate, is left out of the frame below.
    const fftwf_plan plan = fftwf_plan_dft_r2c_1d(bass::kFftSize, in, out, FFTW_ESTIMATE);
    for (int n = 0; n < bass::kFftSize; ++n)
        in[n] = mono[n] * static_cast<float>(0.5 - 0.5 * std::cos(2.0 * 3.14159265358979323846 * n / bass::kFftSize));
    fftwf_execute(plan);
    std::vector<float> frame(bass::kFftBins);
    for (int k = 0; k < bass::kFftBins; ++k) {
        // Storing each step in a volatile rounds it to single precision and keeps the compiler
        // from fusing multiply and add. A fused step rounds once instead of twice, which could
        // change the last bit and fail the memcmp.
        volatile float re2 = out[k][0] * out[k][0];
        volatile float im2 = out[k][1] * out[k][1];
        volatile float sum = re2 + im2;
        frame[k] = std::sqrt(float(sum)) * (2.0f / bass::kFftSize);
    }
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
    return frame;
}

// The whole frame at once and its magnitudes taken in pieces, in any order, are the
// plain frame bit for bit, on signals from silence to full scale.
TEST(FrameFunction, WholeAndInPiecesEqualThePlainFrameBitForBit)
{
    struct Signal {
        const char* name;
        std::vector<std::int16_t> pcm;
    };
    std::vector<std::int16_t> impulse(bass::kFftSize * 2, 0), full(bass::kFftSize * 2), tiny(bass::kFftSize * 2);
    // The left sample of frame 300 alone; with the right side at zero the mono value is 32767 /
    // 65536, about half of full scale.
    impulse[2 * 300] = 32767;
    // i / 2 is the frame number, so both sides get the same value and the mix keeps full scale:
    // one frame at 32767, then two at -32768.
    for (std::size_t i = 0; i < full.size(); ++i) full[i] = (i / 2) % 3 ? -32768 : 32767;
    // Cycles through -2, -1, 0, 1, 2, the smallest steps 16-bit samples have.
    for (std::size_t i = 0; i < tiny.size(); ++i) tiny[i] = std::int16_t(int(i % 5) - 2);
    const Signal signals[] = {{"silence", std::vector<std::int16_t>(bass::kFftSize * 2, 0)},
                              {"impulse", impulse},
                              {"full scale", full},
                              {"tiny", tiny},
                              {"noise", fixtures::Noise(bass::kFftSize, 20000, 5)},
                              {"music", fixtures::Music(bass::kFftSize, 9)},
                              {"sine", fixtures::Sine(bass::kFftSize, kBin30Hz, 12000)}};
    // Ranges of bins as a search asks them: blocks of 64 in order, single bins first,
    // a split that leaves an odd remainder, backwards.
    const std::vector<std::vector<std::pair<int, int>>> splits = {
        {{0, 64}, {64, 128}, {128, 192}, {192, 256}, {256, 320}, {320, 384}, {384, 448}, {448, 512}},
        {{3, 4}, {30, 31}, {200, 201}, {0, 512}},
        {{0, 7}, {7, 333}, {333, 512}},
        {{500, 512}, {1, 500}, {0, 1}}};
    // One object serves all signals and splits, so anything left over from an earlier block would
    // show as a difference in a later one.
    bass::FftFrame fft;
    for (const Signal& signal : signals) {
        std::vector<float> mono(bass::kFftSize);
        bass::MixToMono(signal.pcm.data(), bass::kFftSize, mono.data());
        const std::vector<float> plain = PlainFrame(mono);
        float whole[bass::kFftBins + 1];
        std::fill(std::begin(whole), std::end(whole), kSentinel);
        fft.Compute(mono.data(), whole);
        // Comparing bytes is stricter than comparing floats: even 0.0 against -0.0 would count as
        // a difference.
        EXPECT_EQ(std::memcmp(whole, plain.data(), sizeof(float) * bass::kFftBins), 0) << signal.name;
        EXPECT_EQ(whole[bass::kFftBins], kSentinel);
        for (std::size_t s = 0; s < splits.size(); ++s) {
            float pieces[bass::kFftBins + 1];
            std::fill(std::begin(pieces), std::end(pieces), kSentinel);
            fft.Transform(mono.data());
            // Ranges are half open, and each call gets the same base pointer, so bin k must land
            // in pieces[k]. One Transform serves the whole split: the second split asks for bins
            // 3, 30 and 200 and then for all 512, so reading magnitudes must leave the transform
            // intact.
            for (const auto& [first, end] : splits[s]) fft.Magnitudes(first, end, pieces);
            EXPECT_EQ(std::memcmp(pieces, plain.data(), sizeof(float) * bass::kFftBins), 0) << signal.name << " " << s;
            EXPECT_EQ(pieces[bass::kFftBins], kSentinel);
        }
    }
}

// The name becomes part of both the WAV file's name and the test's name, so it may hold only
// letters, digits and underscores.
struct SineCase {
    const char* name;
    int channels;
    double amplitude;  // of each channel, in 16-bit units
};

// GoogleTest finds this overload by argument type and prints the case's name in place of a dump of
// its bytes.
void PrintTo(const SineCase& c, std::ostream* os) { *os << c.name; }

class FftRequest : public ::testing::TestWithParam<SineCase> {};

TEST_P(FftRequest, SineOnBinThirtyReadsHalfItsAmplitudeThere)
{
    const SineCase& c = GetParam();
    fixtures::TempDir dir;
    const std::string path = dir.File(std::string("sine-1292hz-") + c.name + ".wav");
    fixtures::WriteWav16(path, fixtures::Sine(44100, kBin30Hz, c.amplitude, c.channels), c.channels);
    Handle h(OpenDecode(path));
    ASSERT_NE(h.get(), 0u);

    float buffer[513];
    std::fill(std::begin(buffer), std::end(buffer), kSentinel);
    // The return value counts bytes: 512 floats of 4 bytes.
    ASSERT_EQ(BASS_ChannelGetData(h, buffer, BASS_DATA_FFT1024), 2048u);
    const double amplitude = c.amplitude / 32768;  // mono mix of equal sides: the same
    // The Hann window averages one half, so a sine of amplitude A on a bin's centre gives A * 1024
    // / 4, which the 2 / 1024 scale turns into A / 2. The tolerance is one percent of that.
    EXPECT_NEAR(buffer[30], 0.5 * amplitude, 0.005 * amplitude);
    // The Hann window's main lobe is bins 29 to 31; far from it almost nothing.
    for (int k = 0; k < 512; ++k) {
        if (std::abs(k - 30) > 3) {
            ASSERT_LT(buffer[k], 1e-3 * amplitude) << "bin " << k;
        }
    }
    EXPECT_EQ(buffer[512], kSentinel) << "element 512 is not the library's";
    // The mono file must report 4096 as well, so a position counts 4 bytes per frame whatever the
    // file's channel count.
    EXPECT_EQ(BASS_ChannelGetPosition(h), 4096u) << "a decoding read consumes its 1024 frames";
}

INSTANTIATE_TEST_SUITE_P(Files, FftRequest,
                         ::testing::Values(SineCase{"stereo_full", 2, 32767}, SineCase{"stereo_quiet", 2, 1000},
                                           SineCase{"mono_half", 1, 16384}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FftRequestReads, SamePositionTwiceGivesTheSameFrame)
{
    fixtures::TempDir dir;
    const std::string path = dir.File("music-44100-stereo-16.wav");
    fixtures::WriteWav16(path, fixtures::Music(44100, 12), 2);
    Handle h(OpenDecode(path));
    ASSERT_NE(h.get(), 0u);
    // Byte positions, all multiples of 4 and so on frame boundaries: frames 0, 16, 3086 and 25000.
    // A full block of 1024 frames follows each within the 44100.
    for (QWORD position : {QWORD(0), QWORD(64), QWORD(12344), QWORD(100000)}) {
        float a[513], b[513];
        ASSERT_TRUE(BASS_ChannelSetPosition(h, position));
        ASSERT_EQ(BASS_ChannelGetData(h, a, BASS_DATA_FFT1024), 2048u);
        ASSERT_TRUE(BASS_ChannelSetPosition(h, position));
        ASSERT_EQ(BASS_ChannelGetData(h, b, BASS_DATA_FFT1024), 2048u);
        // Element 512 stays out of the comparison: the read does not write it, so it is
        // uninitialised in both arrays.
        EXPECT_EQ(std::memcmp(a, b, 512 * sizeof(float)), 0) << "position " << position;
    }
}

TEST(FftRequestReads, TheLastFrameIsPaddedWithSilenceAndAReadAtTheEndFails)
{
    fixtures::TempDir dir;
    const std::size_t frames = 3000;
    const auto pcm = fixtures::Music(frames, 6);
    const std::string path = dir.File("music-44100-stereo-16.wav");
    fixtures::WriteWav16(path, pcm, 2);
    Handle h(OpenDecode(path));
    ASSERT_NE(h.get(), 0u);

    // 2500 frames in: 500 of audio, then silence.
    std::vector<std::int16_t> padded(bass::kFftSize * 2, 0);
    std::copy(pcm.begin() + 2500 * 2, pcm.end(), padded.begin());
    std::vector<float> mono(bass::kFftSize);
    float expected[512];
    bass::MixToMono(padded.data(), bass::kFftSize, mono.data());
    bass::FftFrame().Compute(mono.data(), expected);

    float got[513];
    ASSERT_TRUE(BASS_ChannelSetPosition(h, 2500 * 4));
    // A short block still reports the full 2048 bytes, since the silence makes it up to 1024
    // frames.
    ASSERT_EQ(BASS_ChannelGetData(h, got, BASS_DATA_FFT1024), 2048u);
    EXPECT_EQ(std::memcmp(got, expected, sizeof expected), 0);
    // The position becomes 12000, not the 10000 + 4096 = 14096 a full block would reach.
    EXPECT_EQ(BASS_ChannelGetPosition(h), frames * 4) << "moves to the end, not past it";
    EXPECT_EQ(BASS_ChannelIsActive(h), BASS_ACTIVE_STOPPED);

    // At the end, one frame past it and far beyond 32 bits: setting the position succeeds each
    // time, and only the read fails.
    for (QWORD position : {QWORD(frames * 4), QWORD(frames * 4 + 4), QWORD(1) << 40}) {
        float sentinel[513];
        std::fill(std::begin(sentinel), std::end(sentinel), kSentinel);
        ASSERT_TRUE(BASS_ChannelSetPosition(h, position));
        EXPECT_EQ(BASS_ChannelGetData(h, sentinel, BASS_DATA_FFT1024), 0xFFFFFFFFu) << position;
        for (float v : sentinel) ASSERT_EQ(v, kSentinel) << "a failed read wrote into the buffer";
    }
    // A request other than the FFT is refused.
    float other[513];
    ASSERT_TRUE(BASS_ChannelSetPosition(h, 0));
    // Position 0 has audio to give, so the failure comes from the request itself and not from
    // reaching the end.
    EXPECT_EQ(BASS_ChannelGetData(h, other, 1024), 0xFFFFFFFFu);
}

TEST(LevelReadings, PeaksOfEachTwentyMillisecondsThenTheEnd)
{
    fixtures::TempDir dir;
    // Three full windows of 882 frames and a last one of 100.
    const std::size_t frames = 882 * 3 + 100;
    std::vector<std::int16_t> pcm(frames * 2, 0);
    auto put = [&](std::size_t frame, std::int16_t left, std::int16_t right) {
        pcm[2 * frame] = left;
        pcm[2 * frame + 1] = right;
    };
    put(10, 1000, -20000);         // window 0: left 1000, right 20000
    // Frame 881 is the last of the window, and |-1001| beats the earlier 1000, so the left peak
    // proves that the window reaches its final frame and that negative samples count by size.
    put(881, -1001, 5);            // still window 0
    put(882, -32768, 32767);       // window 1: full scale both ways
    put(882 * 3 + 99, 7, -7);      // the short last window
    const std::string path = dir.File("impulses-44100-stereo-16.wav");
    fixtures::WriteWav16(path, pcm, 2);
    Handle h(OpenDecode(path));
    ASSERT_NE(h.get(), 0u);

    // The left peak sits in the low 16 bits and the right in the high 16. A sample of -32768 reads
    // as 32768, which a signed 16-bit value could not hold. The third window is silent, and its 0
    // is a valid level, distinct from the error value.
    struct {
        DWORD level;
        QWORD positionAfter;
    } const rows[] = {
        {1001u | (20000u << 16), 882 * 4},
        {32768u | (32767u << 16), 882 * 2 * 4},
        {0u, 882 * 3 * 4},
        {7u | (7u << 16), frames * 4},
    };
    // Each reading consumes its window, so the rows depend on their order. The stream still counts
    // as playing before the short last window and stops only once that has been read.
    for (const auto& row : rows) {
        EXPECT_EQ(BASS_ChannelIsActive(h), BASS_ACTIVE_PLAYING);
        EXPECT_EQ(BASS_ChannelGetLevel(h), row.level);
        EXPECT_EQ(BASS_ChannelGetPosition(h), row.positionAfter);
    }
    EXPECT_EQ(BASS_ChannelIsActive(h), BASS_ACTIVE_STOPPED);
    EXPECT_EQ(BASS_ChannelGetLevel(h), 0xFFFFFFFFu);
    EXPECT_EQ(BASS_ChannelGetPosition(h), frames * 4);
}

TEST(Threads, TwoThreadsReadingTheirOwnStreamsGetWhatOneThreadGets)
{
    fixtures::TempDir dir;
    const std::string a = dir.File("music-a.wav");
    const std::string b = dir.File("music-b.wav");
    fixtures::WriteWav16(a, fixtures::Music(44100 * 2, 21), 2);
    fixtures::WriteWav16(b, fixtures::Music(44100 * 2, 22), 2);

    // Levels and frames of a whole stream, each thread opening its own handles.
    auto scan = [](const std::string& path, std::vector<DWORD>& out) {
        // Two handles on one file, because level and FFT reads both move the position and would
        // otherwise disturb each other.
        Handle levels(OpenDecode(path));
        Handle fft(OpenDecode(path));
        if (!levels || !fft) return;
        // The error value cannot be mistaken for a level, since neither half of a level exceeds
        // 32768.
        for (DWORD r; (r = BASS_ChannelGetLevel(levels)) != 0xFFFFFFFFu;) out.push_back(r);
        float frame[513];
        // Steps of 12288 bytes analyse one block in three. The loop ends when the read at or past
        // the end fails: the 352800 bytes give 29 frames, the last at 344064.
        for (QWORD p = 0; BASS_ChannelSetPosition(fft, p) && BASS_ChannelGetData(fft, frame, BASS_DATA_FFT1024) == 2048; p += 4096 * 3) {
            DWORD bits;
            // Bin 30's bits are stored unchanged, so comparing the vectors demands bit-identical
            // magnitudes.
            std::memcpy(&bits, &frame[30], 4);
            out.push_back(bits);
        }
    };
    std::vector<DWORD> aAlone, bAlone, aTogether, bTogether, aAgain;
    scan(a, aAlone);
    scan(b, bAlone);
    std::thread t1([&] { scan(a, aTogether); });
    std::thread t2([&] { scan(b, bTogether); });
    // The same file as the first thread, at the same time but through separate handles: streams
    // must not share a position or scratch data even then.
    std::thread t3([&] { scan(a, aAgain); });
    t1.join();
    t2.join();
    t3.join();
    // A scan that cannot open its file returns nothing, and without this check empty results would
    // match each other and pass.
    ASSERT_FALSE(aAlone.empty());
    EXPECT_EQ(aTogether, aAlone);
    EXPECT_EQ(aAgain, aAlone);
    EXPECT_EQ(bTogether, bAlone);
}

}  // namespace
