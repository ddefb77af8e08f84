#include "cli/modules/DecodeCheckChild.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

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

class TPipe {
public:
    TPipe()
    {
        if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
    }
    ~TPipe()
    {
        CloseWrite();
        if (fds_[0] >= 0) ::close(fds_[0]);
    }
    TPipe(const TPipe&) = delete;
    TPipe& operator=(const TPipe&) = delete;
    bool Open() const { return fds_[0] >= 0; }
    int Read() const { return fds_[0]; }
    int Write() const { return fds_[1]; }
    void CloseWrite()
    {
        if (fds_[1] >= 0) ::close(fds_[1]);
        fds_[1] = -1;
    }

private:
    int fds_[2];
};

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

}  // namespace

std::string ConfirmedLine(const bass::DecodedAudio& audio)
{
    const bass::FileVersion v = audio.Version();
    return std::to_string(v.device) + ' ' + std::to_string(v.inode) + ' ' + std::to_string(v.sizeBytes) + ' ' +
           std::to_string(v.mtimeNanoseconds) + ' ' + std::to_string(audio.Frames()) + '\n';
}

bool DecodesToTheSameElsewhere(const QString& fileName1, const bass::DecodedAudio& audio1, const QString& fileName2,
                               const bass::DecodedAudio& audio2, const std::atomic<bool>* stop)
{
    const std::string folder = ModuleFolder();
    if (folder.empty()) return false;
    std::string program = folder + "/pairsound-cli-confirm";
    QByteArray name1 = localpath::ToBytes(fileName1);
    QByteArray name2 = localpath::ToBytes(fileName2);
    TPipe pipe;
    if (!pipe.Open()) return false;
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) return false;
    // Its messages (a module it cannot load) are not the command's: the command reports
    // its own failures once it compares without it.
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, pipe.Write(), 1);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* argv[] = {program.data(), name1.data(), name2.data(), nullptr};
    // posix_spawn, not fork: a fork would mark every page of this searching process
    // copy-on-write for the moment until the exec.
    pid_t pid = 0;
    const int started = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    pipe.CloseWrite();
    if (started != 0) return false;
    std::string answer;
    const bool read = ReadAnswer(pipe.Read(), stop, answer);
    if (!read) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return read && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
           answer == ConfirmedLine(audio1) + ConfirmedLine(audio2);
}

}  // namespace cliwork
