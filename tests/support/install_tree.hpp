#pragma once
// Installation folders for the copy and Steam tests, built in code: odd trees for the copy, Steam
// installations with their data files before and after a patch.

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/files.hpp"
#include "tests/support/patch_writer.hpp"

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

// One data file of a Steam installation: its path under "nativeDX11x64", its bytes before and
// after the patch, and the delta between them.
struct steam_data_file {
    std::string name;
    buffer original;
    buffer patched;
    buffer delta;
};

// The data file `name` whose delta (made by Debian's bsdiff) turns `original` into `patched`.
steam_data_file make_steam_data_file(std::string name, buffer original, buffer patched);

// The patch entries that make the files' patched bytes of their original ones, in order, the
// deltas laid back to back at the end of `data_area`.
std::vector<steam_entry> data_file_entries(const std::vector<steam_data_file>& files, buffer& data_area);

// Writes an installation into `install`: each of `files` under "nativeDX11x64" with its original
// bytes (its patched ones with `patched`: the translated installation), and `others` (path inside
// the installation -> bytes) beside them. Folders are made as needed.
void write_steam_install(const std::filesystem::path& install, const std::vector<steam_data_file>& files,
                         const std::map<std::string, buffer>& others = {}, bool patched = false);

// The names in `folder` that have the form of the hidden copy of an installation being made for
// "VELDRFRPATCH" (or left by a killed apply).
std::set<std::string> hidden_copies(const std::filesystem::path& folder);

}  // namespace testing_support
