// Faults of the disk under a test: reads of one chosen file that fail with EIO, or a
// file that shrinks while it is being read, from a given offset on, or reads that
// wait. Works by replacing
// read() for the whole test program (compile ReadFaults.cpp into the test itself, not
// into a library, so that it is always the read() the program uses); every other read
// passes through untouched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace readfaults {

// From the first read that reaches past `offset` bytes of the file at path (the
// file, by device and inode, whatever name it is opened under): every read fails
// with EIO.
void FailReadsAfter(const std::string& path, std::int64_t offset);
// At the first read that reaches past `offset` bytes: the file is cut to newSize
// bytes first, once, and the read goes on.
void TruncateWhenReadPast(const std::string& path, std::int64_t offset, std::int64_t newSize);
// Every read of the file gives at most maxBytes (as a pipe or a network file system
// may): not a fault, but what a reader that trusts one read to fill its buffer gets wrong.
void ShortReads(const std::string& path, std::size_t maxBytes);
// Reads of the file that start at a byte in [from, to) wait until Clear, as on a disk
// that has stopped answering there; reads elsewhere (a tag at the end) pass.
void HoldReads(const std::string& path, std::int64_t from, std::int64_t to);
// Whether a read is being held now.
bool HoldingARead();
// No faults any more (held reads go on).
void Clear();

// Clears the faults when it goes.
struct TScope {
    ~TScope() { Clear(); }
};

}  // namespace readfaults
