/*
 * Holds a table of awkward input files for the reliability tests, from random bytes and cut
 * recordings to pipes and names that look like protocols. Each entry pairs a name and the expected
 * outcome with a function that makes the file in the folder it is given and returns its path, so
 * nothing touches the disk until a test calls it. The helpers before the table produce the samples
 * and ordinary recordings that its functions start from. PrintTo and TestName present an entry to
 * GoogleTest, and DiskState records what is at a path, so that a test can compare it before and
 * after a run.
 */
#include "tests/reliability/BadInputTable.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <ostream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/Fixtures.h"

namespace reliability {
namespace {

// One second in frames, a frame being one sample for each channel; as 16-bit stereo it takes
// kSecond * 4 = 176,400 bytes.
constexpr std::int64_t kSecond = 44100;

using fixtures::RandomBytes;

// A file that cannot be opened gives an empty result, the same as a file of 0 bytes.
std::vector<std::uint8_t> ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A full-scale-ish sine as samples of each format: 8-bit unsigned, 24-bit and 32-bit
// float little-endian, stereo, 44,100 Hz.
std::vector<std::uint8_t> SineBytes(int bits, bool isFloat, std::int64_t frames)
{
    std::vector<std::uint8_t> out;
    for (std::int64_t n = 0; n < frames; ++n) {
        const double v = 0.5 * std::sin(2 * M_PI * 440.0 * double(n) / 44100.0);
        for (int ch = 0; ch < 2; ++ch) {
            if (bits == 8) {
                // 8-bit WAV samples are unsigned with silence at 128, so a sine of half scale runs
                // from about 65 to 191.
                out.push_back(std::uint8_t(std::lround(128 + 127 * v)));
            } else if (bits == 24) {
                const std::int32_t s = std::int32_t(std::lround(v * 8388607));
                // The cast to unsigned keeps the two's complement bits, and the low three bytes go
                // out lowest first: -2 becomes FE FF FF.
                for (int i = 0; i < 3; ++i) out.push_back(std::uint8_t(std::uint32_t(s) >> (8 * i)));
            } else if (isFloat) {
                // The bytes are copied in the host's order, which is the little-endian WAV needs
                // on x86 and ARM. Other formats, such as 16-bit, append nothing.
                const float f = float(v);
                std::uint8_t b[4];
                std::memcpy(b, &f, 4);
                out.insert(out.end(), b, b + 4);
            }
        }
    }
    return out;
}

// Float data whose samples are NaN and infinities among ordinary values.
std::vector<std::uint8_t> FloatWithNonFinite(std::int64_t frames)
{
    std::vector<std::uint8_t> out;
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), 1e30f, 0.25f};
    for (std::int64_t n = 0; n < frames * 2; ++n) {
        // Five values over two channels: the left takes items 0, 2, 4, 1, 3 in turn, so both
        // channels meet every special value.
        const float f = specials[n % 5];
        std::uint8_t b[4];
        std::memcpy(b, &f, 4);
        out.insert(out.end(), b, b + 4);
    }
    return out;
}

std::string Wav(const std::string& path, std::int64_t frames = kSecond)
{
    fixtures::WriteWav16(path, fixtures::Music(std::size_t(frames), 11), 2);
    return path;
}

std::string Mp3(const std::string& dir, const std::string& path)
{
    // The hash gives each target a source name of its own without the slashes of its path. The
    // source is removed afterwards, leaving only the MP3 for the test.
    const std::string source = Wav(dir + "/mp3-source-" + std::to_string(std::hash<std::string>()(path)) + ".wav");
    fixtures::Encode(source, path, {"-c:a", "libmp3lame", "-b:a", "128k"});
    std::filesystem::remove(source);
    return path;
}

