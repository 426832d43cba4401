// The fixture writers themselves: what other tests build on must lay bytes where it says.
#include <gtest/gtest.h>

#include "tests/support/bsdiff_tool.hpp"
#include "tests/support/cia_writer.hpp"
#include "tests/support/files.hpp"
#include "tests/support/patch_writer.hpp"

using namespace testing_support;

namespace {

// Reads four bytes low byte first. Each byte is widened before its shift, so the arithmetic stays
// unsigned. The buffer must hold at least `at` + 4 bytes.
std::uint32_t u32_at(const buffer& b, std::size_t at)
{
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}

}  // namespace

TEST(CiaWriter, SimpleCiaPutsTheRomfsWhereItsFieldsSay)
{
    const buffer romfs = random_bytes(1024, 1);
    const buffer cia = simple_cia(romfs);
    const romfs_place place = romfs_place_of(simple_cia_layout(romfs));
    // Parts begin on 64-byte boundaries, so the 0x2020-byte header takes up 0x2040. The sum,
    // 0x3900, is where the content starts.
    const std::uint64_t start = 0x2040 + 0xA00 + 0x380 + 0xB40;
    EXPECT_EQ(u32_at(cia, 0), 0x2020u);
    EXPECT_EQ(u32_at(cia, 8), 0xA00u);
    EXPECT_EQ(std::string(cia.begin() + start + 0x100, cia.begin() + start + 0x104), "NCCH");
    // Sizes and offsets inside the content count units of 512 bytes: one unit ahead of the RomFS
    // and two for its 1024 bytes make three.
    EXPECT_EQ(u32_at(cia, start + 0x104), 3u);
    EXPECT_EQ(u32_at(cia, start + 0x1B0), 1u);
    EXPECT_EQ(u32_at(cia, start + 0x1B4), 2u);
    EXPECT_EQ(place.offset, start + 512);
    EXPECT_EQ(place.length, 1024u);
    EXPECT_EQ(cia.size(), start + 512 + 1024);
    EXPECT_EQ(buffer(cia.begin() + place.offset, cia.end()), romfs);
}

TEST(CiaWriter, ContentsArePaddedToMediaUnitsAndMetaFollows)
{
    cia_layout l;
    // Even a one-byte header takes up 64 bytes, while the parts of size zero take none, so the
    // first content starts at 64.
    l.header_size = 1;
    l.cert_size = l.ticket_size = l.tmd_size = 0;
    l.meta_size = 10;
    cia_content a;
    a.romfs = buffer(100, 7);
    a.extra = buffer(3, 8);
    cia_content b;
    b.romfs_offset_units = 2;
    b.romfs = buffer(512, 9);
    // Overrides the size field alone. The content really takes three units, 1536 bytes, as the
    // total below confirms.
    b.content_units = 77;
    l.contents = {a, b};
    const buffer cia = make_cia(l);
    // Content a has 512 bytes ahead of its RomFS, then 100 + 3 bytes rounded up to 512. Content b
    // has its RomFS two units in, 1024 + 512. The meta's 10 bytes round up to 64.
    EXPECT_EQ(cia.size(), 64u + 1024 + 1536 + 64);
    EXPECT_EQ(u32_at(cia, 64 + 0x104), 2u);
    EXPECT_EQ(u32_at(cia, 64 + 0x1B4), 1u);
    EXPECT_EQ(u32_at(cia, 64 + 1024 + 0x104), 77u);
    EXPECT_EQ(romfs_place_of(l, 1).offset, 64u + 1024 + 1024);
    EXPECT_EQ(cia[64 + 1024 + 1024], 9);
    EXPECT_EQ(cia[cia.size() - 64], 0xE1);  // the meta's 10 bytes, padded with zeros
    // The tenth and last meta byte: 64 - 9 = 55 from the end.
    EXPECT_EQ(cia[cia.size() - 55], 0xE1);
    EXPECT_EQ(cia.back(), 0);
}

TEST(PatchWriter, LaysOutPiecesBackToBackAndEncryptsThePayload)
{
    const ds_section game{bytes_of("head"), bytes_of("delta"), bytes_of("foot")};
    // The empty delta checks that a piece without bytes shifts nothing. The game pieces take 4 + 5
    // + 4 = 13 bytes, "H" sits at 13 and the foot follows at 14.
    const ds_section dlc{bytes_of("H"), {}, bytes_of("FF")};
    const ds_layout l = lay_out_pieces(game, dlc);
    EXPECT_EQ(text_of(l.plain_payload), "headdeltafootHFF");
    EXPECT_EQ(l.game.romfsoff, 4u);
    EXPECT_EQ(l.dlc.footoff, 14u);
    EXPECT_EQ(l.dlc.footsize, 2u);
    const buffer patch = make_3ds_patch(game, dlc);
    // The plain payload is exactly 16 bytes, so PKCS#7 adds a whole block and the encrypted part
    // is 32.
    ASSERT_EQ(patch.size(), 64u + 32);
    EXPECT_EQ(buffer(patch.begin(), patch.begin() + 6), (buffer{'Q', 'Z', 'P', 0, 0, 1}));
    // 8 bytes into the game descriptor is its RomFS offset; 16 bytes into the DLC descriptor is
    // its foot offset.
    EXPECT_EQ(u32_at(patch, 16 + 8), 4u);
    EXPECT_EQ(u32_at(patch, 40 + 16), 14u);
    EXPECT_EQ(encrypt_payload(buffer(16, 16), kTestKey, kTestIv).size(), 32u);
    EXPECT_THROW(encrypt_unpadded(buffer(15), kTestKey, kTestIv), std::runtime_error);
}

TEST(PatchWriter, SteamTableHoldsNamesOffsetsAndDigests)
{
    // The second original is empty so that its digest is a well-known constant.
    const buffer patch = make_steam_patch({{"a.bin", bytes_of("old"), bytes_of("D1")},
                                           {"dir/b.bin", bytes_of(""), bytes_of("D22")}});
    ASSERT_EQ(patch.size(), 16u + 2 * 96 + 5);
    EXPECT_EQ(patch[14], 2);
    EXPECT_EQ(patch[15], 0);
    // Reading it as a C string works because zeros fill the rest of the name field.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&patch[16])), "a.bin");
    // The second entry starts at 16 + 96, and its offset follows the 72-byte name. It is 2 because
    // "D1" comes first in the data area.
    EXPECT_EQ(u32_at(patch, 16 + 96 + 72), 2u);
    EXPECT_EQ(u32_at(patch, 16 + 96 + 76), 3u);
    // MD5 of the empty string, d41d8cd98f00b204e9800998ecf8427e.
    EXPECT_EQ(patch[16 + 96 + 80], 0xd4);
    EXPECT_EQ(patch[16 + 96 + 95], 0x7e);
    EXPECT_EQ(text_of(buffer(patch.end() - 5, patch.end())), "D1D22");
    EXPECT_EQ(truncated(patch, 20).size(), 20u);
}

TEST(BsdiffTool, ReferenceToolsRoundTrip)
{
    // One changed byte and 300 inserted ones make the delta cover both an edit in place and a
    // shift of everything after it.
    const buffer old = random_bytes(5000, 2);
    buffer neu = old;
    neu[100] ^= 0xFF;
    neu.insert(neu.begin() + 2000, 300, 0x42);
    const buffer delta = run_bsdiff(old, neu);
    EXPECT_EQ(text_of(truncated(delta, 8)), "BSDIFF40");
    EXPECT_EQ(run_bspatch(old, delta), neu);
    EXPECT_THROW(run_bspatch(old, bytes_of("not a delta")), std::runtime_error);
}
