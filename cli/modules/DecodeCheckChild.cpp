#include "cli/modules/DecodeCheckChild.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "audio/path/LocalPath.h"

namespace cliwork {
namespace {

// How often a wait for the confirming process looks at the stop flag.
constexpr int kStopPollMs = 5;
// More than the two lines of an answer: not an answer.
constexpr std::size_t kMaxAnswerBytes = 4096;

// The folder this module was loaded from (by its absolute path, cli/Modules.cpp).
std::string ModuleFolder()
{
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(&ModuleFolder), &info) == 0 || !info.dli_fname) return {};
    const std::string path = info.dli_fname;
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The process's standard output until it closes it; false where *stop was set first or
// the output is no answer.
bool ReadAnswer(int fd, const std::atomic<bool>* stop, std::string& out)
{
    for (;;) {
        if (stop && stop->load(std::memory_order_relaxed)) return false;
        pollfd ready{fd, POLLIN, 0};
        const int n = ::poll(&ready, 1, kStopPollMs);
        if (n < 0 && errno != EINTR) return false;
        if (n <= 0) continue;
        char buffer[512];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        out.append(buffer, std::size_t(got));
        if (out.size() > kMaxAnswerBytes) return false;
    }
}

// Waits for the process's end beside the caller: a process that has answered still
// unmaps FFmpeg's libraries and its memory (tens of ms), which nothing here waits for.
void Reap(pid_t pid)
{
    const auto wait = [pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    };
    try {
        std::thread(wait).detach();
    } catch (const std::system_error&) {
        wait();
    }
}

}  // namespace

std::string ConfirmedLine(const bass::DecodedAudio& audio)
{
    const bass::FileVersion v = audio.Version();
    return std::to_string(v.device) + ' ' + std::to_string(v.inode) + ' ' + std::to_string(v.sizeBytes) + ' ' +
           std::to_string(v.mtimeNanoseconds) + ' ' + std::to_string(audio.Frames()) + '\n';
}

TConfirming::TConfirming(const QString& fileName1, const QString& fileName2)
{
    const std::string folder = ModuleFolder();
    if (folder.empty()) return;
    std::string program = folder + "/pairsound-cli-confirm";
    QByteArray name1 = localpath::ToBytes(fileName1);
    QByteArray name2 = localpath::ToBytes(fileName2);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    // Its messages (a module it cannot load) are not the command's: the command reports
    // its own failures once it compares without it.
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* argv[] = {program.data(), name1.data(), name2.data(), nullptr};
    // posix_spawn, not fork: a fork would mark every page of this process copy-on-write
    // until the exec. On the comparison's own thread, not a short-lived one: the child's
    // parent-death signal comes when the thread that spawned it ends.
    const int started = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (started != 0) {
        pid_ = -1;
        ::close(fds[0]);
        return;
    }
    output_ = fds[0];
}

TConfirming::~TConfirming() { End(false); }

void TConfirming::End(bool answered)
{
    if (output_ >= 0) ::close(output_);
    output_ = -1;
    if (pid_ <= 0) return;
    if (!answered) ::kill(pid_, SIGKILL);
    Reap(pid_);
    pid_ = -1;
}

bool TConfirming::Answer(const bass::DecodedAudio& audio1, const bass::DecodedAudio& audio2,
                         const std::atomic<bool>* stop)
{
    if (output_ < 0) return false;
    std::string answer;
    const bool read = ReadAnswer(output_, stop, answer);
    End(read);
    // It prints the lines only once both files are confirmed, and then closes its output:
    // the whole of them is the answer, whatever its exit after that.
    return read && answer == ConfirmedLine(audio1) + ConfirmedLine(audio2);
}

}  // namespace cliwork
