#pragma once
// Hidden temporaries: a file or a folder made beside its final name under a hidden name while its
// writer works on it, and how a later writer of the same final name tells one whose writer is gone
// from everything else in the folder.
//
// The hidden name is ".<final name>.<fields>.part", the final name cut to 160 bytes on a character
// boundary so that the whole stays under NAME_MAX. Its writer holds an exclusive flock, on the file
// itself or on a marker file inside the folder, for as long as the name exists: a lock that a later
// writer can take means that the writer is gone. A later writer looks only at names of that form
// for its own final name, and removes one only when it also carries the mark that its writer left
// (atomic_file.hpp, partial_folder.hpp); a look-alike is always kept.

#include <optional>
#include <string>
#include <vector>

namespace engine {

// The hidden name of `final_name` with `fields`, which hold no dot.
std::string hidden_name(const std::string& final_name, const std::string& fields);

// The fields of `name` when it is a hidden name of `final_name`, else nothing.
std::optional<std::string> hidden_fields(const std::string& name, const std::string& final_name);

enum class lock_outcome {
    taken,        // this process holds the lock now
    held,         // another open file holds it
    unsupported,  // the filesystem has no locks: nobody can take one
};

// Tries to take the exclusive flock of the open file `fd`, without waiting.
lock_outcome try_lock(int fd);

// Whether `name` in the folder open as `dirfd` is still the file or folder open as `fd`: nothing
// was renamed over it meanwhile.
bool still_named(int dirfd, const std::string& name, int fd);

// Every name in the folder open as `dirfd` but "." and ".."; false when it cannot be listed whole.
bool list_names(int dirfd, std::vector<std::string>& names);

}  // namespace engine
