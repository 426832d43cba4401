#pragma once
// A record of everything in a folder tree that a read-only user of it must leave as it was: for
// every entry (links not followed) its type, permission bits, modification time, link target and,
// for regular files, the MD5 digest of the content. FIFOs and sockets are never opened.

#include <filesystem>
#include <map>
#include <string>

namespace testing_support {

// Relative path ("." for the root itself) -> description of the entry.
using tree_snapshot = std::map<std::string, std::string>;

tree_snapshot snapshot_tree(const std::filesystem::path& root);
// The same for one file (or link), under its own name.
std::string snapshot_entry(const std::filesystem::path& entry);
// MD5 of a file's content as 32 hexadecimal characters, read without updating its access time
// where the system allows, so that the times under test stay as they are.
std::string digest_of(const std::filesystem::path& file);

}  // namespace testing_support
