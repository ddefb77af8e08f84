// The spectral module's table (see cli/Modules.h).
#include "cli/modules/Work.h"

PAIRSOUND_CLI_MODULE(TSpectralModule) = {PAIRSOUND_VERSION, cliwork::CompareDirectly};
