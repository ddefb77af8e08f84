// The library module's table (see cli/Modules.h).
#include "cli/modules/Work.h"

PAIRSOUND_CLI_MODULE(TLibraryModule) = {PAIRSOUND_VERSION, cliwork::Index, cliwork::Find, cliwork::Duplicates};
