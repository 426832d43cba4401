#pragma once
// bsdiff 4 delta:
//   0   8  magic "BSDIFF40"
//   8   8  control stream length, bzip2-compressed (sign-magnitude 64-bit LE)
//   16  8  diff stream length, bzip2-compressed
//   24  8  new size
//   32  .. control stream, diff stream, extra stream (to the end), each one bzip2 stream
// Control entries are triples (diff length, extra length, old seek), sign-magnitude 64-bit.

#include "engine/bytes.hpp"

namespace engine {

// The new bytes that `delta` makes of `old`; fails on any delta that does not fit. The three
// bzip2 streams are decoded on `threads` threads (0: one per core; 1: on the caller's thread
// alone); the bytes and the failures are the same for any number.
bytes apply_delta(byte_view old, byte_view delta, unsigned threads);
bytes apply_delta(byte_view old, byte_view delta);

}  // namespace engine
