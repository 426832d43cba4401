#include "engine/patch_kind.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace engine {
namespace {

// Up to `size` bytes; fewer at the end of the file, -1 on a read error.
long read_upto(int fd, unsigned char* out, long size)
{
    long have = 0;
    while (have < size) {
        const ssize_t got = ::read(fd, out + have, std::size_t(size - have));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        have += got;
    }
    return have;
}

}  // namespace

const char* kind_name(patch_kind kind)
{
    switch (kind) {
    case patch_kind::ds:
        return "3DS";
    case patch_kind::steam:
        return "steam";
    case patch_kind::none:
        break;
    }
    return "";
}

patch_kind getpatchkind(const std::filesystem::path& file) noexcept
{
    if (file.empty())
        return patch_kind::none;
    // Non-blocking so that a FIFO or a terminal chosen by mistake gives none instead of a hang.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return patch_kind::none;
    struct stat st {};
    unsigned char magic[4] = {};
    unsigned char tag[2] = {};
    const bool readable = ::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
    const bool whole = readable && read_upto(fd, magic, 4) == 4 && read_upto(fd, tag, 2) == 2;
    ::close(fd);
    if (!whole)
        return patch_kind::none;

    const bool ours = magic[0] == 'Q' && magic[1] == 'Z' && magic[2] == 'P' && magic[3] == 0;
    if (ours && tag[0] == 0x00 && tag[1] == 0x01)
        return patch_kind::ds;
    if (ours && tag[0] == 0x00 && tag[1] == 0x53)
        return patch_kind::steam;
    return patch_kind::none;
}

}  // namespace engine
