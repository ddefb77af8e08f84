// Whether two files hold the same bytes. GUI-free; any thread.
#pragma once

#include <QString>

namespace compare {

// True when both files have the same size and the same bytes (two empty files are
// identical). The sizes are compared first; then the bytes in blocks, stopping at the
// first difference, so neither file is ever held whole in memory.
// Throws std::runtime_error (UTF-8 text naming the file) when a file cannot be
// opened or read.
bool FilesHaveSameBytes(const QString& fileName1, const QString& fileName2);

}  // namespace compare
