#pragma once
// bsdiff 4 delta:
//   0   8  magic "BSDIFF40"
//   8   8  control stream length, bzip2-compressed (sign-magnitude 64-bit LE)
//   16  8  diff stream length, bzip2-compressed
//   24  8  new size
//   32  .. control stream, diff stream, extra stream (to the end), each one bzip2 stream
// Control entries are triples (diff length, extra length, old seek), sign-magnitude 64-bit.

#include <cstdint>

#include "engine/bytes.hpp"

namespace engine {

constexpr std::uint64_t kDeltaHeaderSize = 32;

// The three numbers of the header, as signed values; the applier refuses negative ones.
struct delta_header {
    std::int64_t ctrllen = 0;  // compressed control stream length
    std::int64_t difflen = 0;  // compressed diff stream length
    std::int64_t newsize = 0;
};

// A sign-magnitude 64-bit little-endian number: the top bit of the last byte is the sign.
std::int64_t read_offset(const std::uint8_t* p);
void write_offset(std::uint8_t* out, std::int64_t value);

// The header at the start of `delta`; fails when the delta is empty, shorter than the header or
// does not start with the magic.
delta_header read_delta_header(byte_view delta);
// The 32 header bytes for `header`.
void write_delta_header(std::uint8_t* out, const delta_header& header);

// The new bytes that `delta` makes of `old`; fails on any delta that does not fit. The three
// bzip2 streams are decoded on `threads` threads (0: one per core; 1: on the caller's thread
// alone); the bytes and the failures are the same for any number.
bytes apply_delta(byte_view old, byte_view delta, unsigned threads);
bytes apply_delta(byte_view old, byte_view delta);

}  // namespace engine
