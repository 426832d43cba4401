#pragma once
// The blocks of one bzip2 stream, found and decoded one at a time.
//
// bzip2 stream, bit-packed, most significant bit first:
//   0    24  "BZh"
//   24   8   block size digit '1'..'9' (blocks of 100k to 900k bytes before sorting)
//   32   ..  blocks, each one: 48-bit magic 0x314159265359, 32-bit CRC of its bytes, then its
//            Huffman-coded data; blocks are not byte-aligned, each one starts where the last ended
//   ..   48  end magic 0x177245385090
//   ..   32  combined CRC: crc = (crc << 1 | crc >> 31) ^ block_crc over the blocks in order
//   ..   ..  padding to a byte
// Nothing marks a block's length, so blocks are found by their magic; a magic can also turn up
// inside compressed data, and only decoding tells a real block from a false match.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/bytes.hpp"

namespace engine {

inline constexpr std::uint64_t kBz2BlockMagic = 0x314159265359;
inline constexpr std::uint64_t kBz2EndMagic = 0x177245385090;

// A magic found at a bit offset: a block's or the end marker's.
struct bz2_mark {
    std::uint64_t bit = 0;
    bool end = false;
};

// The first magic that starts at a bit in [from, to) and lies whole inside `input`.
std::optional<bz2_mark> find_bz2_mark(byte_view input, std::uint64_t from, std::uint64_t to);

// The `count` bits (at most 32) at bit `at`, 0 past the end.
std::uint32_t read_bz2_bits(byte_view input, std::uint64_t at, unsigned count);

// More compressed bits than a real block of this size digit takes (every symbol at the longest
// code, the tables and selectors at their largest): a piece longer than this is no one block.
std::uint64_t max_bz2_block_bits(char level);

// More bytes than one block of this size digit can decode to (its bytes all in runs of 259).
std::uint64_t max_bz2_block_output(char level);

// The result of decoding bits [begin, end) as one block.
struct bz2_block_result {
    bool ok = false;              // one whole block, its CRC right
    bool cancelled = false;       // given up on a stop request: decode again to know
    std::vector<bytes> chunks;    // the decoded bytes, in order
    std::uint64_t size = 0;
};

// Decodes bits [begin, end) of `input` as one standalone stream: the stream header with `level`,
// those bits moved to a byte boundary, an end marker and a combined CRC equal to the block's own
// CRC. It succeeds when they are exactly one block whose CRC matches its bytes. Before each chunk
// of `chunk` output bytes, `reserve(chunk)` waits for room for them and returns false to give up.
// Throws only when memory runs out (`name` leads the message).
bz2_block_result decode_bz2_block(byte_view input, std::uint64_t begin, std::uint64_t end, char level,
                                  std::uint64_t chunk, const std::function<bool(std::uint64_t)>& reserve,
                                  const std::string& name);

}  // namespace engine
