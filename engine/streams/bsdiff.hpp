#pragma once
// The streams layer: what is decoded or hashed as it flows: bzip2 blocks, their pool and reader,
// the delta apply loop, MD5. It includes the file and formats layers.
//
// bsdiff 4 delta:
//   0   8  magic "BSDIFF40"
//   8   8  control stream length, bzip2-compressed (sign-magnitude 64-bit LE)
//   16  8  diff stream length, bzip2-compressed
//   24  8  new size
//   32  .. control stream, diff stream, extra stream (to the end), each one bzip2 stream
// Control entries are triples (diff length, extra length, old seek), sign-magnitude 64-bit.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "engine/files/bytes.hpp"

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
// The header of `delta` with its three numbers checked against the delta, as the appliers check it
// before they decode anything; fails with their messages.
delta_header check_delta_header(byte_view delta);
// The 32 header bytes for `header`.
void write_delta_header(std::uint8_t* out, const delta_header& header);

// The new bytes that `delta` makes of `old`; fails on any delta that does not fit. The three
// bzip2 streams are decoded on `threads` threads (at least 1; 1: on the caller's thread alone;
// fewer when the system will not start them all); the bytes and the failures are the same for
// any number.
bytes apply_delta(byte_view old, byte_view delta, unsigned threads);

// The old bytes of a streamed apply, read by position as the control entries ask for them.
struct delta_source {
    std::uint64_t size = 0;
    // Fills out[0, n) with the old bytes [offset, offset + n), which lie within `size`; fails when
    // they cannot all be read.
    std::function<void(std::uint64_t offset, std::uint8_t* out, std::uint64_t n)> read;
    // Told of the old bytes the next read will want, so that they can be fetched meanwhile; may be
    // empty.
    std::function<void(std::uint64_t offset, std::uint64_t n)> upcoming;
};

// Old bytes already in memory.
delta_source memory_source(byte_view old);

// The old bytes [offset, offset + size) of the open file `fd`, read with pread. The file belongs
// to the caller and must stay open; `file` and `what` ("CIA file") name it in messages. A file
// that ends before the range does fails with "<what> <file> was cut short while it was read".
delta_source file_source(int fd, std::uint64_t offset, std::uint64_t size,
                         const std::filesystem::path& file, const std::string& what);

// Takes the new bytes in order, a piece at a time (a few MiB); the view lasts for the call only.
using delta_sink = std::function<void(byte_view piece)>;

// Makes the new bytes of `delta` from `old` and hands them to `sink` as they are made, in fixed
// memory whatever the old and new sizes; the bytes and the failures are those of apply_delta.
// With more than one thread the sink is called on a thread of its own, one piece behind the
// decoding, and a failure of the sink is the one thrown, as it would be on one thread, when it
// comes before a failure of the delta. `made` (may be empty) hears, on the calling thread, the new
// bytes made so far each time a piece is handed on. Gives the new size.
std::uint64_t apply_delta_stream(const delta_source& old, byte_view delta, const delta_sink& sink,
                                 unsigned threads,
                                 const std::function<void(std::uint64_t made)>& made = {});

}  // namespace engine
