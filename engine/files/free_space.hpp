#pragma once
// Whether a folder's filesystem has room for a file about to be written, asked before anything is
// created so that a full disk is reported at once and not after gigabytes were written.

#include <cstdint>
#include <filesystem>
#include <string>

namespace engine {

// The bytes that an unprivileged writer may still use on the filesystem of `folder`
// (f_bavail * f_frsize); fails when the folder cannot be queried.
std::uint64_t free_space(const std::filesystem::path& folder);

// Fails, naming the folder, the space needed and the space free, when `needed` bytes do not fit in
// `folder`. A filesystem that reports no size at all (zero blocks, as some virtual ones do) is not
// refused; `needed` of 0 is never checked.
void check_free_space(const std::filesystem::path& folder, std::uint64_t needed);

// A size for messages: "1.50 GiB (1610612736 bytes)", "12.0 MiB (12582912 bytes)", "512 bytes".
std::string size_text(std::uint64_t bytes);

}  // namespace engine
