#include "engine/files/read_at.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>

#include <unistd.h>

namespace engine {

namespace {

// Well under the kernel's per-call limit (0x7ffff000).
constexpr std::uint64_t kReadChunk = std::uint64_t(1) << 30;

}  // namespace

int read_at(int fd, std::uint64_t offset, std::uint8_t* out, std::uint64_t size, std::uint64_t& got)
{
    constexpr std::uint64_t kMaxOffset = std::uint64_t(std::numeric_limits<off_t>::max());
    got = 0;
    while (got < size) {
        if (offset > kMaxOffset || got > kMaxOffset - offset)
            return EINVAL;  // no file reaches that far; pread would refuse the offset itself
        const ssize_t n = ::pread(fd, out + got, std::size_t(std::min(size - got, kReadChunk)),
                                  off_t(offset + got));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            break;
        got += std::uint64_t(n);
    }
    return 0;
}

}  // namespace engine
