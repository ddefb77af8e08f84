// The subcommands of pairsound-cli. Each lives in a file of its own and registers
// itself; main.cpp only dispatches.
#pragma once

struct TCliCommand {
    const char* Name;   // e.g. "compare"
    const char* Usage;  // one line: the arguments after the name
    // argv[0] is the subcommand's name. Exit status: 0 success, 1 a negative answer,
    // 2 bad usage or a file that cannot be read.
    int (*Run)(int argc, char** argv);
};

bool RegisterCliCommand(const TCliCommand& command);
