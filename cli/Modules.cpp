// Loading a command's module by its fixed absolute path.
#include "cli/Modules.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "cli/Commands.h"

namespace {

#define PS_STRINGIFY2(x) #x
#define PS_STRINGIFY(x) PS_STRINGIFY2(x)

// The folder of the executable itself; the kernel's answer, not argv[0] or PATH.
std::string ExecutableFolder()
{
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    std::string exe(path, std::size_t(n));
    const std::size_t slash = exe.rfind('/');
    return slash == std::string::npos ? std::string() : exe.substr(0, slash);
}

}  // namespace

const void* LoadCliModule(const char* module, const QString& command)
{
    static std::mutex lock;
    static std::map<std::string, const void*> loaded;
    const std::lock_guard guard(lock);
    if (const auto found = loaded.find(module); found != loaded.end()) return found->second;

    const std::string folder = ExecutableFolder();
    if (folder.empty()) {
        Failure(command, QStringLiteral("cannot find the folder of the program itself"));
        return nullptr;
    }
    // PAIRSOUND_CLI_MODULE_DIR: the modules' folder relative to the executable's.
    // The folder is the executable's real one (the kernel resolves its links), so ".."
    // may be taken away by the letter.
    const std::string path =
        (std::filesystem::path(folder) / PAIRSOUND_CLI_MODULE_DIR / (std::string("pairsound-cli-") + module + ".so"))
            .lexically_normal()
            .string();
    // Never unloaded: its threads and static objects live until the process ends.
    // Bound lazily: of the libraries FFmpeg pulls in, those not built to bind at load
    // then look up each function at its first call, which most never get (a fifth of
    // the symbol lookups and about a tenth of the module's loading). The module is
    // linked with every symbol resolved (-z defs), so none is missing at a call.
    void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle) {
        Failure(command, QStringLiteral("cannot load the module '%1': %2")
                             .arg(QString::fromLocal8Bit(path.c_str()), QString::fromLocal8Bit(::dlerror())));
        return nullptr;
    }
    const void* table = ::dlsym(handle, PS_STRINGIFY(PAIRSOUND_CLI_MODULE_SYMBOL));
    // Every table begins with the version its module was built with.
    const char* version = table ? *static_cast<const char* const*>(table) : nullptr;
    if (!version || std::strcmp(version, PAIRSOUND_VERSION) != 0) {
        Failure(command, QStringLiteral("the module '%1' is not of this version of the program (%2)")
                             .arg(QString::fromLocal8Bit(path.c_str()), QString::fromLatin1(PAIRSOUND_VERSION)));
        return nullptr;
    }
    loaded.emplace(module, table);
    return table;
}
