#pragma once
// One bzip2 stream compressed a block at a time, each block on any thread, giving the very bytes
// that libbz2 gives when it compresses the whole stream in one go.
//
// libbz2 fills a block with the run-length coded input (runs of 4 to 255 equal bytes take 5
// bytes) until it holds 100000 * level - 19 bytes; the run being read when the block fills moves
// on to the next block. The splitter below replays that count, so it cuts the input where libbz2
// would. Each block is then compressed alone as a one-block stream, whose block bits (after the
// 32-bit stream header, before the 80-bit end marker and CRC) are the ones the whole stream holds
// for it; the writer puts those bits one after the other and ends the stream with the combined
// CRC (see engine/streams/bz2_blocks.hpp for the stream layout).

#include <cstdint>
#include <vector>

#include "engine/files/bytes.hpp"

namespace tools {

// Cuts the bytes of a stream into the blocks libbz2 makes of them.
struct bz2_splitter {
    std::uint64_t nblock_max = 0;
    std::uint32_t run_byte = 256;  // none yet
    std::uint32_t run_length = 0;
    std::uint64_t nblock = 0;      // coded bytes in the block being filled
    engine::bytes pending;         // input bytes of that block, the current run included
};

bz2_splitter start_split(int level);
// Adds `data` to the stream; each block that it completes is appended to `blocks`.
void split_bz2(bz2_splitter& splitter, engine::byte_view data, std::vector<engine::bytes>& blocks);
// Ends the stream: the blocks still held are appended to `blocks` (none for an empty stream).
void finish_split(bz2_splitter& splitter, std::vector<engine::bytes>& blocks);

// One block, compressed alone: its bits [begin, end) of `stream`, and its CRC.
struct bz2_block {
    engine::bytes stream;
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    std::uint32_t crc = 0;
};

// Compresses the bytes of one block, as cut by the splitter (not empty).
bz2_block compress_bz2_block(engine::byte_view input, int level);

// The stream being assembled from its blocks in order.
struct bz2_writer {
    engine::bytes out;
    std::uint64_t acc = 0;  // bits not yet in `out`, the last `held` of them
    unsigned held = 0;
    std::uint32_t combined_crc = 0;
};

bz2_writer start_bz2(int level);
void append_bz2(bz2_writer& writer, const bz2_block& block);
// Writes the end marker and the combined CRC; gives the stream.
engine::bytes finish_bz2(bz2_writer& writer);

}  // namespace tools
