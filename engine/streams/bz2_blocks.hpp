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

#include <bzlib.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/files/bytes.hpp"

namespace engine {

inline constexpr std::uint64_t kBz2BlockMagic = 0x314159265359;
inline constexpr std::uint64_t kBz2EndMagic = 0x177245385090;

// What a libbz2 return code means, for messages: "data error", "out of memory"...
std::string bz2_error_text(int ret);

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
// code, the tables and selectors at their largest): a segment longer than this is no one block.
std::uint64_t max_bz2_block_bits(char level);

// More bytes than one block of this size digit can decode to (its bytes all in runs of 259).
std::uint64_t max_bz2_block_output(char level);

// Decoded bytes kept as a run: `zeros` zero bytes, then the bytes of `data`. Stretches of zeros
// hold no memory, so a block that decodes to tens of megabytes of zeros (the usual diff stream)
// costs next to nothing to keep until it is needed.
struct bz2_run {
    std::uint64_t zeros = 0;
    bytes data;
};

// Memory counted for a run beside its data: its place in a vector that may be twice as long as
// needed, and the allocator's share of its data.
inline constexpr std::uint64_t kBz2RunCost = 128;

// The result of decoding bits [begin, end) as one block.
struct bz2_block_result {
    bool ok = false;              // one whole block, its CRC right
    bool damaged = false;         // no block for a reason within its own bits: no longer segment
                                  // from the same start is one either
    bool cancelled = false;       // given up on a stop request: decode again to know
    std::vector<bz2_run> runs;    // the decoded bytes, in order
    std::uint64_t size = 0;       // decoded bytes
    std::uint64_t memory = 0;     // bytes of memory the runs hold: their data's capacity and kBz2RunCost each
    bytes scratch;                // the buffer decoded into, when it did not become a run's data
};

// BZ2_bzDecompressInit on a fresh `s` whose large buffers come from those the calling thread
// keeps, and go back to them when it ends (BZ2_bzDecompressEnd) on whatever thread.
int start_bz2_decompress(bz_stream& s);

// Decodes bits [begin, end) of `input` as one standalone stream: the stream header with `level`,
// those bits moved to a byte boundary, an end marker and a combined CRC equal to the block's own
// CRC. It succeeds when they are exactly one block whose CRC matches its bytes. The output is
// decoded `chunk` bytes at a time into one scratch buffer and kept as runs: a chunk with whole
// 4 KiB pages of zeros, or that fills less than half of the buffer, keeps a copy of its other
// pages; any other chunk is kept as it is (its buffer becomes a run's data, and another one is
// decoded into). A chunk never holds more than `chunk` + kBz2RunCost bytes of memory. Before each chunk, `next_chunk(memory, scratch)` is told
// the memory the runs hold so far, waits for room for one more chunk, may hand over a buffer to
// decode into when `scratch` is empty, and returns false to give up. Throws only when memory runs
// out (`name` leads the message). With `own_decoder` the program's own decoder (bz2_decode) takes
// the block first; whatever it refuses is decoded by libbz2, whose verdict stands.
bz2_block_result decode_bz2_block(byte_view input, std::uint64_t begin, std::uint64_t end, char level,
                                  std::uint64_t chunk,
                                  const std::function<bool(std::uint64_t, bytes&)>& next_chunk,
                                  const std::string& name, bool own_decoder = true);

}  // namespace engine
