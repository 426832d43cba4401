#pragma once
// Recursive copy of a folder tree that follows symbolic links and goes on past the entries that it
// cannot copy.

#include <filesystem>

namespace engine {

// Copies the folder `from` to `to`, which it creates (an existing `to` is a failure). Every
// sub-folder and regular file is copied with its permission bits and its access and modification
// times, a folder's times set once its contents are in. Symbolic links are followed. An entry that
// cannot be copied (a dangling link, a link to one of its own ancestor folders or into the copy
// being made, an unreadable file, a FIFO, socket or device, which are never opened for reading) is
// left out, the rest of the tree is copied, and then the copy fails with one message naming every
// entry that was left out. Fails before creating anything when `from` is no readable folder.
void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace engine
