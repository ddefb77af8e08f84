// pairsound-cli-confirm FILE1 FILE2: whether FFmpeg decodes both files exactly as they
// read directly (bass::OpenPcmWav), through the audio module's own check. Prints one line
// per file (cli/modules/DecodeCheckChild.h) and exits 0 where both do; 1 where either
// does not or is no such file; 2 for bad usage or without the audio module. Started by
// the spectral module (DecodeCheckChild.cpp), not meant for people.
#include <sys/prctl.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "audio/bass/PcmWav.h"
#include "audio/path/LocalPath.h"
#include "cli/Modules.h"
#include "cli/modules/DecodeCheckChild.h"

namespace {

// Threads of the check: one for the short file and two for the long one. Each opens its
// file through FFmpeg's probe (10 to 15 ms of a core) before it decodes, while the search
// this answers to runs on every core: on a 4-minute file a second decoder took a third
// off the check, a third decoder nothing that could be told from its probe's cost.
constexpr unsigned kCheckThreads = 3;

}  // namespace

int main(int argc, char** argv)
{
    // Its answer is wanted only by the process that started it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (argc != 3) return 2;
    const auto* audio = CliModule<TAudioModule>("audio", QStringLiteral("compare"));
    if (!audio) return 2;
    const std::shared_ptr<const bass::DecodedAudio> audio1 = bass::OpenPcmWav(argv[1]);
    const std::shared_ptr<const bass::DecodedAudio> audio2 = bass::OpenPcmWav(argv[2]);
    if (!audio1 || !audio2 ||
        !audio->DecodesToTheSame(localpath::FromBytes(argv[1]), *audio1, localpath::FromBytes(argv[2]), *audio2,
                                 nullptr, kCheckThreads))
        return 1;
    const std::string answer = cliwork::ConfirmedLine(*audio1) + cliwork::ConfirmedLine(*audio2);
    // The answer is whole once the output is closed; the rest of an exit (the audio
    // module's static objects) is nobody's business.
    const bool written = std::fputs(answer.c_str(), stdout) >= 0 && std::fclose(stdout) == 0;
    std::_Exit(written ? 0 : 1);
}
