// The Steam file table read from hand-built patches, and written back by the patch maker's writer.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "engine/streams/md5.hpp"
#include "engine/formats/steam_table.hpp"
#include "tests/support/files.hpp"
#include "tests/support/patch_writer.hpp"

using namespace testing_support;

namespace {

// Copies the bytes of a view into a buffer, so that they can be compared with the expected buffers
// by value.
buffer to_buffer(engine::byte_view v)
{
    return buffer(v.begin(), v.end());
}

}  // namespace

TEST(ReadSteamTable, ReadsEveryFieldOfAHandBuiltPatch)
{
    buffer area = random_bytes(30, 1);
    std::vector<steam_entry> entries(3);
    // NUL bytes in the name field are dropped and the parts joined, wherever they stand: this one
    // must read as "sub/a.bin".
    entries[0].name = {'s', 0, 'u', 'b', '/', 0, 'a', '.', 'b', 'i', 'n'};
    // Offsets count from the start of the data area, not of the patch: 10 with size 15 gives the
    // area's bytes 10 to 24.
    entries[0].offset = 10;
    entries[0].size = 15;
    entries[0].digest = random_bytes(16, 2);
    // C0 AF is an overlong form of "/", which UTF-8 forbids. The reader must still return the
    // entry and only flag its name.
    entries[1].name = {'b', 'a', 'd', 0xC0, 0xAF};
    entries[1].offset = 25;
    // In 32 bits, 25 + 0xFFFFFFFF would wrap to 24, before the start. Clipped to the 30-byte area,
    // the delta is its last 5 bytes.
    entries[1].size = 0xFFFFFFFFu;  // runs past the area: clipped, not wrapped
    entries[1].digest = random_bytes(16, 3);
    // Fills the name field to its last byte, so no NUL ends it and the reader must stop at the
    // field's width.
    entries[2].name = buffer(72, 'n');
    // Starts far past the area. A wrapped end would be 0x10, which lies inside it; the delta must
    // be empty instead.
    entries[2].offset = 0xFFFFFFF0u;
    entries[2].size = 0x20;
    const buffer patch = make_steam_patch(entries, area);

    const engine::steam_table t = engine::read_steam_table(patch);
    EXPECT_EQ(t.count, 3u);
    EXPECT_EQ(to_buffer(t.data_area), area);
    ASSERT_EQ(t.entries.size(), 3u);
    EXPECT_EQ(t.entries[0].name, "sub/a.bin");
    EXPECT_TRUE(t.entries[0].name_is_utf8);
    EXPECT_EQ(t.entries[0].offset, 10u);
    EXPECT_EQ(t.entries[0].size, 15u);
    EXPECT_EQ(buffer(t.entries[0].digest.begin(), t.entries[0].digest.end()), entries[0].digest);
    EXPECT_TRUE(t.entries[0].digest_whole);
    EXPECT_EQ(to_buffer(t.entries[0].delta), buffer(area.begin() + 10, area.begin() + 25));
    EXPECT_FALSE(t.entries[1].name_is_utf8);
    EXPECT_EQ(to_buffer(t.entries[1].delta), buffer(area.begin() + 25, area.end()));
    EXPECT_EQ(t.entries[2].name, std::string(72, 'n'));
    EXPECT_TRUE(t.entries[2].delta.empty());
}

