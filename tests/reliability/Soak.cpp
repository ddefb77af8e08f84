// The soak run: files opened into both slots over and over (WAV and MP3 in turn) with
// the level scans running, slot 0 playing on the silent output and a comparison every
// round, in the running program. Prints resident memory at start-up, after the first
// round and at the end; the figures are reported, never asserted.
//
//   reliability_soak [--opens N] [--round R]     (default 1000 opens, rounds of 50)
//
// Exit status 0 when every open and comparison ran and no message box appeared.
#include <malloc.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QToolButton>

#include "audio/Bass.h"
#include "compare/UStatistic.h"
#include "shell/Application.h"
#include "shell/Main.h"
#include "shell/Messages.h"
#include "shell/Startup.h"
#include "tests/support/ComparisonWait.h"
#include "tests/support/Fixtures.h"
#include "waveform/ScanThread.h"

namespace {

double ResidentMiB()
{
    long pages = 0, resident = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The same after the allocator has handed its free pages back to the system: what is
// still in use, without the free space glibc keeps in its per-thread arenas.
double ResidentMiBTrimmed()
{
    malloc_trim(0);
    return ResidentMiB();
}

// Lets the timers run (waveform ticks, the spectrum of the playing slot) for a moment.
void RunEvents(int milliseconds)
{
    QElapsedTimer t;
    t.start();
    do QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    while (t.elapsed() < milliseconds);
}

bool ParseCount(const char* text, int& value)
{
    const std::string_view s(text);
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    return error == std::errc() && end == s.data() + s.size() && value > 0;
}

}  // namespace

int main(int argc, char** argv)
{
    int opens = 1000, round = 50;
    for (int i = 1; i < argc; ++i) {
        const bool isOpens = !std::strcmp(argv[i], "--opens"), isRound = !std::strcmp(argv[i], "--round");
        if ((isOpens || isRound) && i + 1 < argc && ParseCount(argv[i + 1], isOpens ? opens : round)) {
            ++i;
            continue;
        }
        std::fprintf(stderr, "usage: reliability_soak [--opens N] [--round R]\n");
        return 2;
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    fixtures::IsolateUserSettings();
    TApplication app(argc, argv);

    // Four recordings of a few seconds, each as WAV and as MP3.
    fixtures::TempDir dir;
    std::vector<std::string> wavs, mp3s;
    for (int k = 0; k < 4; ++k) {
        const std::string wav = dir.File("take" + std::to_string(k) + ".wav");
        fixtures::WriteWav16(wav, fixtures::Music(44100 * (3 + k), 100 + std::uint32_t(k)), 2);
        const std::string mp3 = dir.File("take" + std::to_string(k) + ".mp3");
        if (fixtures::RunFfmpeg({"-i", wav, "-c:a", "libmp3lame", "-b:a", "128k", mp3}) != 0) {
            std::fprintf(stderr, "reliability_soak: the ffmpeg program cannot make %s\n", mp3.c_str());
            return 2;
        }
        wavs.push_back(wav);
        mp3s.push_back(mp3);
    }

    int messages = 0;
    SetMessageHook([&](TMessageKind, const QString& text) {
        ++messages;
        std::fprintf(stderr, "message: %s\n", text.toUtf8().constData());
    });
    CreateAllWindows();
    RunEvents(50);
    const double atStart = ResidentMiB();
    const double atStartTrimmed = ResidentMiBTrimmed();
    double afterFirstRound = 0, afterFirstRoundTrimmed = 0;
    std::string byRound;
    int comparisons = 0, plays = 0, playing = 0;

    for (int i = 0; i < opens; ++i) {
        // Slots in turn; each slot gets WAV and MP3 in turn, and the recordings rotate.
        const std::uint8_t slot = std::uint8_t(i % 2);
        const auto& files = (i / 2) % 2 == 0 ? wavs : mp3s;
        MainForm->OpenFileAt(slot, QString::fromStdString(files[std::size_t(i / 4) % files.size()]));
        MainForm->WaitFileOpen(slot);  // the probe's end, which the event loop would bring
        if (slot == 0) {
            MainForm->PlaySlot(0);
            ++plays;
            if (BASS_ChannelIsActive(PlayStream1) == BASS_ACTIVE_PLAYING) ++playing;
        }
        RunEvents(5);
        if ((i + 1) % round == 0) {
            fixtures::CompareAndWait();
            ++comparisons;
            RunEvents(20);
            char figure[32];
            std::snprintf(figure, sizeof figure, " %.1f", ResidentMiB());
            byRound += figure;
            if (i + 1 == round) {
                afterFirstRound = ResidentMiB();
                afterFirstRoundTrimmed = ResidentMiBTrimmed();
            }
        }
    }
    WaitLevelScan(*MainForm, 0);
    WaitLevelScan(*MainForm, 1);
    RunEvents(50);
    const double atEnd = ResidentMiB();
    const double atEndTrimmed = ResidentMiBTrimmed();
    DestroyAllWindows();
    SetMessageHook(nullptr);

    std::printf("opens: %d (rounds of %d), comparisons: %d, messages: %d, slot 0 playing after %d of %d plays\n",
                opens, round, comparisons, messages, playing, plays);
    std::printf("resident memory: start %.1f MiB, after the first round %.1f MiB, end %.1f MiB\n", atStart,
                afterFirstRound, atEnd);
    if (afterFirstRound > 0)
        std::printf("end against the first round: %+.1f %%\n", (atEnd / afterFirstRound - 1.0) * 100.0);
    std::printf("after malloc_trim: start %.1f MiB, after the first round %.1f MiB, end %.1f MiB", atStartTrimmed,
                afterFirstRoundTrimmed, atEndTrimmed);
    if (afterFirstRoundTrimmed > 0)
        std::printf(" (%+.1f %%)", (atEndTrimmed / afterFirstRoundTrimmed - 1.0) * 100.0);
    std::printf("\nresident memory after each round (MiB):%s\n", byRound.c_str());
    return messages == 0 && comparisons == opens / round && playing == plays ? 0 : 1;
}
