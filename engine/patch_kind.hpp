#pragma once
// Patch header, the same in every patch file:
//   0  4  magic "QZP\0"
//   4  2  kind tag, two raw bytes: 00 01 a 3DS patch, 00 53 a Steam patch

#include <filesystem>

namespace engine {

enum class patch_kind { none, ds, steam };

// "3DS", "steam", or the empty text for none.
const char* kind_name(patch_kind kind);

// The kind of the patch file at `file`; never fails: any problem gives none.
patch_kind getpatchkind(const std::filesystem::path& file) noexcept;

}  // namespace engine
