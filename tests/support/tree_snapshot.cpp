/*
 * Turns a folder tree into a map of text descriptions, so that two snapshots can be compared as
 * plain values. Each entry is described from lstat, with a link's target or a regular file's
 * digest added. Reading avoids touching access times where permitted.
 */
#include "tests/support/tree_snapshot.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/streams/md5.hpp"

namespace testing_support {

std::string digest_of(const std::filesystem::path& file)
{
    // Linux grants O_NOATIME only to the file's owner or a privileged process and otherwise fails
    // with EPERM, hence the second attempt without it.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOATIME);
    if (fd < 0 && errno == EPERM)
        fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot open " + file.string());
    std::vector<std::uint8_t> content;
    std::uint8_t chunk[65536];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            ::close(fd);
            throw std::runtime_error("cannot read " + file.string());
        }
        if (got == 0)
            break;
        content.insert(content.end(), chunk, chunk + got);
    }
    ::close(fd);
    return engine::md5_hex(content);
}

std::string snapshot_entry(const std::filesystem::path& entry)
{
    struct stat st {};
    // A failed lstat becomes text instead of an exception, so a vanished entry shows up as a
    // difference.
    if (::lstat(entry.c_str(), &st) != 0)
        return "missing";
    char head[128];
    // st_mode includes the file type bits: a regular file with permissions 644 prints as 100644.
    // Nanoseconds are zero-padded to nine digits.
    std::snprintf(head, sizeof head, "mode %o mtime %lld.%09ld", unsigned(st.st_mode),
                  static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
    std::string text = head;
    if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        text += " -> " + std::filesystem::read_symlink(entry, ec).string();
    } else if (S_ISREG(st.st_mode)) {
        // A file this user may not read is recorded by size, as digest_of would throw.
        if (::access(entry.c_str(), R_OK) == 0)
            text += " md5 " + digest_of(entry);
        else
            text += " size " + std::to_string(st.st_size);
    }
    return text;
}

tree_snapshot snapshot_tree(const std::filesystem::path& root)
{
    tree_snapshot snapshot;
    // The iterator below yields what is inside the root but not the root itself.
    snapshot["."] = snapshot_entry(root);
    std::error_code ec;
    auto it = std::filesystem::recursive_directory_iterator(
        root, std::filesystem::directory_options::skip_permission_denied, ec);
    if (ec)
        throw std::runtime_error("cannot list " + root.string() + ": " + ec.message());
    for (; it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (ec)
            throw std::runtime_error("cannot list " + root.string() + ": " + ec.message());
        snapshot[it->path().lexically_relative(root).string()] = snapshot_entry(it->path());
    }
    return snapshot;
}

}  // namespace testing_support
