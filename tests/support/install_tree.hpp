#pragma once
// Installation folders for the copy and Steam tests, built in code.

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/files.hpp"

namespace testing_support {

// Sets a file's or folder's access and modification times (seconds and nanoseconds), links not
// followed.
void set_times(const std::filesystem::path& entry, long long atime_sec, long atime_nsec,
               long long mtime_sec, long mtime_nsec);

// A tree made to catch a careless copy: nested folders with old times and unusual permission bits,
// names with accents, a link to a file and one to a folder, and entries that cannot be copied (a
// dangling link, a link to an ancestor folder, reached twice, a link into `copy_target`, a FIFO, a
// socket, a file whose reading fails even for root, and a file without read permission when not
// run as root). `failing` lists those entries, relative to `root`, in sorted order.
struct odd_tree {
    std::vector<std::string> failing;
};
odd_tree make_odd_tree(const std::filesystem::path& root, const std::filesystem::path& copy_target);

}  // namespace testing_support
