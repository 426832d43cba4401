#pragma once
// The formats layer: each file reads and writes one format, its byte table at the top: the patch
// header and kind, the 3DS patch, the Steam file table, the CIA walk to a RomFS, the release
// settings, the bsdiff 4 delta's header and numbers. It includes the file layer only.
//
// Patch header, the same in every patch file:
//   0  4  magic "QZP\0"
//   4  2  kind tag, two raw bytes: 00 01 a 3DS patch, 00 53 a Steam patch

#include <cstdint>
#include <filesystem>

#include "engine/files/bytes.hpp"

namespace engine {

enum class patch_kind { none, ds, steam };

constexpr std::uint64_t kPatchHeaderSize = 6;

// "3DS", "steam", or the empty text for none.
const char* kind_name(patch_kind kind);

// The kind that the first six bytes of `patch` give; none when they are not a patch header.
patch_kind kind_of_header(byte_view patch);

// The kind of the patch file at `file`; never fails: any problem gives none, and so does anything
// that is not a regular file.
patch_kind getpatchkind(const std::filesystem::path& file) noexcept;

// The six-byte header of a patch of `kind` (ds or steam).
bytes patch_header(patch_kind kind);

}  // namespace engine
