// The byte check: sizes first, then the bytes in blocks to both ends; unreadable files
// and files that change while they are read raise.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <QString>

#include "compare/core/ByteCompare.h"
#include "tests/support/Fixtures.h"
#include "tests/support/ReadFaults.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A linear congruential generator: unsigned 32-bit arithmetic wraps, so the same n and seed give
// the same bytes on every run. Each byte is the top eight bits of the state, because the low bits
// of such a generator repeat after short periods.
Bytes Pattern(std::size_t n, std::uint32_t seed)
{
    Bytes b(n);
    std::uint32_t s = seed;
    for (auto& v : b) {
        s = s * 1664525u + 1013904223u;
        v = std::uint8_t(s >> 24);
    }
    return b;
}

// Takes the bytes by value, so the caller's data stays as it was. The position must be below the
// size, as nothing checks it here. The callers pass the old value with one bit flipped by XOR,
// which guarantees a different byte.
Bytes With(Bytes b, std::size_t at, std::uint8_t value)
{
    b[at] = value;
    return b;
}

Bytes Appended(Bytes b, std::uint8_t value)
{
    b.push_back(value);
    return b;
}

QString Q(const std::string& s) { return QString::fromStdString(s); }

// 1,048,576 bytes. The block-edge rows below change the bytes at 2 * kMiB and at kMiB - 1, so they
// land on a block's first and last byte only while the block size of the comparison divides this
// number.
constexpr std::size_t kMiB = 1 << 20;

TEST(FilesHaveSameBytes, TableOfPairs)
{
    const Bytes big = Pattern(3 * kMiB + 123, 7);  // several blocks and a partial one
    const Bytes small = Pattern(1000, 9);
    struct {
        const char* Name;
        Bytes A, B;
        bool Same;
    } const cases[] = {
        {"both empty", {}, {}, true},
        {"empty and one byte", {}, {0}, false},
        {"same small", small, small, true},
        {"one byte appended", small, Appended(small, 0), false},
        {"one byte appended to the other", Appended(small, 17), small, false},
        {"first byte changed", small, With(small, 0, small[0] ^ 1), false},
        {"last byte changed", small, With(small, 999, small[999] ^ 0x80), false},
        {"same, several blocks", big, big, true},
        {"changed in the last partial block", big, With(big, big.size() - 1, big.back() ^ 1), false},
        {"changed at a block's first byte", big, With(big, 2 * kMiB, big[2 * kMiB] ^ 1), false},
        {"changed at a block's last byte", big, With(big, kMiB - 1, big[kMiB - 1] ^ 1), false},
        {"different content, same size", Pattern(5000, 1), Pattern(5000, 2), false},
    };
    fixtures::TempDir dir;
    for (const auto& c : cases) {
        // The same two names serve every row, so each pair of writes has to replace the whole of
        // the previous contents, longer or shorter.
        const std::string a = dir.File("a.bin"), b = dir.File("b.bin");
        fixtures::WriteBytes(a, c.A);
        fixtures::WriteBytes(b, c.B);
        EXPECT_EQ(compare::FilesHaveSameBytes(Q(a), Q(b)), c.Same) << c.Name;
        EXPECT_EQ(compare::FilesHaveSameBytes(Q(b), Q(a)), c.Same) << c.Name << " (swapped)";
    }
}

TEST(FilesHaveSameBytes, OneFileTwiceIsIdentical)
{
    fixtures::TempDir dir;
    const std::string a = dir.File("a.bin");
    fixtures::WriteBytes(a, Pattern(4096, 3));
    EXPECT_TRUE(compare::FilesHaveSameBytes(Q(a), Q(a)));
}

