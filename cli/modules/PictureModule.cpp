// The picture module's table (see cli/Modules.h).
#include "cli/modules/Work.h"

PAIRSOUND_CLI_MODULE(TPictureModule) = {PAIRSOUND_VERSION, cliwork::Waveform};
