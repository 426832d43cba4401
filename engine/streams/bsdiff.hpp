#pragma once
// The streams layer: what is decoded or hashed as it flows: bzip2 blocks, their pool and reader,
// the delta apply loop, MD5. It includes the file and formats layers.
//
// The delta apply loop: the three bzip2 streams of a bsdiff 4 delta (engine/formats/delta_format)
// decoded as the new bytes are made, the old bytes read by position (engine/files/byte_source), the
// new bytes handed on in chunks.

#include <atomic>
#include <cstdint>
#include <functional>

#include "engine/files/byte_source.hpp"
#include "engine/files/bytes.hpp"

namespace engine {

// The new bytes that `delta` makes of `old`; fails on any delta that does not fit. The three
// bzip2 streams are decoded on `threads` threads (at least 1; 1: on the caller's thread alone;
// fewer when the system will not start them all); the bytes and the failures are the same for
// any number.
bytes apply_delta(byte_view old, byte_view delta, unsigned threads);

// Takes the new bytes in order, a chunk at a time (a few MiB); the view lasts for the call only.
using delta_sink = std::function<void(byte_view chunk)>;

// Makes the new bytes of `delta` from `old` and hands them to `sink` as they are made, in fixed
// memory whatever the old and new sizes; the bytes and the failures are those of apply_delta.
// With more than one thread the sink is called on a thread of its own, one chunk behind the
// decoding, and a failure of the sink is the one thrown, as it would be on one thread, when it
// comes before a failure of the delta. `made` (may be empty) hears, on the calling thread, the new
// bytes made so far each time a chunk is handed on. While `held_back` (may be null) reads true,
// the streams are decoded on the calling thread alone, holding no decoded bytes ahead, and on two
// threads the sink is called there too (a caller that checks its input beside the apply keeps the
// apply small, on one thread of two, until the check has passed); the threads take over from the
// next block and the next chunk on once it reads false. Gives the new size.
std::uint64_t apply_delta_stream(const byte_source& old, byte_view delta, const delta_sink& sink,
                                 unsigned threads,
                                 const std::function<void(std::uint64_t made)>& made = {},
                                 const std::atomic<bool>* held_back = nullptr);

}  // namespace engine
