// pairsound-cli: the comparison, the tag reader and the waveform picture without the
// windows.
#include <cstdio>
#include <cstring>
#include <vector>

#include "cli/Commands.h"

namespace {
std::vector<TCliCommand>& Commands()
{
    static std::vector<TCliCommand> commands;
    return commands;
}

int Usage(std::FILE* out)
{
    std::fprintf(out, "usage:\n");
    for (const auto& c : Commands()) std::fprintf(out, "  pairsound-cli %s %s\n", c.Name, c.Usage);
    return 2;
}
}  // namespace

bool RegisterCliCommand(const TCliCommand& command)
{
    Commands().push_back(command);
    return true;
}

int main(int argc, char** argv)
{
    if (argc < 2) return Usage(stderr);
    if (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
        Usage(stdout);
        return 0;
    }
    for (const auto& c : Commands())
        if (!std::strcmp(argv[1], c.Name)) return c.Run(argc - 1, argv + 1);
    std::fprintf(stderr, "pairsound-cli: unknown command '%s'\n", argv[1]);
    return Usage(stderr);
}
