#pragma once
// One bzip2 block decoded by the program itself, for the blocks that bz2_blocks finds.
//
// A block, bit-packed, most significant bit first (the stream around it: bz2_blocks.hpp):
//   0    48  magic 0x314159265359
//   48   32  CRC of the block's decoded bytes (CRC-32, polynomial 0x04c11db7, MSB first)
//   80   1   randomised flag (obsolete; such blocks are left to libbz2)
//   81   24  origin pointer: the row of the sorted rotations that holds the block
//   105  16  which of the 16 ranges of 16 byte values appear
//   ..   16  per range marked above: which of its byte values appear (nInUse in all, >= 1)
//   ..   3   Huffman tables: 2..6
//   ..   15  selectors: 1..18002
//   ..   ..  per selector, its table's place in a move-to-front list, in unary (1s then a 0)
//   ..   ..  per table: a 5-bit start length, then per symbol (nInUse + 2 of them) steps of
//            "10" (+1) or "11" (-1) ended by "0"; lengths stay in 1..20
//   ..   ..  the symbols, each 50 coded with the table its selector names: RUNA (0) and RUNB (1)
//            spell a run length of the front byte in bijective base 2, v (2..nInUse) is
//            move-to-front index v - 1, and nInUse + 1 ends the block
// The symbols give the last column of the sorted rotations (at most 100000 per size digit); the
// inverse sort gives the block's bytes, in which 4 equal bytes are followed by a count of more
// copies (0..255).
//
// This decoder accepts only what libbz2 accepts, decoded to the same bytes: any block it finds
// anything unusual in (a randomised block, codes that are not complete prefix codes, a block
// that does not end exactly where it was told to, a CRC mismatch...) is refused, and the caller
// hands the block to libbz2, whose verdict and messages stand.

#include <cstdint>
#include <vector>

#include "engine/files/bytes.hpp"

namespace engine {

// Inverse-sort walks run side by side in one block, by default: their loads from the 3.6 MiB
// table overlap instead of waiting for each other.
inline constexpr unsigned kBz2DefaultLanes = 8;

// The memory one block takes to decode, kept from block to block by the thread that decodes.
// Its buffers are sized for the largest block of the stream's size digit but left uninitialised:
// decoding a block writes every byte of them that it later reads, just as it does over what the
// block before left there, so a small block touches only the pages it needs.
struct bz2_block_decoder {
    // Inverse-sort links: next row << 8 | its byte.
    std::vector<std::uint32_t, uninit_allocator<std::uint32_t>> tt;
    bytes block;                     // the last column, then the block's bytes before the runs
    bytes pages;                     // the walks' output, in pages
    std::uint32_t size = 0;          // bytes in the block
    std::uint32_t stored_crc = 0;
    // Expanding the runs, resumable from one output chunk to the next.
    std::uint32_t at = 0;        // next byte of `block`
    std::uint32_t crc = 0;       // CRC of the bytes handed out so far, before the final inversion
    std::uint32_t pending = 0;   // copies of `previous` still to hand out
    std::uint8_t previous = 0;
    std::uint8_t same = 0;       // equal bytes in a row ending at `previous` (a count follows 4)
};

// Reads and inverse-sorts bits [begin, end) of `input` as one block of a stream whose size digit
// is `level`, with `lanes` walks side by side (1 = the plain single walk). False when the block is
// refused: then nothing else may be asked of the decoder for it.
bool bz2_decode_start(bz2_block_decoder& d, byte_view input, std::uint64_t begin, std::uint64_t end,
                      char level, unsigned lanes = kBz2DefaultLanes);

// The next at most `room` decoded bytes into `out`; 0 once the block is handed out whole.
std::uint64_t bz2_decode_output(bz2_block_decoder& d, std::uint8_t* out, std::uint64_t room);

// After the output is whole: whether the block ended well (no run left without its count) and
// its CRC matches. False means refused, as above.
bool bz2_decode_finish(const bz2_block_decoder& d);

// The bzip2 CRC (not inverted at either end) of `n` more bytes: by carry-less multiplication
// where the CPU has it, else by tables.
std::uint32_t bz2_crc_update(std::uint32_t crc, const std::uint8_t* p, std::uint64_t n);

// The same by tables alone, on any CPU.
std::uint32_t bz2_crc_update_by_tables(std::uint32_t crc, const std::uint8_t* p, std::uint64_t n);

}  // namespace engine
