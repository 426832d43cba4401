/*
 * Builds a stamp from fstat on the open descriptor and compares a fresh one with an earlier one;
 * the path only names the file in messages.
 */
#include "engine/files/file_stamp.hpp"

#include <cerrno>

#include <sys/stat.h>

#include "engine/files/bytes.hpp"

namespace engine {

file_stamp stamp_of(int fd, const std::filesystem::path& file)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        fail("cannot read " + file.string() + ": " + errno_text(errno));
    file_stamp stamp;
    stamp.device = std::uint64_t(st.st_dev);
    stamp.inode = std::uint64_t(st.st_ino);
    stamp.size = std::uint64_t(st.st_size);
    stamp.modified_s = st.st_mtim.tv_sec;
    stamp.modified_ns = st.st_mtim.tv_nsec;
    stamp.changed_s = st.st_ctim.tv_sec;
    stamp.changed_ns = st.st_ctim.tv_nsec;
    return stamp;
}

void check_unchanged(int fd, const file_stamp& before, const std::filesystem::path& file)
{
    // Any of the seven fields differing counts as a change; if fstat fails here, stamp_of's own
    // message comes instead.
    if (stamp_of(fd, file) != before)
        fail(file.string() + " changed while it was being patched; try again");
}

}  // namespace engine
