/*
 * Checks the lowest layer of byte access: little-endian fields read out of a view, sub-ranges cut
 * from a view, and whole files loaded into memory. The first two work on small literal buffers and
 * share one rule, that an offset or size past the end gives less data or none and is no error. The
 * file tests work in scratch directories and follow the opposite rule: what cannot be read throws,
 * with a message that names the file and the cause. A last test compares the process's open
 * descriptors before and after a failed read.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <limits>

#include "engine/files/bytes.hpp"
#include "tests/support/files.hpp"

using namespace testing_support;

// Bytes missing past the end count as zero high bytes. At offset 2 a 32-bit read finds 03 04 05
// and gives 0x00050403, and at offset 5 nothing is left, so the result is 0. The largest offset is
// there because adding the field's width to it wraps to a small number, which a plain end check
// would accept.
TEST(ReadField, FieldsCutShortTakeTheBytesPresent)
{
    const buffer data = {0x01, 0x02, 0x03, 0x04, 0x05};
    struct row {
        std::uint64_t off;
        std::uint32_t u32;
        std::uint16_t u16;
    };
    const row rows[] = {
        {0, 0x04030201, 0x0201},
        {1, 0x05040302, 0x0302},
        {2, 0x050403, 0x0403},
        {4, 0x05, 0x05},
        {5, 0, 0},
        {6, 0, 0},
        {std::numeric_limits<std::uint64_t>::max(), 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.off);
        EXPECT_EQ(engine::read_u32(data, r.off), r.u32);
        EXPECT_EQ(engine::read_u16(data, r.off), r.u16);
    }
    EXPECT_EQ(engine::read_u32({}, 0), 0u);
}

// Several rows have a sum that wraps in 64 bits: 3 + kMax becomes 2, and 7 + (kMax - 6) becomes 0,
// yet both must give everything from the offset on. Two times 0xFFFFFFFF fits in 64 bits and wraps
// only if the sum is cut to 32.
TEST(Cut, ClipsRangesAndNeverWraps)
{
    const buffer data = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    struct row {
        std::uint64_t off, size;
        const char* expected;
    };
    const row rows[] = {
        {0, 8, "abcdefgh"},  {0, 0, ""},      {2, 3, "cde"},   {6, 100, "gh"},
        {8, 1, ""},          {9, 0, ""},      {kMax, 2, ""},   {0xFFFFFFFF, 0xFFFFFFFF, ""},
        {3, kMax, "defgh"},  {7, kMax - 6, "h"}, {1, kMax - 1, "bcdefgh"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.off) + " + " + std::to_string(r.size));
        const engine::byte_view got = engine::cut(data, r.off, r.size);
        EXPECT_EQ(std::string(got.begin(), got.end()), r.expected);
    }
}

TEST(ReadFile, ReadsWholeFilesAndNamesTheOnesItCannot)
{
    scratch_dir dir;
    const buffer content = random_bytes(200000, 3);
    write_bytes(dir.path / "données.bin", content);
    // An empty file is a valid one and gives an empty result, unlike the failures below.
    write_bytes(dir.path / "empty", {});
    const engine::bytes got = engine::read_file(dir.path / "données.bin");
    EXPECT_EQ(buffer(got.begin(), got.end()), content);
    EXPECT_TRUE(engine::read_file(dir.path / "empty").empty());

    const std::string absent = message_of([&] { engine::read_file(dir.path / "absent"); });
    EXPECT_NE(absent.find((dir.path / "absent").string()), std::string::npos) << absent;
    EXPECT_NE(absent.find("No such file"), std::string::npos) << absent;
    const std::string folder = message_of([&] { engine::read_file(dir.path); });
    EXPECT_NE(folder.find("Is a directory"), std::string::npos) << folder;

    // A FIFO nobody writes to is refused at once instead of blocking forever in open().
    ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0600), 0);
    // The second argument is the wording the message puts before the path.
    const std::string fifo = message_of([&] { engine::read_file(dir.path / "fifo", "patch file"); });
    EXPECT_NE(fifo.find("cannot open patch file " + (dir.path / "fifo").string() +
                        ": not a regular file"),
              std::string::npos)
        << fifo;

    // A device never ends; behind a link it must be refused, not read until memory runs out.
    std::filesystem::create_symlink("/dev/zero", dir.path / "zero");
    const std::string device = message_of([&] { engine::read_file(dir.path / "zero"); });
    EXPECT_NE(device.find("not a regular file"), std::string::npos) << device;
}

namespace {

// Listing the directory opens a descriptor of its own, which is counted too. Both calls in the
// test include it, so only the difference between two counts means anything. The AddressSanitizer
// build skips the caller, hence the attribute.
[[maybe_unused]] std::size_t open_descriptors()
{
    return std::size_t(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

}  // namespace

TEST(ReadFile, ClosesTheFileWhenItsBufferCannotBeHad)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer ends the program on an allocation this large";
#else
    // A sparse file larger than memory and swap: sizing the buffer from it fails, and the
    // descriptor must go with the failure.
    scratch_dir dir;
    const auto huge = dir.path / "creux.bin";
    write_bytes(huge, {});
    // Growing the file this way sets its length to 8 TiB without writing any data, so the test
    // needs almost no disk space.
    std::filesystem::resize_file(huge, std::uintmax_t(1) << 43);
    // Taken after the file is written and resized, so the read is the only step between the two
    // counts.
    const std::size_t before = open_descriptors();
    EXPECT_ANY_THROW(engine::read_file(huge));
    EXPECT_EQ(open_descriptors(), before);
#endif
}
