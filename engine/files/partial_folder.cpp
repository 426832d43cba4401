#include "engine/files/partial_folder.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/files/atomic_file.hpp"
#include "engine/files/bytes.hpp"
#include "engine/files/hidden_temporary.hpp"
#include "engine/files/read_at.hpp"

namespace engine {

const char* const kPartialMarker = ".corvane-partial";

namespace {

// What the marker holds, so that a file that merely has its name is not taken for one.
constexpr const char kMarkerText[] = "corvane partial folder\n";

constexpr unsigned kStatxMask = STATX_TYPE | STATX_MODE | STATX_INO | STATX_MNT_ID;

std::uint64_t random_number()
{
    std::uint64_t value = 0;
    if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != ssize_t(sizeof value)) {
        static std::uint64_t counter = 0;
        value = std::uint64_t(::getpid()) * 0x9e3779b97f4a7c15ull + ++counter;
    }
    return value;
}

std::string make_name(const std::string& final_name)
{
    char fields[64];
    std::snprintf(fields, sizeof fields, "%ld-%016llx", long(::getpid()),
                  static_cast<unsigned long long>(random_number()));
    return hidden_name(final_name, fields);
}

bool identify(int dirfd, const char* name, int flags, struct statx& sx)
{
    return ::statx(dirfd, name, flags | AT_SYMLINK_NOFOLLOW, kStatxMask, &sx) == 0;
}

bool same_inode(const struct statx& a, const struct statx& b)
{
    return a.stx_dev_major == b.stx_dev_major && a.stx_dev_minor == b.stx_dev_minor &&
           a.stx_ino == b.stx_ino;
}

// On one mount: the same filesystem, and, where the kernel tells mounts apart, the same mount, so
// that a bind mount of another folder of that filesystem counts as foreign too.
bool same_mount(const struct statx& a, const struct statx& b)
{
    if (a.stx_dev_major != b.stx_dev_major || a.stx_dev_minor != b.stx_dev_minor)
        return false;
    if ((a.stx_mask & STATX_MNT_ID) && (b.stx_mask & STATX_MNT_ID))
        return a.stx_mnt_id == b.stx_mnt_id;
    return true;
}

// The sub-folder `name` of `dirfd`, open for listing and removing, once it is known to be a folder
// on the mount `mount`, reached without following a link. Owner permissions that removing needs
// are added first (through the descriptor, so no link can redirect the change).
unique_fd enter(int dirfd, const std::string& name, const struct statx& mount, struct statx& found)
{
    const unique_fd at(::openat(dirfd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!at || !identify(at.fd, "", AT_EMPTY_PATH, found) || !S_ISDIR(found.stx_mode) ||
        !same_mount(found, mount))
        return {};
    if ((found.stx_mode & S_IRWXU) != S_IRWXU) {
        const std::string by_fd = "/proc/self/fd/" + std::to_string(at.fd);
        (void)::chmod(by_fd.c_str(), (found.stx_mode & 07777) | S_IRWXU);
    }
    return unique_fd(::openat(at.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

struct pending_folder {
    std::string name;                  // in its parent
    struct statx id {};                // to know the parent again on the way up
    std::vector<std::string> folders;  // sub-folders still to remove
};

// Removes every entry of the folder open as `fd` that is not a folder, and lists its sub-folders.
bool clear_files(int fd, const struct statx& mount, pending_folder& into)
{
    std::vector<std::string> names;
    if (!list_names(fd, names))
        return false;
    for (const std::string& name : names) {
        struct statx st {};
        if (!identify(fd, name.c_str(), 0, st)) {
            if (errno == ENOENT)
                continue;
            return false;
        }
        if (S_ISDIR(st.stx_mode)) {
            if (!same_mount(st, mount))
                return false;  // a mount point: what lies beyond belongs to someone else
            into.folders.push_back(name);
        } else if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
            return false;
        }
    }
    return true;
}

bool has_marker_text(int fd)
{
    std::uint8_t text[sizeof kMarkerText] = {};
    std::uint64_t got = 0;
    if (read_at(fd, 0, text, sizeof kMarkerText - 1, got) != 0)
        return false;
    // An empty marker is one whose writer was stopped before it wrote it.
    return got == 0 || (got == sizeof kMarkerText - 1 && std::memcmp(text, kMarkerText, got) == 0);
}

// Removes the entry `name` of the folder open as `dirfd` and, for a folder, everything under it.
// Links are removed, never followed; a folder on another mount (another filesystem, or a bind
// mount) is never entered, and stops the removal. The tree is walked with a work list and at most
// three descriptors open, so its depth is bounded by the filesystem alone. Missing owner
// permissions on the folders are added on the way down, as removing needs them. Gives false when
// something could not be removed; what could be removed before it is gone.
bool remove_tree_at(int dirfd, const std::string& name)
{
    struct statx mount {}, top {};
    if (!identify(dirfd, "", AT_EMPTY_PATH, mount))
        return false;
    if (!identify(dirfd, name.c_str(), 0, top))
        return errno == ENOENT;
    if (!S_ISDIR(top.stx_mode))
        return ::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT;

    std::vector<pending_folder> stack(1);
    unique_fd current = enter(dirfd, name, mount, stack[0].id);
    stack[0].name = name;
    if (!current || !clear_files(current.fd, mount, stack[0]))
        return false;
    for (;;) {
        pending_folder& here = stack.back();
        if (!here.folders.empty()) {
            pending_folder next;
            next.name = std::move(here.folders.back());
            here.folders.pop_back();
            unique_fd down = enter(current.fd, next.name, mount, next.id);
            if (!down || !clear_files(down.fd, mount, next))
                return false;
            current = std::move(down);
            stack.push_back(std::move(next));
            continue;
        }
        // The folder is empty now: back to its parent, which must be the folder it was entered
        // from (nothing moved it meanwhile), and remove it there.
        if (stack.size() == 1)
            return ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0;
        unique_fd up(::openat(current.fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct statx up_id {};
        if (!up || !identify(up.fd, "", AT_EMPTY_PATH, up_id) ||
            !same_inode(up_id, stack[stack.size() - 2].id))
            return false;
        const std::string gone = std::move(here.name);
        stack.pop_back();
        current = std::move(up);
        if (::unlinkat(current.fd, gone.c_str(), AT_REMOVEDIR) != 0)
            return false;
    }
}

}  // namespace

bool is_partial_folder_name(const std::string& name, const std::string& final_name)
{
    // ".<final name>.<pid>-<hex>.part"
    const std::optional<std::string> found = hidden_fields(name, final_name);
    if (!found)
        return false;
    const std::string& fields = *found;
    const std::size_t dash = fields.find('-');
    if (dash == std::string::npos || dash == 0 || dash > 20 || dash + 1 == fields.size() ||
        fields.size() - dash - 1 > 16)
        return false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const char c = fields[i];
        const bool decimal = c >= '0' && c <= '9';
        if (i < dash ? !decimal : i > dash && !(decimal || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

partial_folder::partial_folder(const std::filesystem::path& final_path_) : final_path(final_path_)
{
    final_name = final_path.filename().string();
    std::filesystem::path parent_path = final_path.parent_path();
    if (parent_path.empty())
        parent_path = ".";
    const auto cannot = [&](int err) {
        fail("cannot create the folder " + final_path.string() + ": " + errno_text(err));
    };
    parent = unique_fd(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent)
        cannot(errno);

    for (unsigned attempt = 0;; ++attempt) {
        if (attempt >= 100)
            fail("cannot create the folder " + final_path.string() +
                 ": every temporary name tried beside it was taken");
        name = make_name(final_name);
        if (::mkdirat(parent.fd, name.c_str(), 0700) != 0) {
            if (errno == EEXIST)
                continue;
            cannot(errno);
        }
        // A cleaner may take the new folder for an abandoned one until its marker is locked; the
        // name is then lost, and another one is tried.
        folder = unique_fd(::openat(parent.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder)
            continue;
        marker = unique_fd(::openat(folder.fd, kPartialMarker,
                                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!marker) {
            const int err = errno;
            (void)::unlinkat(parent.fd, name.c_str(), AT_REMOVEDIR);
            folder.reset();
            if (err == ENOENT || err == EEXIST)
                continue;
            cannot(err);
        }
        // A filesystem without locks gives no lock to anyone, so no cleaner can take it either.
        const bool locked = try_lock(marker.fd) != lock_outcome::held;
        if (locked && still_named(parent.fd, name, folder.fd) &&
            still_named(folder.fd, kPartialMarker, marker.fd)) {
            (void)write_all(marker.fd, byte_view(reinterpret_cast<const std::uint8_t*>(kMarkerText),
                                                 sizeof kMarkerText - 1));
            break;
        }
        marker.reset();
        folder.reset();
    }
    path = parent_path / name;
    content = path / final_name;
}

partial_folder::~partial_folder()
{
    if (!placed)
        discard();
}

bool partial_folder::has_content() const
{
    struct statx st {};
    return folder && identify(folder.fd, final_name.c_str(), 0, st);
}

void partial_folder::discard() noexcept
{
    if (placed || !folder)
        return;
    // The marker goes last, and the lock with it: until then no cleaner takes over.
    std::vector<std::string> names;
    bool removed = list_names(folder.fd, names);
    for (const std::string& entry : names)
        if (entry != kPartialMarker)
            removed = remove_tree_at(folder.fd, entry) && removed;
    if (removed && ::unlinkat(folder.fd, kPartialMarker, 0) == 0)
        (void)::unlinkat(parent.fd, name.c_str(), AT_REMOVEDIR);
    folder.reset();
    marker.reset();
}

bool partial_folder::place()
{
    const unique_fd moved(::openat(folder.fd, final_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!moved || ::fstat(moved.fd, &st) != 0) {
        const int err = errno;
        discard();
        fail("cannot open the folder " + content.string() + ": " + errno_text(err));
    }
    // Moving a folder to another parent rewrites its ".." entry, which needs write permission on
    // it; the copy may carry a read-only folder's bits. They are put back, with the times.
    const bool lifted = (st.st_mode & S_IWUSR) == 0 && ::fchmod(moved.fd, (st.st_mode & 07777) | S_IWUSR) == 0;
    int rc = ::renameat2(folder.fd, final_name.c_str(), parent.fd, final_name.c_str(), RENAME_NOREPLACE);
    int err = rc == 0 ? 0 : errno;
    if (rc != 0 && err == EINVAL) {
        // A filesystem that cannot refuse to replace: looked at first, and a folder that appears
        // between the look and the rename is refused by rename itself unless empty.
        struct stat there {};
        if (::fstatat(parent.fd, final_name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0)
            err = EEXIST;
        else
            err = ::renameat(folder.fd, final_name.c_str(), parent.fd, final_name.c_str()) == 0 ? 0 : errno;
    }
    if (lifted)
        (void)::fchmod(moved.fd, st.st_mode & 07777);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    (void)::futimens(moved.fd, times);
    if (err == EEXIST || err == ENOTEMPTY || err == ENOTDIR || err == EISDIR) {
        discard();
        return false;
    }
    if (err != 0) {
        discard();
        fail("cannot rename " + content.string() + " to " + final_path.string() + ": " + errno_text(err));
    }
    placed = true;
    (void)::unlinkat(folder.fd, kPartialMarker, 0);
    (void)::unlinkat(parent.fd, name.c_str(), AT_REMOVEDIR);
    (void)::fsync(parent.fd);
    folder.reset();
    marker.reset();
    return true;
}

abandoned_folders remove_abandoned_folders(const std::filesystem::path& final_path)
{
    const std::string final_name = final_path.filename().string();
    std::filesystem::path parent_path = final_path.parent_path();
    if (parent_path.empty())
        parent_path = ".";
    const unique_fd parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct statx parent_id {};
    std::vector<std::string> names;
    abandoned_folders found;
    if (!parent || !identify(parent.fd, "", AT_EMPTY_PATH, parent_id) || !list_names(parent.fd, names))
        return found;

    for (const std::string& name : names) {
        if (!is_partial_folder_name(name, final_name))
            continue;
        struct statx st {};
        if (!identify(parent.fd, name.c_str(), 0, st) || !S_ISDIR(st.stx_mode) || !same_mount(st, parent_id))
            continue;
        const unique_fd folder(::openat(parent.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder || !still_named(parent.fd, name, folder.fd))
            continue;
        const unique_fd marker(::openat(folder.fd, kPartialMarker,
                                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!marker) {
            // A writer stopped after removing its marker, or before making it, leaves the folder
            // empty; only an empty one can go this way.
            if (errno == ENOENT)
                (void)::unlinkat(parent.fd, name.c_str(), AT_REMOVEDIR);
            continue;
        }
        struct stat ms {};
        if (::fstat(marker.fd, &ms) != 0 || !S_ISREG(ms.st_mode) || !has_marker_text(marker.fd))
            continue;
        // A writer holds the lock for as long as the folder exists: a free lock means it is gone.
        if (try_lock(marker.fd) != lock_outcome::taken || !still_named(parent.fd, name, folder.fd) ||
            !still_named(folder.fd, kPartialMarker, marker.fd))
            continue;
        std::vector<std::string> entries;
        bool whole = list_names(folder.fd, entries);
        for (const std::string& entry : entries)
            if (entry != kPartialMarker)
                whole = remove_tree_at(folder.fd, entry) && whole;
        if (whole && ::unlinkat(folder.fd, kPartialMarker, 0) == 0 &&
            ::unlinkat(parent.fd, name.c_str(), AT_REMOVEDIR) == 0)
            found.removed.push_back(parent_path / name);
        else
            found.kept.push_back(parent_path / name);
    }
    return found;
}

}  // namespace engine
