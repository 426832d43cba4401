#pragma once
// The bsdiff 4 encoder: the costly side of making a patch, kept out of the engine, which only
// applies deltas. The delta's layout, its header and its numbers are the engine's
// (engine/streams/bsdiff.hpp); this file finds the matches (in the index of
// bsdiff_encode_index.hpp) and compresses the streams (bsdiff_encode_bz2.hpp).

#include <cstdint>

#include "engine/files/bytes.hpp"

namespace tools {

// The new bytes are matched in slices of this size, each on its own thread.
inline constexpr std::uint64_t kDeltaSlice = std::uint64_t(2) << 20;

// The bsdiff 4 delta that turns `old` into `neu`. `threads` (at least 1) only changes the
// speed: the delta is the same bytes for any number of threads. `slice` is fixed, not derived from
// the number of threads, so that a delta does not depend on the machine that made it; tests make
// it small to cross many slice boundaries. `step` is the index step (0: chosen by the old size,
// see bsdiff_encode_index.hpp); the delta depends on it, as on `slice`.
engine::bytes make_delta(engine::byte_view old, engine::byte_view neu, unsigned threads,
                         std::uint64_t slice = kDeltaSlice, unsigned step = 0);

}  // namespace tools
