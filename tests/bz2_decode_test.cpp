// The program's own bzip2 block decoder against the bzip2 tool and libbz2: every block the tool
// writes is accepted and decoded to the tool's input, whatever the number of side-by-side walks
// and the output room; anything unusual is refused, and the block path then gives exactly what
// libbz2 gives.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/streams/bz2_blocks.hpp"
#include "engine/streams/bz2_decode.hpp"
#include "tests/support/bsdiff_tool.hpp"
#include "tests/support/files.hpp"

namespace {

using testing_support::buffer;
using testing_support::random_bytes;

// Goes through a file because the tool names its own output, adding .bz2 to the input's name. The
// level must be one digit, 1 to 9, and sets the block size in units of 100,000 bytes.
buffer bzip2_tool(const buffer& plain, int level)
{
    const testing_support::scratch_dir dir;
    const std::filesystem::path file = dir.path / "plain";
    testing_support::write_bytes(file, plain);
    std::string flag = "-";
    flag += std::to_string(level);
    testing_support::run_program({"/usr/bin/bzip2", "-k", flag, file.string()});
    return testing_support::read_bytes(dir.path / "plain.bz2");
}

// The segments between the magics of a stream with no false ones: [begin, end) of each block.
std::vector<std::pair<std::uint64_t, std::uint64_t>> blocks_of(const buffer& stream)
{
    std::vector<std::pair<std::uint64_t, std::uint64_t>> blocks;
    // The stream header, "BZh" and the size digit, takes 32 bits, so the first magic can only
    // stand at bit 32. For empty input that is already the end magic, and the list stays empty.
    std::optional<engine::bz2_mark> m = engine::find_bz2_mark(stream, 32, 33);
    while (m && !m->end) {
        const std::uint64_t begin = m->bit;
        // The search restarts one bit further on, or it would find the same magic again. Blocks
        // are not byte-aligned, so positions are in bits. The magic found closes this block and,
        // unless it is the end magic, opens the next.
        m = engine::find_bz2_mark(stream, begin + 1, UINT64_MAX);
        if (m)
            blocks.emplace_back(begin, m->bit);
    }
    if (!m)
        ADD_FAILURE() << "no end magic";
    return blocks;
}

// Ours alone: the bytes, or nothing when it refuses.
std::optional<buffer> decode_own(const buffer& stream, std::uint64_t begin, std::uint64_t end, char level,
                                 unsigned lanes, std::uint64_t room)
{
    engine::bz2_block_decoder d;
    if (!engine::bz2_decode_start(d, stream, begin, end, level, lanes))
        return std::nullopt;
    buffer out;
    buffer chunk(room);
    // A return of 0 ends the output but does not say whether the block was good. That verdict
    // comes from the finish call, so bytes collected here count only once it succeeds. Each round
    // appends just the part of the chunk that was filled.
    while (const std::uint64_t got = engine::bz2_decode_output(d, chunk.data(), room))
        out.insert(out.end(), chunk.begin(), chunk.begin() + std::ptrdiff_t(got));
    if (!engine::bz2_decode_finish(d))
        return std::nullopt;
    return out;
}

struct block_outcome {
    bool ok = false;
    buffer bytes;
};

// The block path (ours first, or libbz2 alone), its runs put together.
block_outcome decode_block(const buffer& stream, std::uint64_t begin, std::uint64_t end, char level, bool own)
{
    const auto next_chunk = [](std::uint64_t, engine::bytes&) { return true; };
    const engine::bz2_block_result r =
        engine::decode_bz2_block(stream, begin, end, level, 1 << 16, next_chunk, "stream", own);
    block_outcome o;
    o.ok = r.ok;
    // A run is a count of zeros followed by literal data, so the zeros must go in first to keep
    // the order. The runs are joined even when the block failed, which lets the tests compare what
    // both paths leave behind on an error.
    for (const engine::bz2_run& run : r.runs) {
        o.bytes.insert(o.bytes.end(), run.zeros, 0);
        o.bytes.insert(o.bytes.end(), run.data.begin(), run.data.end());
    }
    return o;
}

// Whole units are added until the size is reached or passed, then the excess is trimmed, so the
// last unit may be partial. The unit must not be empty, or the loop would not end.
buffer repeated(const std::string& unit, std::size_t size)
{
    buffer b;
    while (b.size() < size)
        b.insert(b.end(), unit.begin(), unit.end());
    b.resize(size);
    return b;
}

buffer text(std::size_t size)
{
    std::string t;
    for (int i = 0; t.size() < size; ++i)
        t += "ligne " + std::to_string(i * 7919 % 100003) + " : le chevalier trouve une carte\n";
    return buffer(t.begin(), t.begin() + std::ptrdiff_t(size));
}

TEST(Bz2Decode, DecodesWhatTheBzip2ToolWrites)
{
    buffer all_values;
    // Since 37 is odd, each stretch of 256 steps hits every byte value once. The values appear
    // three times over, and no two neighbours are equal.
    for (int i = 0; i < 256 * 3; ++i)
        all_values.push_back(std::uint8_t(i * 37));
    buffer mixed = text(400000);
    const buffer noise = random_bytes(150000, 5);
    mixed.insert(mixed.end(), noise.begin(), noise.end());
    mixed.insert(mixed.end(), 300000, 0);
    // The run lengths sit on the edges of bzip2's first run-length step, which writes four equal
    // bytes and then a count of further ones. A run of 4 has count 0, 255 is the longest single
    // run the tool writes, and 256 needs a second run.
    const struct {
        const char* name;
        buffer plain;
    } cases[] = {
        {"empty", {}},
        {"one byte", {0x41}},
        {"run of 4", buffer(4, 'x')},
        {"run of 5", buffer(5, 'x')},
        {"run of 255", buffer(255, 'x')},
        {"run of 256", buffer(256, 'x')},
        {"runs of 3 to 260 in turn", [] {
             buffer b;
             // Each run's value is its length mod 256, so neighbouring runs differ and cannot
             // merge. Length 3 is the one that gets no count byte.
             for (unsigned n = 3; n <= 260; ++n)
                 b.insert(b.end(), n, std::uint8_t(n));
             return b;
         }()},
        {"all 256 values", all_values},
        {"random", random_bytes(70000, 3)},
        {"a period of two", repeated("ab", 250000)},
        {"zeros", buffer(3000000, 0)},
        {"many blocks of text, noise and zeros", mixed},
    };
    for (const auto& c : cases)
        for (const int level : {1, 9}) {
            SCOPED_TRACE(std::string(c.name) + " at -" + std::to_string(level));
            const buffer stream = bzip2_tool(c.plain, level);
            const char digit = char('0' + level);
            buffer whole;
            for (const auto& [begin, end] : blocks_of(stream)) {
                // libbz2's output is the reference for each block. It is itself checked at the
                // end, when the blocks joined together must equal the tool's input.
                const block_outcome lib = decode_block(stream, begin, end, digit, false);
                ASSERT_TRUE(lib.ok);
                for (const unsigned lanes : {1u, 3u, 8u, 32u}) {
                    SCOPED_TRACE("lanes " + std::to_string(lanes));
                    // With 3 lanes the output room is only 1000 bytes, so decoding has to stop and
                    // resume many times within a block, even in the middle of a run. The other
                    // lane counts get 1 MiB, which only the 3,000,000 zeros exceed: they shrink to
                    // about 59,000 bytes before sorting and so fit one block.
                    const std::optional<buffer> own = decode_own(stream, begin, end, digit, lanes, lanes == 3 ? 1000 : 1 << 20);
                    ASSERT_TRUE(own.has_value());
                    ASSERT_EQ(*own, lib.bytes);
                }
                const block_outcome path = decode_block(stream, begin, end, digit, true);
                EXPECT_TRUE(path.ok);
                EXPECT_EQ(path.bytes, lib.bytes);
                whole.insert(whole.end(), lib.bytes.begin(), lib.bytes.end());
            }
            EXPECT_EQ(whole, c.plain);
        }
}

// Bits are numbered from the top of each byte, as bzip2 packs them and as the block positions
// count them. Bit 10 is in byte 1 with mask 0x80 >> 2 = 0x20.
void flip_bit(buffer& b, std::uint64_t bit)
{
    b[bit / 8] = std::uint8_t(b[bit / 8] ^ (0x80 >> (bit % 8)));
}

// Damaged or unusual blocks: ours refuses (or, for a change it cannot see, decodes exactly as
// libbz2 does), and the block path gives libbz2's verdict and bytes.
TEST(Bz2Decode, RefusesWhatItDoesNotAcceptAndLeavesItToLibbz2)
{
    // At level 1 a block holds at most 100,000 bytes, so this input needs a second block, which
    // the cases below join to the first or decode alone.
    buffer plain = text(150000);
    plain.insert(plain.end(), 4000, 'z');
    const buffer stream = bzip2_tool(plain, 1);
    const auto blocks = blocks_of(stream);
    ASSERT_GE(blocks.size(), 2u);
    const auto [begin, end] = blocks[0];
    const auto [second_begin, second_end] = blocks[1];
    // Flip positions follow the block header: 48 bits of magic, 32 of CRC, the randomised flag at
    // 80, the 24-bit origin pointer from 81 and the symbol map from 105. Flipping bit 81 changes
    // the pointer by 8,388,608, far beyond the 900,000 bytes of the largest block. The cases
    // without a flip leave the data whole and give the wrong bounds or size digit, or, for the
    // second block alone, the right ones.
    const struct {
        const char* name;
        std::uint64_t flip;   // a bit to flip, or 0
        std::uint64_t begin;
        std::uint64_t end;
        char level;
    } cases[] = {
        {"block CRC", begin + 48 + 5, begin, end, '1'},
        {"randomised flag", begin + 80, begin, end, '1'},
        {"origin pointer", begin + 81, begin, end, '1'},
        {"symbol map", begin + 110, begin, end, '1'},
        {"table count", begin + 105 + 16 + 2, begin, end, '1'},
        {"Huffman data", begin + (end - begin) / 2, begin, end, '1'},
        {"a bit near the end", end - 3, begin, end, '1'},
        {"cut short", 0, begin, end - 9, '1'},
        {"running on", 0, begin, end + 7, '1'},
        {"two blocks as one", 0, begin, second_end, '1'},
        {"second block alone", 0, second_begin, second_end, '1'},
        {"a larger size digit", 0, begin, end, '9'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh copy, so damage does not add up.
        buffer damaged = stream;
        if (c.flip != 0)
            flip_bit(damaged, c.flip);
        const block_outcome lib = decode_block(damaged, c.begin, c.end, c.level, false);
        const std::optional<buffer> own = decode_own(damaged, c.begin, c.end, c.level, 8, 1 << 20);
        // A refusal needs no check here, since refusing is always allowed. Accepting is what
        // carries an obligation: libbz2 must accept too, with the same bytes.
        if (own) {
            EXPECT_TRUE(lib.ok);
            EXPECT_EQ(*own, lib.bytes);
        }
        const block_outcome path = decode_block(damaged, c.begin, c.end, c.level, true);
        EXPECT_EQ(path.ok, lib.ok);
        EXPECT_EQ(path.bytes, lib.bytes);
    }
    // A block larger than its stream's size digit allows: libbz2 refuses it, and so do we.
    const buffer big = bzip2_tool(text(250000), 9);
    const auto big_blocks = blocks_of(big);
    // At level 9 the whole text fits one block, so the size digit '1' passed below is the only
    // thing wrong with it.
    ASSERT_EQ(big_blocks.size(), 1u);
    EXPECT_FALSE(decode_own(big, big_blocks[0].first, big_blocks[0].second, '1', 8, 1 << 20));
    EXPECT_FALSE(decode_block(big, big_blocks[0].first, big_blocks[0].second, '1', true).ok);
}

// Works from the top bit down, with no inversion at the start or the end: the caller passes the
// starting value and gets the raw register back. From 0, the single byte 0x01 enters as
// 0x01000000, reaches 0x80000000 after seven shifts, and the eighth gives 0x04c11db7. With no
// bytes the value comes back unchanged.
std::uint32_t crc_bit_by_bit(std::uint32_t crc, const std::uint8_t* p, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= std::uint32_t(p[i]) << 24;
        for (int k = 0; k < 8; ++k)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04c11db7u : crc << 1;
    }
    return crc;
}

// Both forms (the CPU's carry-less multiply where it has one, and the tables) against the
// definition: every length to 300 at every alignment, from several starting values, and long
// pieces of noise and of zeros.
TEST(Bz2Decode, CrcMatchesTheBitByBitDefinition)
{
    // The 16 spare bytes leave room for the longest piece at the last alignment, 15 + 300 = 315
    // bytes.
    const buffer data = random_bytes(300 + 16, 9);
    for (const std::uint32_t start : {0xffffffffu, 0u, 0x12345678u})
        for (std::size_t align = 0; align < 16; ++align)
            for (std::size_t n = 0; n <= 300; ++n) {
                const std::uint8_t* p = data.data() + align;
                const std::uint32_t slow = crc_bit_by_bit(start, p, n);
                ASSERT_EQ(engine::bz2_crc_update(start, p, n), slow) << n << " bytes at " << align;
                ASSERT_EQ(engine::bz2_crc_update_by_tables(start, p, n), slow) << n << " bytes at " << align;
            }
    const buffer noise = random_bytes((1 << 20) + 77, 10);
    const buffer zeros((1 << 20) + 5, 0);
    for (const buffer* b : {&noise, &zeros}) {
        // Starting 3 bytes in puts the long pieces off the buffer's own alignment too.
        const std::uint32_t slow = crc_bit_by_bit(0xffffffffu, b->data() + 3, b->size() - 3);
        EXPECT_EQ(engine::bz2_crc_update(0xffffffffu, b->data() + 3, b->size() - 3), slow);
        EXPECT_EQ(engine::bz2_crc_update_by_tables(0xffffffffu, b->data() + 3, b->size() - 3), slow);
        // In pieces, as the output is handed out.
        std::uint32_t crc = 0xffffffffu;
        // 4093 is not a multiple of 16, so successive pieces start at different alignments. Each
        // result is fed back as the next starting value and must end where one call over the whole
        // does. The minimum shortens the last piece to what is left.
        for (std::size_t at = 3; at < b->size(); at += 4093)
            crc = engine::bz2_crc_update(crc, b->data() + at, std::min<std::size_t>(4093, b->size() - at));
        EXPECT_EQ(crc, slow);
    }
}

}  // namespace
