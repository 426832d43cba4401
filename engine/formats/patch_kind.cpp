/*
 * Recognises a patch file by its first six bytes and makes those bytes for a new one. getpatchkind
 * reads them from disk and leaves the decision to kind_of_header, which also serves callers that
 * already hold the bytes; patch_header writes from the same constants.
 */
#include "engine/formats/patch_kind.hpp"

#include <algorithm>

#include "engine/files/read_at.hpp"

namespace engine {
namespace {

constexpr std::uint8_t kMagic[4] = {'Q', 'Z', 'P', 0};
constexpr std::uint8_t kDsTag[2] = {0x00, 0x01};
constexpr std::uint8_t kSteamTag[2] = {0x00, 0x53};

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
    // The size test comes first, so the magic and both tag bytes can be read without running past
    // the end.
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
        std::uint64_t got = 0;
        // A read error and a file shorter than six bytes both give none.
        if (read_at(fd.fd, 0, header, sizeof header, got) != 0 || got != sizeof header)
            return patch_kind::none;
        return kind_of_header(byte_view(header, sizeof header));
    } catch (...) {
        // The function is noexcept, so an exception that got past this point would end the
        // program.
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
