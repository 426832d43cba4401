#pragma once
// Where the delta encoder looks for matches: the suffixes of the old bytes that start at every
// `step`-th position, sorted, and a filter of the 16-byte windows found there.
//
// Indexing one position in `step` keeps the index at 4 / step bytes per old byte, so that a whole
// game's RomFS fits in memory; a match that is long enough always covers an indexed position
// within its first `step` bytes, and the encoder grows matches backwards anyway. The suffixes are
// sorted by prefix doubling over the indexed positions (their first 8 bytes, then 16, 32...,
// each round ranking a suffix by the rank of the indexed suffix h bytes on), the groups of a
// round sorted on several threads. The order found is the suffixes' own, so it does not depend
// on the number of threads.

#include <cstdint>
#include <vector>

#include "engine/files/bytes.hpp"

namespace tools {

// Bytes of a filter window; matches shorter than this are not looked for.
inline constexpr std::uint64_t kFilterWindow = 16;

struct suffix_index {
    engine::byte_view old;
    unsigned step = 1;
    std::vector<std::uint32_t> sorted;      // indexed positions / step, in suffix order
    std::vector<std::uint32_t> first_two;   // 65537 starts in `sorted`, by the first two bytes
    std::vector<std::uint64_t> filter;      // bits set for the windows at indexed positions
    unsigned filter_shift = 64;             // a window's word: its hash shifted right by this
};

// The step for old bytes of this size: 1 for small files, up to 8 for a game.
unsigned index_step(std::uint64_t old_size);

// Fails when the old bytes have more indexed positions than 32-bit entries count.
suffix_index build_index(engine::byte_view old, unsigned step, unsigned threads);

// Whether the kFilterWindow bytes at `window` may start a match at an indexed position; false
// means they certainly do not.
bool may_match(const suffix_index& index, const std::uint8_t* window);
// Starts fetching the filter word of the window at `window`, to be asked about soon.
void prefetch_filter(const suffix_index& index, const std::uint8_t* window);

// Length of the common prefix of a[0, alen) and b[0, blen), compared a word at a time.
std::uint64_t common_prefix(const std::uint8_t* a, std::uint64_t alen, const std::uint8_t* b, std::uint64_t blen);

// The longest match of a prefix of `target` that starts at an indexed position: its length, and
// in `pos` where it starts.
std::uint64_t search(const suffix_index& index, engine::byte_view target, std::uint64_t& pos);

}  // namespace tools