TEST(ReadSteamTable, ATableCutShortKeepsOnlyTheEntriesThatBegin)
{
    std::vector<steam_entry> entries(2);
    entries[0].name = bytes_of("a.bin");
    entries[0].digest = random_bytes(16, 4);
    entries[1].name = bytes_of("b.bin");
    entries[1].digest = random_bytes(16, 5);
    struct row {
        const char* name;
        std::uint16_t count;
        std::size_t cut_at;
        std::size_t entries;
        bool second_digest_whole;
    };
    // The header takes 16 bytes and an entry 96: 72 for the name, 4 each for offset and size, 16
    // for the digest. The digest thus starts at byte 80 of its entry, and a cut after 90 leaves 10
    // bytes of it. A cut at 15 leaves one of the two count bytes, and no entry may come of it.
    const row rows[] = {
        {"second digest keeps 10 bytes", 2, 16 + 96 + 90, 2, false},
        {"count past the end", 65535, 16 + 2 * 96, 2, true},
        {"header only", 65535, 16, 0, true},
        {"count field cut short", 0, 15, 0, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // The count written in the header is the row's and need not match the two entries that are
        // there.
        const buffer patch = truncated(make_steam_patch(entries, {}, r.count), r.cut_at);
        const engine::steam_table t = engine::read_steam_table(patch);
        EXPECT_EQ(t.entries.size(), r.entries);
        EXPECT_TRUE(t.data_area.empty());
        // The rows without entries have no second digest to look at; their last column has no
        // meaning.
        if (r.entries == 2) {
            EXPECT_EQ(t.entries[1].digest_whole, r.second_digest_whole);
        }
    }
}

TEST(SteamPatchWriter, WritesWhatTheHandBuiltFixtureHolds)
{
    // Covers a plain name, a name with multi-byte characters and an empty delta, and a name that
    // fills all 72 bytes.
    const std::vector<steam_file> files = {
        {"a.bin", random_bytes(100, 6), random_bytes(40, 7)},
        {"sub/données.arc", random_bytes(50, 8), {}},
        {std::string(72, 'x'), random_bytes(10, 9), random_bytes(3, 10)},
    };
    engine::steam_patch_parts parts;
    for (const steam_file& f : files)
        engine::add_steam_entry(parts, f.name, engine::md5(f.original), f.delta);
    // The head is made from the parts as they stand, so it comes after the last entry is added,
    // although it is written first.
    const engine::bytes head = engine::steam_patch_head(parts);
    buffer written(head.begin(), head.end());
    written.insert(written.end(), parts.table.begin(), parts.table.end());
    written.insert(written.end(), parts.area.begin(), parts.area.end());

    // The fixture fills the unused bytes 6 to 13 with 0x55; the writer puts zeros there.
    buffer expected = make_steam_patch(files);
    std::fill(expected.begin() + 6, expected.begin() + 14, std::uint8_t(0));
    EXPECT_EQ(written, expected);

    const engine::steam_table t = engine::read_steam_table(written);
    ASSERT_EQ(t.entries.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].name);
        EXPECT_EQ(t.entries[i].name, files[i].name);
        EXPECT_EQ(to_buffer(t.entries[i].delta), files[i].delta);
        // The digest is that of the original file, which is how a patch recognises the file it
        // applies to.
        EXPECT_EQ(t.entries[i].digest, engine::md5(files[i].original));
    }
}

TEST(SteamPatchWriter, RefusesWhatAnEntryCannotHold)
{
    // Shared by all the rows on purpose: a refused entry must leave the count and the table as
    // they were.
    engine::steam_patch_parts parts;
    struct row {
        const char* name;
        std::string file_name;
        const char* words;
    };
    const row rows[] = {
        {"73 bytes", std::string(73, 'y'), "takes 73 bytes, more than the 72"},
        {"not UTF-8", "bad\xff.bin", "is not valid UTF-8"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string m =
            message_of([&] { engine::add_steam_entry(parts, r.file_name, {}, {}); });
        EXPECT_NE(m.find(r.words), std::string::npos) << m;
        EXPECT_EQ(parts.count, 0u);
        EXPECT_TRUE(parts.table.empty());
    }
    // Set directly instead of adding 65535 entries. This is the largest value that the 16-bit
    // count can hold, so one more file must be refused.
    parts.count = 65535;
    const std::string full = message_of([&] { engine::check_steam_entry(parts, "one.more"); });
    EXPECT_NE(full.find("more than 65535 files"), std::string::npos) << full;
}
