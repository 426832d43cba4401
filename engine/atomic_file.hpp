#pragma once
// Writing an output file so that it is never seen half-written: the bytes go to a temporary file
// in the same folder, which is flushed to disk and then renamed over the final name. A failure on
// the way (full disk, I/O error, a file size limit) removes the temporary file and leaves an older
// file of the final name as it was.

#include <filesystem>
#include <initializer_list>

#include "engine/bytes.hpp"

namespace engine {

// Writes all of `data` to `fd`, looping over short writes (one write() call stops just under
// 2 GiB) and interrupted calls. Gives 0, or the errno of the write that failed.
int write_all(int fd, byte_view data);

// Replaces `target` with the concatenation of `parts`. The new file keeps the permission bits
// (and, where allowed, the owner) of the file that it replaces, as writing over that file in place
// would; a new name gets 0666 less the umask. A target that is a symbolic link to a file replaces
// the file that it points to, and the link stays.
void write_file_atomic(const std::filesystem::path& target, std::initializer_list<byte_view> parts);

}  // namespace engine
