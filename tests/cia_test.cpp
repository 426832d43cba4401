/*
 * Checks how the engine finds and reads the RomFS inside a CIA file, on archives built in memory.
 * A test fills in a cia_layout, make_cia turns it into bytes, file_in_dir puts those on disk, and
 * the bytes or range the engine gives back are compared with the RomFS that went in or with the
 * place romfs_place_of computes. getromfs is held to the first content and getdlcromfs to the
 * largest one, while both forms of locate_romfs must agree with those two readers. Sizes are often
 * in media units of 512 bytes, and many cases are made by cutting a good file short or overwriting
 * a field in it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "engine/formats/cia.hpp"
#include "tests/support/cia_writer.hpp"
#include "tests/support/files.hpp"
#include "tests/support/patch_writer.hpp"

using namespace testing_support;

namespace {

engine::section section_of(bool dlc)
{
    return dlc ? engine::section::dlc : engine::section::game;
}

// Brings the engine's byte container to the type the expected values have, so that EXPECT_EQ can
// compare the two.
buffer to_buffer(const engine::bytes& b)
{
    return buffer(b.begin(), b.end());
}

// A content whose real length is `units` media units: header area, RomFS, padding.
cia_content content_of(std::uint32_t units, std::uint32_t seed)
{
    cia_content c;
    // One unit of RomFS; the seed makes it differ between contents of equal size, so a test can
    // tell which one was read.
    c.romfs = random_bytes(512, seed);
    // The header and the RomFS take two units, so `units` must be at least 2: the subtraction is
    // unsigned and would wrap below that. With 5 units the padding is 3 * 512 = 1536 bytes of the
    // seed's value.
    c.extra = buffer(std::size_t(units - 2) * 512, std::uint8_t(seed));
    return c;
}

// An archive with nothing between its header and its contents. The 32-byte header is rounded up to
// 64, so the first content starts at byte 64 and offsets can be worked out by hand.
cia_layout bare_layout(std::vector<cia_content> contents)
{
    cia_layout l;
    l.header_size = 32;
    l.cert_size = l.ticket_size = l.tmd_size = 0;
    l.contents = std::move(contents);
    return l;
}

// A CIA file in a scratch directory of its own. `dir` must stay declared before `path`, since
// members are initialised in that order and `path` is built from `dir.path`. The file name has a
// space and accented letters, so the tests that look for the path in a message cover those too.
struct file_in_dir {
    scratch_dir dir;
    std::filesystem::path path;
    explicit file_in_dir(const buffer& content) : path(dir.path / "jeu été.cia")
    {
        write_bytes(path, content);
    }
};

}  // namespace

TEST(Blocksround, RoundsUpToSixtyFour)
{
    // Multiples of 64, 0 included, stay as they are. The last row needs 64-bit arithmetic: in 32
    // bits the rounded value would wrap to 0.
    const std::pair<std::uint64_t, std::uint64_t> rows[] = {{0, 0},
                                                            {1, 64},
                                                            {63, 64},
                                                            {64, 64},
                                                            {65, 128},
                                                            {0x2020, 0x2040},
                                                            {0xFFFFFFFF, 0x100000000}};
    for (const auto& [n, rounded] : rows) {
        SCOPED_TRACE(n);
        EXPECT_EQ(engine::blocksround(n), rounded);
    }
}

TEST(Getromfs, FollowsTheHeaderSizesToTheFirstContent)
{
    const buffer romfs = random_bytes(1536, 7);
    struct row {
        const char* name;
        std::uint32_t header, cert, ticket, tmd, meta, romfs_offset;
    };
    // Each part before the contents is padded to 64 bytes, so these sizes try both sides of that
    // edge. In the 65, 63, 65, 128 row the parts take 128 + 64 + 128 + 128, and the first content
    // starts at byte 448. The meta size must not move it, as that block comes after the contents.
    const row rows[] = {
        {"usual sizes", 0x2020, 0xA00, 0x350, 0xB34, 0, 1},
        {"usual sizes with meta", 0x2020, 0xA00, 0x350, 0xB34, 0x3AC0, 1},
        {"header of 1 byte", 1, 0xA00, 0x350, 0xB34, 0, 1},
        {"header of 24 bytes", 24, 0, 0, 0, 0, 1},
        {"header of 64 bytes", 64, 1, 1, 1, 7, 1},
        {"header of 65 bytes", 65, 63, 65, 128, 0, 1},
        {"no chain, ticket or TMD", 0x2020, 0, 0, 0, 0, 1},
        {"RomFS three units in", 0x2020, 0xA00, 0x350, 0xB34, 0, 3},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        cia_layout l;
        l.header_size = r.header;
        l.cert_size = r.cert;
        l.ticket_size = r.ticket;
        l.tmd_size = r.tmd;
        l.meta_size = r.meta;
        cia_content c;
        c.romfs = romfs;
        c.romfs_offset_units = r.romfs_offset;
        c.extra = bytes_of("trailing bytes of the content");
        // The second content, at 9 units, is larger than the first in every row, so a reader that
        // went for the largest would fail here.
        l.contents = {c, content_of(9, 8)};
        file_in_dir f(make_cia(l));
        EXPECT_EQ(to_buffer(engine::getromfs(f.path)), romfs);
    }
}

TEST(Getromfs, TakesWhatTheFieldsSayAndWhatTheFileHolds)
{
    const buffer romfs = random_bytes(2048, 11);
    const cia_layout normal = simple_cia_layout(romfs);
    const buffer whole = make_cia(normal);
    const romfs_place place = romfs_place_of(normal);
    // The RomFS must end the file: the row with the huge size field expects exactly the RomFS
    // back, which holds only if no byte follows it.
    ASSERT_EQ(place.offset + place.length, whole.size());

    cia_layout empty_romfs = normal;
    empty_romfs.contents[0].romfs_units = 0;
    cia_layout no_magic = normal;
    no_magic.contents[0].magic = false;
    cia_layout huge = normal;
    // As a count of 512-byte units this claims about 2 TB, so room must be reserved by what the
    // file holds and not by the field.
    huge.contents[0].romfs_units = 0xFFFFFFFF;
    cia_layout two_units = normal;
    two_units.contents[0].romfs_units = 2;

    struct row {
        const char* name;
        buffer file;
        buffer expected;
    };
    // A short file is no error here: the result is whatever part of the RomFS is present, down to
    // nothing. The cut at 0x1B2 falls two bytes into the RomFS offset field, which starts at 0x1B0
    // of the NCCH header.
    const row rows[] = {
        {"RomFS size 0 gives nothing", make_cia(empty_romfs), {}},
        {"no NCCH magic is no matter", make_cia(no_magic), romfs},
        {"size field smaller than the bytes", make_cia(two_units), truncated(romfs, 1024)},
        {"file ends inside the RomFS", truncated(whole, place.offset + 1000),
         truncated(romfs, 1000)},
        {"file ends at the RomFS", truncated(whole, place.offset), {}},
        {"file ends inside the RomFS fields", truncated(whole, place.offset - 512 + 0x1B2), {}},
        {"size field of 2 TB in a small file", make_cia(huge), romfs},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        file_in_dir f(r.file);
        const engine::bytes got = engine::getromfs(f.path);
        EXPECT_EQ(to_buffer(got), r.expected);
        // Never more room than the file could give.
        EXPECT_LE(got.capacity(), r.file.size());
    }
}

TEST(Getromfs, HeadAndFootAroundTheRomfsRebuildTheFile)
{
    const buffer romfs = random_bytes(4096, 12);
    cia_layout l = simple_cia_layout(romfs);
    l.meta_size = 0x3AC0;
    // With these bytes and the meta block, the file goes on after the RomFS. One byte too many or
    // too few in the result would then shift the foot and break the comparison.
    l.contents[0].extra = random_bytes(700, 13);
    const buffer cia = make_cia(l);
    file_in_dir f(cia);
    const engine::bytes got = engine::getromfs(f.path);
    const romfs_place place = romfs_place_of(l);
    buffer rebuilt(cia.begin(), cia.begin() + place.offset);
    rebuilt.insert(rebuilt.end(), got.begin(), got.end());
    rebuilt.insert(rebuilt.end(), cia.begin() + place.offset + place.length, cia.end());
    EXPECT_EQ(rebuilt, cia);
}

TEST(Getromfs, NegativeSkipsAndUnreadableFilesFail)
{
    cia_layout zero_header = simple_cia_layout(random_bytes(512, 1));
    zero_header.header_size = 0;
    cia_layout zero_offset = simple_cia_layout(random_bytes(512, 1));
    zero_offset.contents[0].romfs_offset_units = 0;
    struct row {
        const char* name;
        buffer file;
        std::vector<std::string> words;  // the message holds each
    };
    // The negative numbers are the skips left after the fields are read. The RomFS offset and size
    // fields end at 0x1B0 + 8 = 440 bytes into the content, so an offset of 0 means a skip of 0 -
    // 440. An empty file fails just as a header size of 0 does.
    const row rows[] = {
        {"empty file", {}, {"archive header size 0", "-24"}},
        {"archive header size 0", make_cia(zero_header), {"archive header size 0", "-24"}},
        {"RomFS offset 0", make_cia(zero_offset), {"content 1", "offset 0", "-440"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        file_in_dir f(r.file);
        for (const auto& extract : {engine::getromfs, engine::getdlcromfs}) {
            const std::string m = message_of([&] { extract(f.path); });
            EXPECT_NE(m.find(f.path.string()), std::string::npos) << m;
            for (const std::string& w : r.words)
                EXPECT_NE(m.find(w), std::string::npos) << m;
        }
    }

    scratch_dir dir;
    // A missing file, a directory, an empty path and a device that never ends all fail at opening.
    // For the empty path the text looked for is only the fixed part of the message.
    for (const auto& path : {dir.path / "absent.cia", dir.path, std::filesystem::path(),
                             std::filesystem::path("/dev/urandom")}) {
        SCOPED_TRACE(path);
        const std::string m = message_of([&] { engine::getromfs(path); });
        EXPECT_NE(m.find("cannot open CIA file " + path.string()), std::string::npos) << m;
    }
}

TEST(Getromfs, RefusesAPipeEvenWithAWholeCiaFileInIt)
{
    // Each opening of a FIFO would get different bytes (getdlcromfs opens the file twice), so a
    // pipe is refused, at once, writer or not.
    const buffer cia = simple_cia(random_bytes(4096, 21));
    ASSERT_LT(cia.size(), 65536u);  // fits in the pipe, so the write below cannot block
    scratch_dir dir;
    const auto fifo = dir.path / "pipe.cia";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto expect_refused = [&](const char* when) {
        SCOPED_TRACE(when);
        // Each lambda has its own type, so they are wrapped in std::function to stand in one list;
        // this also drops the values they return.
        for (const auto& read : {std::function<void()>([&] { engine::getromfs(fifo); }),
                                 std::function<void()>([&] { engine::getdlcromfs(fifo); }),
                                 std::function<void()>([&] { engine::locate_romfs(engine::section::game, fifo); }),
                                 std::function<void()>([&] { engine::locate_romfs(engine::section::dlc, fifo); })}) {
            const std::string m = message_of(read);
            EXPECT_NE(m.find("cannot open CIA file " + fifo.string() + ": not a regular file"),
                      std::string::npos)
                << m;
        }
    };
    // An ordinary blocking open of a FIFO for reading waits for a writer, so here a reader that
    // opened it that way would hang the test.
    expect_refused("no writer");
    // Opening for both reading and writing does not wait for another process on Linux, and keeps
    // the written bytes in the pipe while the readers are tried.
    const int fd = ::open(fifo.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, cia.data(), cia.size()), ssize_t(cia.size()));
    expect_refused("a whole CIA file waiting in the pipe");
    ::close(fd);
}

TEST(Getdlcromfs, EarliestOfEqualLargestContentsWins)
{
    struct row {
        const char* name;
        std::vector<std::uint32_t> units;
        std::size_t chosen;
    };
    // `chosen` is an index into `units`. In 3, 5, 5 the third content equals the second but must
    // not replace it, so only a strictly larger size may take the lead.
    const row rows[] = {
        {"3, 5, 5", {3, 5, 5}, 1},
        {"one content", {4}, 0},
        {"largest first", {9, 3, 9}, 0},
        {"largest last", {2, 3, 4}, 2},
        {"all equal", {3, 3, 3}, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<cia_content> contents;
        for (std::size_t i = 0; i < r.units.size(); ++i)
            contents.push_back(content_of(r.units[i], std::uint32_t(100 + i)));
        const cia_layout l = bare_layout(contents);
        file_in_dir f(make_cia(l));
        EXPECT_EQ(to_buffer(engine::getdlcromfs(f.path)), contents[r.chosen].romfs);
        // The same file read as a game gives the first content, whatever the sizes.
        EXPECT_EQ(to_buffer(engine::getromfs(f.path)), contents[0].romfs);
    }
}

TEST(Getdlcromfs, FirstPassStopsAtTheFirstContentWithoutMagic)
{
    cia_content small = content_of(3, 1);
    cia_content plain = content_of(8, 2);
    plain.magic = false;
    cia_content large = content_of(9, 3);

    // The larger content after the one without magic is never seen.
    file_in_dir f(make_cia(bare_layout({small, plain, large})));
    // Both later contents are larger than the 3 units of `small`, so getting `small` back shows
    // that neither was considered.
    EXPECT_EQ(to_buffer(engine::getdlcromfs(f.path)), small.romfs);

    // A meta block after the last content is no content either.
    cia_layout with_meta = bare_layout({small, large});
    with_meta.meta_size = 0x3AC0;
    write_bytes(f.path, make_cia(with_meta));
    EXPECT_EQ(to_buffer(engine::getdlcromfs(f.path)), large.romfs);
}

TEST(Getdlcromfs, ContentSizeFieldsDecideTheChoiceAndTheSkips)
{
    // The last content claims more than the file holds: the pass ends at the end of the file, and
    // the claim still makes it the largest.
    cia_content first = content_of(5, 1);
    cia_content last = content_of(4, 2);
    // It holds 4 units but claims 7. By bytes held the first content would win, 5 to 4; by the
    // claim the last one does, 7 to 5.
    last.content_units = 7;
    file_in_dir f(make_cia(bare_layout({first, last})));
    EXPECT_EQ(to_buffer(engine::getdlcromfs(f.path)), last.romfs);

    // A content that claims fewer units than it holds hides what follows it: the next header is
    // looked for inside its bytes, where there is no magic.
    cia_content short_claim = content_of(6, 3);
    // The next header is looked for at 64 + 3 * 512 = 1600, which lies in the padding of this
    // 6-unit content, so the 9-unit content behind it is never reached.
    short_claim.content_units = 3;
    write_bytes(f.path, make_cia(bare_layout({short_claim, content_of(9, 4)})));
    EXPECT_EQ(to_buffer(engine::getdlcromfs(f.path)), short_claim.romfs);
}

TEST(Getdlcromfs, FailuresNameTheFileAndTheNumbers)
{
    cia_content no_magic = content_of(3, 1);
    no_magic.magic = false;
    // The writer puts the computed size where the field says 0; clear the field afterwards.
    buffer zero_file = make_cia(bare_layout({content_of(3, 1), content_of(3, 2)}));
    // The second content starts after the padded archive header, 64 bytes, and the three units of
    // the first one; its size field is the four bytes at 0x104.
    const std::size_t second_at = 64 + 3 * 512;
    for (int i = 0; i < 4; ++i)
        zero_file[second_at + 0x104 + std::size_t(i)] = 0;
    struct row {
        const char* name;
        buffer file;
        std::vector<std::string> words;
    };
    // In the last row the first content is good, yet the whole call fails. The size field ends at
    // 0x104 + 4 = 264 bytes into the content, so a size of 0 would mean a skip of -264, back to
    // the same header.
    const row rows[] = {
        {"no content", make_cia(bare_layout({no_magic})), {"no content"}},
        {"no contents at all", make_cia(bare_layout({})), {"no content"}},
        {"magic and content size 0", zero_file, {"content 2", "content size of 0", "-264"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        file_in_dir f(r.file);
        const std::string m = message_of([&] { engine::getdlcromfs(f.path); });
        EXPECT_NE(m.find(f.path.string()), std::string::npos) << m;
        for (const std::string& w : r.words)
            EXPECT_NE(m.find(w), std::string::npos) << m;
    }
}

TEST(LocateRomfs, BufferAndFileGiveTheRangeThatGetromfsReads)
{
    const buffer romfs = random_bytes(2048, 31);
    const cia_layout normal = simple_cia_layout(romfs);
    const buffer whole = make_cia(normal);
    const romfs_place place = romfs_place_of(normal);
    cia_layout huge = normal;
    huge.contents[0].romfs_units = 0xFFFFFFFF;
    std::vector<cia_content> dlc_contents = {content_of(3, 1), content_of(6, 2), content_of(6, 3)};
    const cia_layout dlc = bare_layout(dlc_contents);
    const buffer dlc_file = make_cia(dlc);
    // Index 1 is the first of the two 6-unit contents. It starts at 64 + 3 * 512 = 1600, and its
    // RomFS one unit later, at 2112.
    const romfs_place dlc_place = romfs_place_of(dlc, 1);

    struct row {
        const char* name;
        buffer file;
        bool dlc;
        engine::romfs_range expected;
    };
    // The offset stays the same when the file is cut, and only the size shrinks, to 0 when nothing
    // of the RomFS is left. In the last row the cut falls inside the chosen content itself, which
    // still wins by the size its header claims.
    const row rows[] = {
        {"whole file", whole, false, {place.offset, place.length}},
        {"file ends inside the RomFS", truncated(whole, place.offset + 1000), false,
         {place.offset, 1000}},
        {"file ends at the RomFS", truncated(whole, place.offset), false, {place.offset, 0}},
        {"size field of 2 TB is clipped to the file", make_cia(huge), false,
         {place.offset, whole.size() - place.offset}},
        {"largest content, earliest of equals", dlc_file, true, {dlc_place.offset, dlc_place.length}},
        {"largest content cut short", truncated(dlc_file, dlc_place.offset + 100), true,
         {dlc_place.offset, 100}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        file_in_dir f(r.file);
        const engine::romfs_range in_buffer = engine::locate_romfs(section_of(r.dlc), r.file, f.path);
        const engine::romfs_range in_file = engine::locate_romfs(section_of(r.dlc), f.path);
        EXPECT_EQ(in_buffer.offset, r.expected.offset);
        EXPECT_EQ(in_buffer.size, r.expected.size);
        EXPECT_EQ(in_file.offset, r.expected.offset);
        EXPECT_EQ(in_file.size, r.expected.size);
        const engine::bytes read = r.dlc ? engine::getdlcromfs(f.path) : engine::getromfs(f.path);
        // Cuts the expected range out of the file's bytes, to show that the readers return exactly
        // what the range covers. Each row must keep offset + size within the file, or these
        // iterators would run past its end.
        const buffer at_range(r.file.begin() + std::ptrdiff_t(r.expected.offset),
                              r.file.begin() + std::ptrdiff_t(r.expected.offset + r.expected.size));
        EXPECT_EQ(to_buffer(read), at_range);
    }
}

TEST(LocateRomfs, BufferAndFileFailAlike)
{
    cia_layout inside_header = simple_cia_layout(random_bytes(512, 41));
    inside_header.contents[0].romfs_offset_units = 0;
    // This file has a RomFS offset of 0 as well, but the archive header is checked first, so its
    // message is the one expected.
    buffer zero_header = make_cia(inside_header);
    for (int i = 0; i < 4; ++i)
        zero_header[std::size_t(i)] = 0;  // archive header size 0
    cia_content no_magic = content_of(3, 1);
    no_magic.magic = false;
    buffer zero_offset = make_cia(inside_header);
    const romfs_place p = romfs_place_of(inside_header);
    for (int i = 0; i < 4; ++i)
        zero_offset[p.offset - 512 + 0x1B0 + std::size_t(i)] = 0;  // RomFS offset 0

    struct row {
        const char* name;
        buffer file;
        bool dlc;
        const char* words;
    };
    const row rows[] = {
        {"archive header size 0", zero_header, false, "archive header size 0"},
        {"RomFS inside the NCCH header", zero_offset, false, "inside its own NCCH header"},
        {"no content for the DLC", make_cia(bare_layout({no_magic})), true, "no content"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        file_in_dir f(r.file);
        // This form works on the bytes it is given; the path is passed along so that its message
        // can name the file and match the other two word for word.
        const std::string from_buffer = message_of([&] {
            engine::locate_romfs(section_of(r.dlc), r.file, f.path);
        });
        const std::string from_file = message_of(
            [&] { engine::locate_romfs(section_of(r.dlc), f.path); });
        const std::string from_reader =
            message_of([&] { r.dlc ? engine::getdlcromfs(f.path) : engine::getromfs(f.path); });
        EXPECT_NE(from_file.find(r.words), std::string::npos) << from_file;
        EXPECT_NE(from_file.find(f.path.string()), std::string::npos) << from_file;
        EXPECT_EQ(from_buffer, from_file);
        EXPECT_EQ(from_reader, from_file);
    }
}
