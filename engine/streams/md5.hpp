#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "engine/files/bytes.hpp"

namespace engine {

md5_digest md5(byte_view data);

// 32 lowercase hexadecimal characters.
std::string md5_hex(byte_view data);

struct md5_of_file {
    md5_digest digest{};
    std::uint64_t length = 0;  // the bytes hashed
};

// The MD5 of the bytes of the open file `fd` from `offset`, `size` of them at most, fewer where
// the file ends first (a file read to its end: size UINT64_MAX). The file is read with pread in
// chunks of a few MiB into a few buffers, so memory stays fixed at any size: with `threads` 2 or
// more, on a thread of its own ahead of the hashing; with 1 (or when the system will not start
// that thread), on the caller's thread alone. `named` ("CIA file a.cia")
// leads the message of a read that fails: "cannot read <named>: <reason>". `hashed` (may be
// empty) hears, on the calling thread, the bytes hashed so far after each chunk.
md5_of_file md5_file(int fd, std::uint64_t offset, std::uint64_t size, const std::string& named,
                     unsigned threads, const std::function<void(std::uint64_t hashed)>& hashed = {});

}  // namespace engine