TEST(FilesHaveSameBytes, UnreadableFileRaisesAnErrorNamingIt)
{
    fixtures::TempDir dir;
    const std::string present = dir.File("present.bin");
    fixtures::WriteBytes(present, Pattern(10, 1));
    const std::string missing = dir.File("missing.bin");
    const std::string folder = dir.File("folder");
    std::filesystem::create_directory(folder);
    // A named pipe without a writer: opening it for reading would wait for ever.
    const std::string pipe = dir.File("pipe.wav");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
    // A device has no size of its own and never ends.
    const std::string device = "/dev/zero";
    const std::string locked = dir.File("locked.bin");
    fixtures::WriteBytes(locked, Pattern(10, 2));
    // The permissions are taken away after the bytes are written, and all of this setup comes
    // before the switch to another user below.
    std::filesystem::permissions(locked, std::filesystem::perms::none);
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);  // the user nobody reaches the files
    // The bad file stands first in one row and second in the next, so both openings are checked.
    // The device is paired with itself: its bytes would never differ and never end, so only a
    // refusal gets the loop past that row.
    struct {
        std::string A, B, Named;
    } const cases[] = {{missing, present, missing}, {present, missing, missing}, {folder, present, folder},
                       {present, folder, folder},   {pipe, present, pipe},       {present, pipe, pipe},
                       {device, device, device},    {locked, present, locked},   {present, locked, locked}};
    // Root reads a file whatever its permissions: check as a user.
    const fixtures::TAsNobody user;
    for (const auto& c : cases) {
        try {
            compare::FilesHaveSameBytes(Q(c.A), Q(c.B));
            ADD_FAILURE() << "no error for " << c.A << " / " << c.B;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.Named), std::string::npos) << e.what();
        }
    }
}

TEST(FilesHaveSameBytes, PseudoFilesThatReportNoSizeAreReadToTheirEnds)
{
    // Files under /proc report a size of 0 whatever they hold.
    fixtures::TempDir dir;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)), {});
    // An empty command line would make the copy empty too, and the checks below would pass without
    // a byte being read.
    ASSERT_FALSE(cmdline.empty());
    const std::string copy = dir.File("cmdline");
    fixtures::WriteBytes(copy, Bytes(cmdline.begin(), cmdline.end()));
    // Both report a size of 0, so the sizes agree and only the contents can tell them apart.
    EXPECT_FALSE(compare::FilesHaveSameBytes(Q("/proc/self/cmdline"), Q("/proc/self/environ")));
    // Here the reported sizes are 0 and the copy's real length, yet the contents are equal: a
    // difference in size must not decide for such a file, on either side.
    EXPECT_TRUE(compare::FilesHaveSameBytes(Q("/proc/self/cmdline"), Q(copy)));
    EXPECT_TRUE(compare::FilesHaveSameBytes(Q(copy), Q("/proc/self/cmdline")));
    const std::string other = dir.File("other");
    // The same length as the command line, so the answer has to come from the bytes.
    fixtures::WriteBytes(other, Pattern(cmdline.size(), 5));
    EXPECT_FALSE(compare::FilesHaveSameBytes(Q(other), Q("/proc/self/cmdline")));
}

TEST(FilesHaveSameBytes, ShortReadsAreReadOnAndAFileThatShrinksIsAnErrorNamingIt)
{
    fixtures::TempDir dir;
    const Bytes big = Pattern(3 * kMiB + 5, 4);
    const std::string a = dir.File("a.bin"), b = dir.File("b.bin");
    fixtures::WriteBytes(a, big);
    fixtures::WriteBytes(b, big);
    {
        const readfaults::TScope faults;
        // Only b is read in small pieces, so its bytes must still be lined up with the larger
        // reads of a.
        readfaults::ShortReads(b, 1000);
        EXPECT_TRUE(compare::FilesHaveSameBytes(Q(a), Q(b))) << "reads of at most 1000 bytes";
        // The difference sits in the very last byte: a comparison that took a short read for the
        // end of the file would miss it.
        fixtures::WriteBytes(b, With(big, big.size() - 1, big.back() ^ 1));
        readfaults::ShortReads(b, 1000);
        EXPECT_FALSE(compare::FilesHaveSameBytes(Q(a), Q(b))) << "the last byte differs";
        fixtures::WriteBytes(b, big);
    }
    // Cut to 1,572,864 bytes, the file still has half a MiB beyond the point that sets off the
    // cut; cut to 0, it has nothing left there. Neither may pass for an ordinary difference.
    for (const std::int64_t cutTo : {std::int64_t(kMiB + kMiB / 2), std::int64_t(0)}) {
        const readfaults::TScope faults;
        // The previous round left b cut short, so its full contents are put back before the next
        // fault is set.
        fixtures::WriteBytes(b, big);
        readfaults::TruncateWhenReadPast(b, kMiB, cutTo);
        try {
            const bool same = compare::FilesHaveSameBytes(Q(a), Q(b));
            ADD_FAILURE() << "an answer (" << same << ") for a file cut to " << cutTo << " while it was read";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(b), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("changed while it was read"), std::string::npos) << e.what();
        }
    }
}

}  // namespace
