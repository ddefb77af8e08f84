// TMainForm::ReadMp3Tag: the tag reader as an operation of the main form; it uses
// none of the form's state.
#include "info/Mp3Tag.h"
#include "shell/Main.h"

void TMainForm::ReadMp3Tag(const QString& path, TMp3Tag& tag) { ReadMp3TagFile(path, tag); }