// A quarter second of its own named `name`, beside a second each of other music in
// every file the name would reach as a protocol's URL.
std::string BesideItsTargets(const std::string& dir, const std::string& name)
{
    for (const char* target : {"a.wav", "b.wav", "x.wav"}) Wav(dir + "/" + target);
    Mp3(dir, dir + "/x.mp3");
    // The length tells the files apart: a reader that takes the name for a protocol and opens a
    // neighbour does not get the 11,025 frames expected.
    return Wav(dir + "/" + name, kSecond / 4);
}

}  // namespace

// The table is built on the first call and lives until the program ends, so references to its
// entries stay valid.
const std::vector<TBadInput>& BadInputs()
{
    using K = TInputKind;
    static const std::vector<TBadInput> inputs = {
        {"image named .mp3",
         [](const std::string& d) {
             const std::string p = d + "/picture.mp3";
             // The format is forced with -f because ffmpeg would otherwise choose MP3 from the
             // extension. A failure here is recorded against the running test, and the path is
             // returned all the same.
             EXPECT_EQ(fixtures::RunFfmpeg({"-f", "lavfi", "-i", "color=c=red:s=32x32", "-frames:v", "1", "-c:v", "png",
                                            "-f", "image2", p}),
                       0);
             return p;
         },
         K::NotAudio},
        {"random bytes named .mp3",
         [](const std::string& d) {
             fixtures::WriteBytes(d + "/random.mp3", RandomBytes(100000, 1));
             return d + "/random.mp3";
         },
         K::NotAudio},
        {"random bytes named .wav",
         [](const std::string& d) {
             fixtures::WriteBytes(d + "/random.wav", RandomBytes(100000, 2));
             return d + "/random.wav";
         },
         K::NotAudio},
        {"text named .wav",
         [](const std::string& d) {
             fixtures::WriteText(d + "/notes.wav", "Это не звук, а текст.\nline two\n");
             return d + "/notes.wav";
         },
         K::NotAudio},
        {"truncated WAV claiming more data",
         [](const std::string& d) {
             // One second of data, a header claiming a minute.
             std::vector<std::uint8_t> data(std::size_t(kSecond) * 4);
             const auto music = fixtures::Music(std::size_t(kSecond), 5);
             // Relies on Music giving two 16-bit samples per frame, exactly the size of data.
             std::memcpy(data.data(), music.data(), data.size());
             // The header claims 10,584,000 bytes where 176,400 follow. The expected length is the
             // one second really present, not the minute declared.
             fixtures::WriteWavRaw(d + "/cut.wav", 1, 2, 44100, 16, data, 60 * kSecond * 4);
             return d + "/cut.wav";
         },
         K::Audio, false, kSecond},
        {"truncated MP3",
         [](const std::string& d) {
             const std::string whole = Mp3(d, d + "/whole.mp3");
             auto bytes = ReadAll(whole);
             std::filesystem::remove(whole);
             bytes.resize(bytes.size() / 2 + 3);  // cut mid-frame
             fixtures::WriteBytes(d + "/cut.mp3", bytes);
             return d + "/cut.mp3";
         },
         K::Audio, false, -2, kSecond},
        {"0 bytes",
         [](const std::string& d) {
             fixtures::WriteBytes(d + "/empty.wav", {});
             return d + "/empty.wav";
         },
         K::NotAudio},
        {"100 bytes",
         [](const std::string& d) {
             fixtures::WriteBytes(d + "/short.mp3", RandomBytes(100, 3));
             return d + "/short.mp3";
         },
         K::NotAudio},
        {"8-bit WAV",
         [](const std::string& d) {
             fixtures::WriteWavRaw(d + "/u8.wav", 1, 2, 44100, 8, SineBytes(8, false, kSecond));
             return d + "/u8.wav";
         },
         K::Audio, false, kSecond},
        {"24-bit WAV",
         [](const std::string& d) {
             fixtures::WriteWavRaw(d + "/s24.wav", 1, 2, 44100, 24, SineBytes(24, false, kSecond));
             return d + "/s24.wav";
         },
         K::Audio, false, kSecond},
        {"32-bit float WAV",
         [](const std::string& d) {
             // Format tag 3 marks IEEE float in a WAV header, where the integer files pass 1.
             fixtures::WriteWavRaw(d + "/f32.wav", 3, 2, 44100, 32, SineBytes(32, true, kSecond));
             return d + "/f32.wav";
         },
         K::Audio, false, kSecond},
        {"float WAV of NaN and infinities",
         [](const std::string& d) {
             // Still expected to be audio of full length: odd sample values must neither shorten
             // the recording nor get it refused.
             fixtures::WriteWavRaw(d + "/nan.wav", 3, 2, 44100, 32, FloatWithNonFinite(kSecond));
             return d + "/nan.wav";
         },
         K::Audio, false, kSecond},
        {"directory named .wav",
         [](const std::string& d) {
             // Opening a folder for reading succeeds on Linux and only the read fails, so checking
             // the open alone does not catch this case.
             std::filesystem::create_directory(d + "/folder.wav");
             return d + "/folder.wav";
         },
         K::Unreadable},
        {"named pipe",
         [](const std::string& d) {
             // Opening a pipe for reading normally blocks until a writer comes, and none does
             // here, so a program that skips the file type check would hang. mkfifo also fails on
             // an existing name, so the folder must be fresh.
             EXPECT_EQ(mkfifo((d + "/pipe.wav").c_str(), 0644), 0);
             return d + "/pipe.wav";
         },
         K::Unreadable},
        {"no read permission",
         [](const std::string& d) {
             const std::string p = Wav(d + "/locked.wav");
             // Root reads the file whatever its mode, so it is unreadable only to an ordinary
             // user; this is the one entry whose flag after the kind is true.
             EXPECT_EQ(chmod(p.c_str(), 0), 0);
             return p;
         },
         K::Unreadable, true},
        {"Cyrillic letters and spaces",
         [](const std::string& d) {
             std::filesystem::create_directory(d + "/Мои записи");
             return Wav(d + "/Мои записи/Запись номер 1.wav", kSecond / 2);
         },
         K::Audio, false, kSecond / 2},
        {"MP3 in a folder named old.wav files",
         [](const std::string& d) {
             // The folder's name contains .wav, so code that looks for the extension anywhere in
             // the path would take this MP3 for a WAV.
             std::filesystem::create_directory(d + "/old.wav files");
             return Mp3(d, d + "/old.wav files/song.mp3");
         },
         K::Audio, false, kSecond},
        // Names that read like protocols, each a quarter second of its own beside the
        // files (a second each) that its protocol would reach.
        {"named concat:a.wav|b.wav", [](const std::string& d) { return BesideItsTargets(d, "concat:a.wav|b.wav"); },
         K::Audio, false, kSecond / 4},
        {"named subfile,,0,100,:x.wav",
         [](const std::string& d) { return BesideItsTargets(d, "subfile,,0,100,:x.wav"); }, K::Audio, false,
         kSecond / 4},
        {"named http:x.mp3", [](const std::string& d) { return BesideItsTargets(d, "http:x.mp3"); }, K::Audio, false,
         kSecond / 4},
        {"Latin-1 byte in the name", [](const std::string& d) { return Wav(d + "/caf\xE9.wav", kSecond / 2); },
         K::Audio, false, kSecond / 2},
        {"markup in the name",
         [](const std::string& d) {
             // The slashes in the tag split it into two nested folders and a file, so only the
             // joined path reads as markup, and both folders must exist first.
             std::filesystem::create_directories(d + "/<img src=\"/etc");
             return Wav(d + "/<img src=\"/etc/hostname\">.wav", kSecond / 2);
         },
         K::Audio, false, kSecond / 2},
        {"escape sequence in the name", [](const std::string& d) { return Wav(d + "/\x1b[31mred.wav", kSecond / 2); },
         K::Audio, false, kSecond / 2},
        {"1 kB WAV declaring 1 Hz",
         [](const std::string& d) {
             // Each sample becomes 44,100 frames: 45 MB of audio, of which only the
             // cache stays in memory.
             fixtures::WriteWavRaw(d + "/one-hertz.wav", 1, 2, 1, 16, RandomBytes(1024, 4));
             return d + "/one-hertz.wav";
         },
         K::Audio},
        {"float WAV declaring 134 MHz",
         [](const std::string& d) {
             // Refused at once: a resampler from that rate costs seconds and 400 MB.
             fixtures::WriteWavRaw(d + "/fast.wav", 3, 2, 134217728, 32, SineBytes(32, true, kSecond));
             return d + "/fast.wav";
         },
         K::NotAudio},
        {"float WAV declaring 20 MHz",
         [](const std::string& d) {
             // The samples are those of the 32-bit float entry above, which is accepted, so the
             // declared rate alone has to cause the refusal.
             fixtures::WriteWavRaw(d + "/fast20.wav", 3, 2, 20000000, 32, SineBytes(32, true, kSecond));
             return d + "/fast20.wav";
         },
         K::NotAudio},
        {"10 minutes of FLAC",
         [](const std::string& d) {
             // Far more than the cache holds: read again from the file while searched.
             const std::string p = d + "/tone.flac";
             // 600 s make 26,460,000 frames, about 106 MB once decoded to 16-bit stereo. The sine
             // source is mono, hence -ac 2.
             EXPECT_EQ(fixtures::RunFfmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-ac", "2",
                                            "-t", "600", "-c:a", "flac", p}),
                       0);
             return p;
         },
         K::Audio, false, 600 * 44100},
        {"64 MB of zeros named .mp3",
         [](const std::string& d) {
             const std::string p = d + "/zeros.mp3";
             // truncate does not create files, so an empty one has to exist first.
             fixtures::WriteBytes(p, {});
             EXPECT_EQ(truncate(p.c_str(), std::int64_t(64) << 20), 0);  // sparse: no disk used
             return p;
         },
         K::NotAudio},
        {"MP3 then 48 MB of zeros",
         [](const std::string& d) {
             const std::string p = Mp3(d, d + "/then-zeros.mp3");
             // The start is a real MP3, so the file is recognised as audio, unlike the one of
             // zeros alone; the trouble comes only once decoding reaches the zeros.
             EXPECT_EQ(truncate(p.c_str(), std::int64_t(std::filesystem::file_size(p)) + (48 << 20)), 0);
             return p;
         },
         K::DecodeFails, false, -1, 0, "hold no audio"},
    };
    return inputs;
}

