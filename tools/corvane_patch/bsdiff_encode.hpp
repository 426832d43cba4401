#pragma once
// The bsdiff 4 encoder: the costly side of making a patch, kept out of the engine so that the
// window program does not need libdivsufsort. The delta's layout, its header and its numbers are
// the engine's (engine/bsdiff.hpp); this file only finds the matches and compresses the streams.

#include <cstdint>

#include "engine/files/bytes.hpp"

namespace tools {

// The new bytes are matched in pieces of this size, each on its own thread.
inline constexpr std::uint64_t kDeltaPiece = std::uint64_t(1) << 20;

// The bsdiff 4 delta that turns `old` into `neu`. `threads` (at least 1) only changes the
// speed: the delta is the same bytes for any number of threads. `piece` is fixed, not derived from
// the number of threads, so that a delta does not depend on the machine that made it; tests make
// it small to cross many piece boundaries.
engine::bytes make_delta(engine::byte_view old, engine::byte_view neu, unsigned threads,
                         std::uint64_t piece = kDeltaPiece);

}  // namespace tools
