/*
 * Makes and takes apart hidden names, and helps to tell whether the file behind one is still in
 * use. hidden_name and hidden_fields both cut the final name through kept_part, so that a name
 * built by one is recognised by the other. try_lock and still_named go together: a lock belongs to
 * the open file, not to its name, so a caller has to see afterwards that the name still leads
 * there.
 */
#include "engine/files/hidden_temporary.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "engine/files/unique_fd.hpp"

namespace engine {

namespace {

constexpr const char kHiddenSuffix[] = ".part";
constexpr std::size_t kKeptOfFinalName = 160;

// The final name as it stands in a hidden name: cut on a character boundary, so that it stays valid
// UTF-8 when the final name is.
std::string kept_part(const std::string& final_name)
{
    std::size_t keep = std::min(final_name.size(), kKeptOfFinalName);
    // Byte keep is the first one dropped; if it continues a character, that character goes whole.
    // A two-byte character at bytes 159 and 160 moves the cut from 160 to 159.
    while (keep > 0 && keep < final_name.size() && (std::uint8_t(final_name[keep]) & 0xc0) == 0x80)
        --keep;
    return final_name.substr(0, keep);
}

}  // namespace

std::string hidden_name(const std::string& final_name, const std::string& fields)
{
    // Appended part by part: GCC 12's optimiser warns wrongly about "." + std::string(...).
    std::string name = ".";
    name += kept_part(final_name);
    name += '.';
    name += fields;
    name += kHiddenSuffix;
    return name;
}

std::optional<std::string> hidden_fields(const std::string& name, const std::string& final_name)
{
    std::string start = ".";
    start += kept_part(final_name);
    start += '.';
    const std::size_t suffix = sizeof kHiddenSuffix - 1;
    if (final_name.empty() || name.size() <= start.size() + suffix || name.compare(0, start.size(), start) != 0 ||
        name.compare(name.size() - suffix, suffix, kHiddenSuffix) != 0)
        return std::nullopt;
    std::string fields = name.substr(start.size(), name.size() - start.size() - suffix);
    // With the final name a, .a.b.1-2.part yields b.1-2 here; the dot keeps a temporary of a.b
    // from being taken for one of a.
    if (fields.find('.') != std::string::npos)
        return std::nullopt;
    return fields;
}

lock_outcome try_lock(int fd)
{
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return lock_outcome::taken;
        if (errno == EINTR)
            continue;
        return errno == EWOULDBLOCK ? lock_outcome::held : lock_outcome::unsupported;
    }
}

bool still_named(int dirfd, const std::string& name, int fd)
{
    struct stat by_name {}, by_fd {};
    return ::fstatat(dirfd, name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &by_fd) == 0 &&
           by_name.st_dev == by_fd.st_dev && by_name.st_ino == by_fd.st_ino;
}

bool list_names(int dirfd, std::vector<std::string>& names)
{
    // Opened anew so that the listing has its own read offset and starts at the first entry,
    // whatever was read through dirfd.
    unique_fd listing(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing)
        return false;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listing.fd), ::closedir);
    if (!dir)
        return false;
    listing.release();  // the DIR owns it now
    // readdir gives null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    while (const dirent* e = ::readdir(dir.get())) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
        errno = 0;
    }
    return errno == 0;
}

}  // namespace engine