// GoogleTest finds this by argument type, so it has to stay in the namespace of TBadInput; without
// it a failure would print the entry as raw bytes.
void PrintTo(const TBadInput& input, std::ostream* os) { *os << input.name; }

// GoogleTest takes only letters, digits and underscores here: "8-bit WAV" becomes 8_bit_WAV. Names
// must still differ after that, so two entries cannot differ in punctuation alone.
std::string TestName(const TBadInput& input)
{
    std::string name;
    for (const char c : std::string(input.name)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

TDiskState DiskState(const std::string& path)
{
    TDiskState s;
    struct stat st {};
    // lstat describes a symbolic link itself, not its target. A path that cannot be examined gives
    // the default state.
    if (lstat(path.c_str(), &st) != 0) return s;
    s.exists = true;
    s.mode = st.st_mode;
    s.size = st.st_size;
    s.mtimeNs = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    // Content is read only from regular files, as reading a named pipe would block; for a pipe the
    // mode, size and time are all that is kept.
    if (S_ISREG(st.st_mode)) {
        const auto bytes = ReadAll(path);  // the tests run as root: mode 000 reads too
        s.bytes.assign(bytes.begin(), bytes.end());
    } else if (S_ISDIR(st.st_mode)) {
        // Names only, one level deep, in whatever order the system lists them.
        for (const auto& e : std::filesystem::directory_iterator(path)) s.entries.push_back(e.path().filename());
    }
    return s;
}

}  // namespace reliability
