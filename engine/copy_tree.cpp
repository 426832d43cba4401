#include "engine/copy_tree.hpp"

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/atomic_file.hpp"
#include "engine/bytes.hpp"

namespace engine {

namespace {

struct identity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const identity&) const = default;
};

identity identity_of(const struct stat& st)
{
    return {st.st_dev, st.st_ino};
}

// The folders on the way from the filesystem's root down to the folder being copied: a link that
// leads back to one of the sources (the copied folder's own ancestors above it included: "..", "/")
// would recurse without end or copy everything around the installation, and one that leads into a
// target folder would copy the copy into itself.
struct copy_walk {
    std::filesystem::path from;
    std::vector<identity> source_chain;
    std::vector<identity> target_chain;
    std::vector<std::string> failed;  // "entry (reason)"

    void leave_out(const std::string& rel, const std::string& reason)
    {
        failed.push_back((from / rel).string() + " (" + reason + ")");
    }
};

bool contains(const std::vector<identity>& chain, identity id)
{
    return std::find(chain.begin(), chain.end(), id) != chain.end();
}

const char* special_kind(mode_t mode)
{
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    return "neither a file nor a folder";
}

// Copies what remains of `in` to `out`. The kernel copies (or clones) the data itself; the
// read/write loop serves only where it cannot, across filesystems on old kernels, or on files
// whose size the filesystem does not know (such files report no data to copy_file_range).
int copy_contents(int in, int out, off_t announced_size)
{
    std::uint64_t copied = 0;
    for (;;) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t(1) << 30, 0);
        if (n > 0) {
            copied += std::uint64_t(n);
            continue;
        }
        if (n == 0) {
            if (copied == 0 && announced_size > 0)
                break;
            return 0;
        }
        if (errno == EINTR)
            continue;
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)
            break;
        return errno;
    }
    std::vector<std::uint8_t> buffer(std::size_t(1) << 20);
    for (;;) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (got == 0)
            return 0;
        if (const int err = write_all(out, byte_view(buffer.data(), std::size_t(got))))
            return err;
    }
}

// Permission bits, then times: the times last, since nothing after them may touch the entry.
int copy_metadata(int fd, const struct stat& st)
{
    if (::fchmod(fd, st.st_mode & 07777) != 0)
        return errno;
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(fd, times) != 0)
        return errno;
    return 0;
}

int open_source(int dirfd, const char* name, int flags)
{
    // Keeps the installation's access times as they are when the caller owns the files.
    int fd = ::openat(dirfd, name, flags | O_NOATIME);
    if (fd < 0 && errno == EPERM)
        fd = ::openat(dirfd, name, flags);
    return fd;
}

void copy_file(int src_dir, int dst_dir, const char* name, const std::string& rel, copy_walk& walk)
{
    // O_NONBLOCK: should the entry have turned into a FIFO since it was looked at, opening it
    // must not wait for a writer; fstat then rejects it.
    const int in = open_source(src_dir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (in < 0) {
        walk.leave_out(rel, "cannot open: " + errno_text(errno));
        return;
    }
    struct stat st {};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        walk.leave_out(rel, "changed while being copied");
        return;
    }
    const int out = ::openat(dst_dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        walk.leave_out(rel, "cannot create the copy: " + errno_text(errno));
        ::close(in);
        return;
    }
    int err = copy_contents(in, out, st.st_size);
    if (err == 0)
        err = copy_metadata(out, st);
    if (::close(out) != 0 && err == 0)
        err = errno;
    ::close(in);
    if (err != 0) {
        ::unlinkat(dst_dir, name, 0);
        walk.leave_out(rel, "cannot copy: " + errno_text(err));
    }
}

void copy_folder(int src_fd, int dst_fd, const std::string& rel, copy_walk& walk);

