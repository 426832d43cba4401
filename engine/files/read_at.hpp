#pragma once
// Reading a run of bytes at a position of an open file, the one loop over short and interrupted
// reads that every reader of the engine goes through.

#include <cstdint>

namespace engine {

// Reads `size` bytes at `offset` of the open file `fd` into `out`, with pread, so that no file
// position moves and threads may share the descriptor. Loops over short reads (one call stops just
// under 2 GiB) and interrupted calls; `got` is set to the bytes read, fewer than `size` only at the
// end of the file. Gives 0, or the errno of the read that failed (`got` then counts what came
// before it).
int read_at(int fd, std::uint64_t offset, std::uint8_t* out, std::uint64_t size, std::uint64_t& got);

}  // namespace engine
