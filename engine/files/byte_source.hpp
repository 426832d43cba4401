#pragma once
// Bytes read by position, from memory or from a range of an open file: the old bytes of a delta,
// which its control entries ask for a few hundred bytes at a time, mostly forward, with jumps.
//
// A file is read in windows of kSourceWindow bytes, into a few buffers kept for the whole read:
// the entries' small reads then cost no system call and no fresh page, and the kernel is told of
// the next window while the current one is used, so a cold file is fetched ahead.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "engine/files/bytes.hpp"

namespace engine {

// Bytes one view may ask for at most.
inline constexpr std::uint64_t kSourceViewMax = std::uint64_t(512) << 10;
// Bytes of a file read at once, and windows kept: a jump back to one of the last few places read
// costs nothing.
inline constexpr std::uint64_t kSourceWindow = std::uint64_t(2) << 20;
inline constexpr unsigned kSourceWindows = 4;

struct byte_source {
    std::uint64_t size = 0;
    // The bytes [offset, offset + n), which lie within `size`, with n at most kSourceViewMax; they
    // stay in place until the next call. Fails when they cannot all be read.
    std::function<const std::uint8_t*(std::uint64_t offset, std::uint64_t n)> view;
};

// Bytes already in memory; they must outlive the source.
byte_source memory_source(byte_view data);

// The bytes [offset, offset + size) of the open file `fd`, read with pread. The file belongs to the
// caller and must stay open; `file` and `what` ("CIA file") name it in messages. A file that ends
// before the bytes asked for fails with "<what> <file> was cut short while it was read".
byte_source file_source(int fd, std::uint64_t offset, std::uint64_t size, const std::filesystem::path& file,
                        const std::string& what);

}  // namespace engine
