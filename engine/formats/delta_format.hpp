#pragma once
// bsdiff 4 delta:
//   0   8  magic "BSDIFF40"
//   8   8  control stream length, bzip2-compressed (sign-magnitude 64-bit LE)
//   16  8  diff stream length, bzip2-compressed
//   24  8  new size
//   32  .. control stream, diff stream, extra stream (to the end), each one bzip2 stream
// Control entries, once decoded, are triples of sign-magnitude 64-bit LE numbers:
//   0   8  diff length: new bytes made of diff bytes with the old bytes under them added
//   8   8  extra length: new bytes copied from the extra stream
//   16  8  old seek: added to the old position after both

#include <cstdint>

#include "engine/files/bytes.hpp"

namespace engine {

constexpr std::uint64_t kDeltaHeaderSize = 32;
constexpr std::uint64_t kDeltaEntrySize = 24;

// The three numbers of the header, as signed values; the applier refuses negative ones.
struct delta_header {
    std::int64_t ctrllen = 0;  // compressed control stream length
    std::int64_t difflen = 0;  // compressed diff stream length
    std::int64_t newsize = 0;
};

// One control entry, as signed values.
struct delta_entry {
    std::int64_t diff = 0;
    std::int64_t extra = 0;
    std::int64_t seek = 0;
};

// A sign-magnitude 64-bit little-endian number: the top bit of the last byte is the sign.
std::int64_t read_offset(const std::uint8_t* p);
void write_offset(std::uint8_t* out, std::int64_t value);

// The header at the start of `delta`; fails when the delta is empty, shorter than the header or
// does not start with the magic.
delta_header read_delta_header(byte_view delta);
// The header of `delta` with its three numbers checked against the delta, as the appliers check it
// before they decode anything; fails with their messages.
delta_header check_delta_header(byte_view delta);
// The 32 header bytes for `header`.
void write_delta_header(std::uint8_t* out, const delta_header& header);

// The control stream, diff stream and extra stream of a delta whose header passed
// check_delta_header.
struct delta_streams {
    byte_view control;
    byte_view diff;
    byte_view extra;
};
delta_streams delta_streams_of(byte_view delta, const delta_header& header);

// The entry in the 24 bytes at `p`.
delta_entry read_delta_entry(const std::uint8_t* p);

}  // namespace engine