void copy_subfolder(int src_dir, int dst_dir, const char* name, const struct stat& st,
                    const std::string& rel, copy_walk& walk)
{
    if (contains(walk.source_chain, identity_of(st))) {
        walk.leave_out(rel, "cannot copy cyclic symbolic link");
        return;
    }
    if (contains(walk.target_chain, identity_of(st))) {
        walk.leave_out(rel, "cannot copy a folder into itself");
        return;
    }
    const int src = open_source(src_dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (src < 0) {
        walk.leave_out(rel, "cannot open the folder: " + errno_text(errno));
        return;
    }
    if (::mkdirat(dst_dir, name, 0700) != 0) {
        walk.leave_out(rel, "cannot create the copy: " + errno_text(errno));
        ::close(src);
        return;
    }
    const int dst = ::openat(dst_dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat dst_st {};
    if (dst < 0 || ::fstat(dst, &dst_st) != 0) {
        walk.leave_out(rel, "cannot open the copy: " + errno_text(errno));
        if (dst >= 0)
            ::close(dst);
        ::close(src);
        return;
    }
    walk.source_chain.push_back(identity_of(st));
    walk.target_chain.push_back(identity_of(dst_st));
    copy_folder(src, dst, rel, walk);  // takes `src` over
    walk.source_chain.pop_back();
    walk.target_chain.pop_back();
    if (const int err = copy_metadata(dst, st))
        walk.leave_out(rel, "cannot set the permissions or times of the copy: " + errno_text(err));
    ::close(dst);
}

void copy_folder(int src_fd, int dst_fd, const std::string& rel, copy_walk& walk)
{
    DIR* dir = ::fdopendir(src_fd);
    if (!dir) {
        walk.leave_out(rel.empty() ? "." : rel, "cannot list the folder: " + errno_text(errno));
        ::close(src_fd);
        return;
    }
    // The names first, sorted: the copy and its message then come out the same on every run.
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0)
                walk.leave_out(rel.empty() ? "." : rel, "cannot list the folder: " + errno_text(errno));
            break;
        }
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());

    const int src = ::dirfd(dir);
    for (const std::string& name : names) {
        const std::string child = rel.empty() ? name : rel + "/" + name;
        struct stat st {};
        if (::fstatat(src, name.c_str(), &st, 0) != 0) {
            const int err = errno;
            struct stat link {};
            const bool is_link = ::fstatat(src, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
                                 S_ISLNK(link.st_mode);
            walk.leave_out(child, (is_link ? "dangling symbolic link: " : "cannot look at: ") +
                                      errno_text(err));
            continue;
        }
        if (S_ISDIR(st.st_mode))
            copy_subfolder(src, dst_fd, name.c_str(), st, child, walk);
        else if (S_ISREG(st.st_mode))
            copy_file(src, dst_fd, name.c_str(), child, walk);
        else
            walk.leave_out(child, std::string(special_kind(st.st_mode)) + ", not copied");
    }
    ::closedir(dir);
}

// Whether the folder `to` would lie inside `from`, links resolved: the copy would then meet
// itself.
bool lies_inside(const std::filesystem::path& to, identity from)
{
    std::error_code ec;
    std::filesystem::path up = std::filesystem::weakly_canonical(std::filesystem::absolute(to, ec), ec);
    if (ec)
        return false;
    for (;;) {
        struct stat st {};
        if (::stat(up.c_str(), &st) == 0 && identity_of(st) == from)
            return true;
        if (up == up.parent_path() || up.empty())
            return false;
        up = up.parent_path();
    }
}

// The folders above `folder`, links resolved, up to the filesystem's root.
std::vector<identity> ancestors_of(const std::filesystem::path& folder)
{
    std::vector<identity> found;
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(folder, ec);
    if (ec)
        return found;
    for (std::filesystem::path up = real.parent_path();; up = up.parent_path()) {
        struct stat st {};
        if (::stat(up.c_str(), &st) == 0)
            found.push_back(identity_of(st));
        if (up == up.parent_path() || up.empty())
            break;
    }
    return found;
}

}  // namespace

void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to)
{
    const int src = open_source(AT_FDCWD, from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat src_st {};
    if (src < 0 || ::fstat(src, &src_st) != 0) {
        const int err = errno;
        if (src >= 0)
            ::close(src);
        fail("cannot read the folder " + from.string() + ": " + errno_text(err));
    }
    if (lies_inside(to, identity_of(src_st))) {
        ::close(src);
        fail("cannot copy " + from.string() + " to " + to.string() + ", which lies inside it");
    }
    if (::mkdir(to.c_str(), 0700) != 0) {
        const int err = errno;
        ::close(src);
        fail("cannot create the folder " + to.string() + ": " + errno_text(err));
    }
    const int dst = ::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat dst_st {};
    if (dst < 0 || ::fstat(dst, &dst_st) != 0) {
        const int err = errno;
        if (dst >= 0)
            ::close(dst);
        ::close(src);
        fail("cannot open the folder " + to.string() + ": " + errno_text(err));
    }

    copy_walk walk;
    walk.from = from;
    walk.source_chain = ancestors_of(from);
    walk.source_chain.push_back(identity_of(src_st));
    walk.target_chain.push_back(identity_of(dst_st));
    copy_folder(src, dst, "", walk);  // takes `src` over
    if (const int err = copy_metadata(dst, src_st))
        walk.leave_out(".", "cannot set the permissions or times of the copy: " + errno_text(err));
    ::close(dst);

    if (!walk.failed.empty()) {
        std::string message = "cannot copy " + std::to_string(walk.failed.size()) +
                              (walk.failed.size() == 1 ? " entry" : " entries") + " of " +
                              from.string() + " to " + to.string() + ": ";
        for (std::size_t i = 0; i < walk.failed.size(); ++i)
            message += (i ? "; " : "") + walk.failed[i];
        fail(message);
    }
}

}  // namespace engine
