// The audio module's table (see cli/Modules.h).
#include "cli/modules/Work.h"

PAIRSOUND_CLI_MODULE(TAudioModule) = {PAIRSOUND_VERSION, cliwork::Compare, cliwork::Info,
                                     cliwork::DecodesToTheSame};
