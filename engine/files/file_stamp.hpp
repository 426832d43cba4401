#pragma once
// What the kernel says of an open file that changes whenever its bytes do: the file itself
// (device and inode), its size, and its modification and change times. Two stamps of one open
// file taken before a read and after it are equal only if nothing wrote to, truncated or
// otherwise changed the file in between; the change time cannot be set back by a program, so a
// writer that restores the modification time is still seen. (On kernels with fine-grained
// timestamps, a change right after a stamp gets a new change time even within one clock tick.)

#include <cstdint>
#include <filesystem>

namespace engine {

struct file_stamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_s = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_s = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const file_stamp&) const = default;
};

// The stamp of the open file `fd`; fails with "cannot read <file>: <reason>" when fstat does.
file_stamp stamp_of(int fd, const std::filesystem::path& file);

// Fails with "<file> changed while it was being patched; try again" unless the open file `fd`
// still has the stamp `before`.
void check_unchanged(int fd, const file_stamp& before, const std::filesystem::path& file);

}  // namespace engine
