// Whether two files hold the same bytes. GUI-free; any thread.
#pragma once

#include <QString>

namespace compare {

// True when both files hold the same bytes (two empty files are identical). Two
// different sizes decide at once; otherwise both are read to their ends in blocks
// (a size of 0 is not trusted: pseudo-files report it), stopping at the first
// difference, so neither file is ever held whole in memory.
// Throws std::runtime_error (UTF-8 text naming the file) when a file cannot be
// opened or read, or changed while it was read.
bool FilesHaveSameBytes(const QString& fileName1, const QString& fileName2);

}  // namespace compare
