#pragma once
// A full disk, simulated: a child process whose files may not grow past a limit, or a real small
// filesystem (tmpfs) of a chosen size.

#include <cstdint>
#include <filesystem>
#include <functional>

#include <sys/resource.h>

#include "tests/support/files.hpp"

namespace testing_support {

// Runs `work` in a child process whose files may not grow past `limit` bytes (SIGXFSZ ignored, so
// writes past it fail with EFBIG as on a full disk). Gives 0 when `work` returned, 1 when it threw
// a std::runtime_error naming "File too large", 4 for any other failure, 3 when the limit could
// not be set, 100 + the signal when the child was killed.
int run_under_file_size_limit(rlim_t limit, const std::function<void()>& work);

// A tmpfs of `size` bytes mounted on a fresh folder, unmounted at the end. Mounting needs the
// privilege to; without it `mounted` is false and the test should skip.
struct small_tmpfs {
    scratch_dir dir;
    std::filesystem::path path;  // the mount point
    bool mounted = false;

    // `flags`: more mount flags (MS_STRICTATIME: every read and listing sets the access time).
    explicit small_tmpfs(std::uint64_t size, unsigned long flags = 0);
    // The same on `mount_point`, an existing folder (`dir` then stays unused).
    small_tmpfs(std::uint64_t size, const std::filesystem::path& mount_point);
    ~small_tmpfs();
    small_tmpfs(const small_tmpfs&) = delete;
    small_tmpfs& operator=(const small_tmpfs&) = delete;
};

// A ramfs mounted on a fresh folder, unmounted at the end: a filesystem that keeps no extended
// attributes. Mounting needs the privilege to; without it `mounted` is false and the test should
// skip.
struct ramfs_disk {
    scratch_dir dir;
    std::filesystem::path path;  // the mount point
    bool mounted = false;

    ramfs_disk();
    ~ramfs_disk();
    ramfs_disk(const ramfs_disk&) = delete;
    ramfs_disk& operator=(const ramfs_disk&) = delete;
};

}  // namespace testing_support
