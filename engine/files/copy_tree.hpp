#pragma once
// Copy of a folder tree that follows symbolic links and goes on past the entries that it cannot
// copy. The tree is walked with a work list, one folder open at a time, so that its depth is
// bounded by the filesystem alone; files are copied on a pool of threads, cloned where the
// filesystem shares data between files.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include <time.h>

namespace engine {

// How much a tree holds (survey_tree).
struct tree_size {
    std::uint64_t bytes = 0;      // the files' lengths
    std::uint64_t allocated = 0;  // the blocks their data take (st_blocks): a hole takes none
    std::uint64_t files = 0;
    std::uint64_t folders = 0;  // `from` itself included
};
struct folder_times {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    struct timespec atime {};
    struct timespec mtime {};
};
// What survey_tree(from) saw of a tree before anything else looked into it.
struct tree_survey {
    tree_size size;
    // The first regular file holding data, in the tree's sorted order; empty when there is none.
    std::filesystem::path first_file;
    // Every folder's access and modification times as they were before the survey listed it,
    // sorted by (dev, ino).
    std::vector<folder_times> folders;
};

// Copies the folder `from` to `to`, which it creates (an existing `to` is a failure). Every
// sub-folder and regular file is copied with its permission bits and its access and modification
// times, a folder's times set once its contents are in; a folder that `seen` (a survey of `from`
// made before, may be null) holds gets the times it had before that survey listed it, since
// listing a folder that this process does not own moves its access time. The set-user-ID and
// set-group-ID bits are dropped from a copy whose owner or group is not the source's: the copy
// must not run with privileges that the source did not give. A file's holes stay holes. Symbolic
// links are followed. An entry that cannot be copied (a dangling link, a link to one of its own
// ancestor folders or into the copy being made, an unreadable file, a FIFO, socket or device,
// which are never opened for reading) is left out, the rest of the tree is copied, and then the
// copy fails with one message naming every entry that was left out, in the tree's sorted order.
// Fails before creating anything when `from` is no readable folder. When it returns, every file
// and folder of the copy is on disk (each synced, nothing else waited for).
//
// Files are copied by `threads` workers (at least 1; 1 copies everything on the calling thread,
// and fewer workers copy when the system will not start them all). The copy and its message are
// the same at any count.
//
// `copied` (may be empty) hears, on the calling thread, the bytes of file data copied so far:
// after each file, every few MiB of a large one, and at least every tenth of a second while the
// workers copy. What it throws ends the copy: the workers give up their files at their next chunk,
// and the exception leaves copy_tree as it was thrown, the copy left as far as it went.
void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to,
               unsigned threads, const tree_survey* seen = nullptr,
               const std::function<void(std::uint64_t copied)>& copied = {});

// Whether `to`, links resolved as far as it exists, is the folder `from` or lies inside it, so
// that a copy of `from` there would go into itself. False when `from` cannot be looked at.
bool lies_inside(const std::filesystem::path& to, const std::filesystem::path& from);

// What copy_tree(from, ...) would copy: the regular files reached (links followed, a file reached
// twice counted twice, since the copy holds it twice), their total size and blocks, and the
// folders. Entries that the copy would leave out by their kind or by a cycle count nothing; a file
// that turns out unreadable only while being copied is counted, so `allocated` is what the copy
// needs at most before the filesystem's own rounding and its folders. Reads no file and changes
// no access time of what it may open without doing so. Fails when `from` is no readable folder.
tree_survey survey_tree(const std::filesystem::path& from);

}  // namespace engine
