#include "engine/formats/patch_kind.hpp"

#include <algorithm>
#include <cerrno>

#include <unistd.h>

namespace engine {
namespace {

constexpr std::uint8_t kMagic[4] = {'Q', 'Z', 'P', 0};
constexpr std::uint8_t kDsTag[2] = {0x00, 0x01};
constexpr std::uint8_t kSteamTag[2] = {0x00, 0x53};

// Up to `size` bytes; fewer at the end of the file, -1 on a read error.
long read_upto(int fd, std::uint8_t* out, long size)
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

patch_kind kind_of_header(byte_view patch)
{
    if (patch.size() < kPatchHeaderSize || !std::equal(kMagic, kMagic + 4, patch.begin()))
        return patch_kind::none;
    if (patch[4] == kDsTag[0] && patch[5] == kDsTag[1])
        return patch_kind::ds;
    if (patch[4] == kSteamTag[0] && patch[5] == kSteamTag[1])
        return patch_kind::steam;
    return patch_kind::none;
}

patch_kind getpatchkind(const std::filesystem::path& file) noexcept
{
    try {
        // A FIFO, a terminal or a folder chosen by mistake gives none instead of a hang.
        const unique_fd fd = open_input(file, "patch file");
        std::uint8_t header[kPatchHeaderSize] = {};
        const long got = read_upto(fd.fd, header, long(sizeof header));
        if (got != long(sizeof header))
            return patch_kind::none;
        return kind_of_header(byte_view(header, sizeof header));
    } catch (...) {
        return patch_kind::none;
    }
}

bytes patch_header(patch_kind kind)
{
    if (kind == patch_kind::none)
        fail("a patch header needs a kind, 3DS or Steam");
    const std::uint8_t* tag = kind == patch_kind::ds ? kDsTag : kSteamTag;
    bytes header;
    header.insert(header.end(), kMagic, kMagic + 4);
    header.insert(header.end(), tag, tag + 2);
    return header;
}

}  // namespace engine
