#include "engine/files/atomic_file.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "engine/files/fault_point.hpp"
#include "engine/files/free_space.hpp"
#include "engine/files/hidden_temporary.hpp"
#include "engine/files/link_hops.hpp"

namespace engine {

namespace {

// Well under the kernel's per-call limit (0x7ffff000), so every call is a plain short write at most.
constexpr std::size_t kWriteChunk = std::size_t(1) << 30;

// The mark that this program's writers put on their temporary files, as an extended attribute, so
// that a file that only has the name of one is never taken for one.
constexpr const char kMarkAttribute[] = "user.corvane-patch.temporary";
constexpr const char kMarkValue[] = "corvane-patch temporary output";

// The last field of a temporary file's name: a check over the final name and the other fields.
// It is the mark where the filesystem keeps no extended attributes.
std::string name_check(const std::string& final_name, const std::string& numbers)
{
    std::uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
    const auto mix = [&h](const std::string& text) {
        for (const char c : text) {
            h ^= std::uint8_t(c);
            h *= 0x100000001b3ull;
        }
    };
    mix("corvane-patch temporary\n");
    mix(final_name);
    mix("\n" + numbers);
    char check[16];
    std::snprintf(check, sizeof check, "%08llx", static_cast<unsigned long long>(h >> 32));
    return check;
}

// A name for a temporary file: hidden, with the final name in it, and never the name of another
// writer's file, this process's included.
std::string make_temporary_name(const std::string& final_name, unsigned attempt)
{
    static std::atomic<unsigned> counter{0};
    const std::string numbers =
        std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + std::to_string(attempt);
    return hidden_name(final_name, numbers + "-" + name_check(final_name, numbers));
}

void mark_temporary(int fd)
{
    // Refused (no extended attributes, no room for them): the name's check is then the only mark.
    (void)::fsetxattr(fd, kMarkAttribute, kMarkValue, sizeof kMarkValue - 1, 0);
}

// Whether the open file `fd`, whose name has the temporary form, carries this program's mark.
bool carries_mark(int fd)
{
    char value[sizeof kMarkValue] = {};
    const ssize_t got = ::fgetxattr(fd, kMarkAttribute, value, sizeof value);
    if (got >= 0)
        return std::size_t(got) == sizeof kMarkValue - 1 && std::memcmp(value, kMarkValue, std::size_t(got)) == 0;
    // A filesystem without extended attributes keeps no mark at all: the name's check stands for it.
    return errno == ENOTSUP;
}

// Takes the writer's lock on a temporary file. Gives false only when another process holds it
// (a cleaner that took the file for a dead writer's); a filesystem without locks gives true, and
// there no cleaner can take the lock either.
bool lock_temporary(int fd)
{
    return try_lock(fd) != lock_outcome::held;
}

// The file that `target` names once every symbolic link on its last component is followed; a
// link to a name that does not exist yet gives that name.
std::filesystem::path follow_links(const std::filesystem::path& target)
{
    std::filesystem::path at = target;
    for (int depth = 0;; ++depth) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return at;
        if (depth >= kMaxLinkHops)
            fail("cannot write " + target.string() + ": " + errno_text(ELOOP));
        std::error_code ec;
        const std::filesystem::path to = std::filesystem::read_symlink(at, ec);
        if (ec)
            fail("cannot follow the link " + at.string() + " for " + target.string() + ": " +
                 ec.message());
        at = to.is_absolute() ? to : at.parent_path() / to;
    }
}

// The folder open for the operations relative to it. A folder that may be searched but not read
// is still written into, without listing it or syncing it.
unique_fd open_folder(const std::filesystem::path& folder, const std::filesystem::path& target)
{
    unique_fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd && errno == EACCES)
        fd = unique_fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        fail("cannot write " + target.string() + ": cannot open the folder " + folder.string() +
             ": " + errno_text(errno));
    return fd;
}

// The magic link through which an unnamed file can be given a name.
std::string proc_fd_path(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

// An unnamed temporary file in `dirfd`, locked; an invalid one where the filesystem or the system
// has none (no O_TMPFILE, or no /proc to name it by later).
unique_fd open_unnamed(int dirfd)
{
    unique_fd fd(::openat(dirfd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (!fd)
        return {};  // EOPNOTSUPP, EISDIR, EINVAL...: the named form is used
    struct stat st {};
    if (::lstat(proc_fd_path(fd.fd).c_str(), &st) != 0)
        return {};
    (void)lock_temporary(fd.fd);  // nobody else can reach it yet
    mark_temporary(fd.fd);        // it keeps the mark when it is given a name
    return fd;
}

// A new named temporary file in `dirfd`, locked by this writer; never reuses an existing name.
unique_fd open_named(int dirfd, const std::string& final_name, const std::filesystem::path& folder,
                     std::string& name)
{
    for (unsigned attempt = 0;; ++attempt) {
        name = make_temporary_name(final_name, attempt);
        unique_fd fd(::openat(dirfd, name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (fd) {
            mark_temporary(fd.fd);
            fault_point("output-created");
            // A cleaner that looked at the new file before it was locked took it for a dead
            // writer's; that name is then no longer ours, and another one is tried.
            if (lock_temporary(fd.fd) && still_named(dirfd, name, fd.fd))
                return fd;
        } else if (errno != EEXIST) {
            const int err = errno;
            name.clear();
            fail("cannot create a temporary file in " + folder.string() + " for " + final_name +
                 ": " + errno_text(err));
        }
        if (attempt >= 100) {
            name.clear();
            fail("cannot create a temporary file in " + folder.string() + " for " + final_name +
                 ": every name tried was taken");
        }
    }
}

// Gives the unnamed file `fd` the name `name` in `dirfd`. Gives 0 or an errno.
int link_unnamed(int fd, int dirfd, const std::string& name)
{
    if (::linkat(AT_FDCWD, proc_fd_path(fd).c_str(), dirfd, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return 0;
    const int err = errno;
    if (err == EEXIST)
        return err;
    // Without /proc (or where it is refused) a privileged writer may still name it directly.
    if (::linkat(fd, "", dirfd, name.c_str(), AT_EMPTY_PATH) == 0)
        return 0;
    return errno == EEXIST ? EEXIST : err;
}

// Removes the temporary file's name, then closes it: the lock is held until the name is gone, so
// no cleaner ever sees the file unlocked.
void discard(atomic_output& out) noexcept
{
    if (!out.temporary_name.empty()) {
        (void)::unlinkat(out.folder.fd, out.temporary_name.c_str(), 0);
        out.temporary_name.clear();
    }
    out.file.reset();
}

[[noreturn]] void give_up(atomic_output& out, const std::string& what, int err)
{
    discard(out);
    const bool full = err == ENOSPC || err == EDQUOT;
    fail({full ? failure_kind::no_space : failure_kind::unwritable,
          full ? out.target.parent_path() : out.target},
         what + " " + out.target.string() + ": " + errno_text(err));
}

void ensure_open(const atomic_output& out)
{
    if (!out.file)
        fail("cannot write " + out.target.string() + ": the output is already " +
             (out.committed ? "complete" : "closed after a failure"));
}

// Removes the temporary files of `final_name` in the folder open as `dirfd` whose writer is gone.
int remove_stale_in(int dirfd, const std::string& final_name)
{
    std::vector<std::string> names;
    (void)list_names(dirfd, names);  // what was listed is looked at all the same
    int removed = 0;
    for (const std::string& name : names) {
        if (!is_temporary_name(name, final_name))
            continue;
        // Only regular files are opened: opening a device or a FIFO could itself do something.
        struct stat st {};
        if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        unique_fd fd(::openat(dirfd, name.c_str(),
                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!fd || !still_named(dirfd, name, fd.fd) || !carries_mark(fd.fd))
            continue;
        // A writer holds its lock for as long as the file has a name; a free lock means that the
        // writer is gone. Where the filesystem has no locks nothing is removed.
        if (try_lock(fd.fd) != lock_outcome::taken)
            continue;
        if (still_named(dirfd, name, fd.fd) && ::unlinkat(dirfd, name.c_str(), 0) == 0)
            ++removed;
    }
    return removed;
}

}  // namespace

int write_all(int fd, byte_view data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        const std::size_t want = std::min(data.size() - done, kWriteChunk);
        const ssize_t put = ::write(fd, data.data() + done, want);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (put == 0)
            return EIO;  // no progress and no error: do not spin
        done += std::size_t(put);
    }
    return 0;
}

int write_all_at(int fd, std::uint64_t offset, byte_view data)
{
    constexpr std::uint64_t kMaxOffset = std::uint64_t(std::numeric_limits<off_t>::max());
    if (offset > kMaxOffset || data.size() > kMaxOffset - offset)
        return EFBIG;
    std::size_t done = 0;
    while (done < data.size()) {
        const std::size_t want = std::min(data.size() - done, kWriteChunk);
        const ssize_t put = ::pwrite(fd, data.data() + done, want, off_t(offset + done));
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (put == 0)
            return EIO;
        done += std::size_t(put);
    }
    return 0;
}

bool is_temporary_name(const std::string& name, const std::string& final_name)
{
    // ".<final name>.<pid>-<counter>-<attempt>-<check>.part"
    const std::optional<std::string> fields = hidden_fields(name, final_name);
    if (!fields)
        return false;
    const std::size_t last_dash = fields->rfind('-');
    if (last_dash == std::string::npos)
        return false;
    const std::string numbers = fields->substr(0, last_dash);
    int dashes = 0;
    std::size_t length = 0;
    for (const char c : numbers) {
        if (c == '-') {
            if (length == 0 || ++dashes > 2)
                return false;
            length = 0;
        } else if (c < '0' || c > '9' || ++length > 20) {
            return false;
        }
    }
    return dashes == 2 && length > 0 && fields->substr(last_dash + 1) == name_check(final_name, numbers);
}

int remove_stale_temporaries(const std::filesystem::path& target)
{
    std::filesystem::path folder = target.parent_path();
    if (folder.empty())
        folder = ".";
    const unique_fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd ? remove_stale_in(fd.fd, target.filename().string()) : 0;
}

atomic_output::atomic_output(const std::filesystem::path& target_, const output_options& options)
    : target(target_)
{
    final_path = options.links == link_policy::write_through ? follow_links(target) : target;
    final_name = final_path.filename().string();
    if (final_name.empty() || final_name == "." || final_name == "..")
        fail("cannot write " + target.string() + ": the path names no file");
    std::filesystem::path folder_path = final_path.parent_path();
    if (folder_path.empty())
        folder_path = ".";
    folder = open_folder(folder_path, target);

    struct stat old {};
    bool replaces = false;
    if (::fstatat(folder.fd, final_name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(old.st_mode))
            fail("cannot write " + target.string() + ": " + errno_text(EISDIR));
        if (S_ISREG(old.st_mode))
            replaces = true;
        else if (!S_ISLNK(old.st_mode))  // a link is replaced whole, keeping nothing of it
            fail("cannot write " + target.string() + ": it is not a regular file");
    } else if (errno != ENOENT) {
        fail("cannot write " + target.string() + ": " + errno_text(errno));
    }

    // Left-overs of killed writers go first: they may hold the very space this file needs.
    if (options.remove_stale)
        (void)remove_stale_in(folder.fd, final_name);
    check_free_space(folder_path, options.expected_size);

    // No destructor runs for a constructor that throws: a temporary file made here is removed here.
    try {
        // A test may ask for the named form, which a filesystem without unnamed files gives.
        if (fault_number("named-temporary") == 0)
            file = open_unnamed(folder.fd);
        unnamed = bool(file);
        if (!unnamed)
            file = open_named(folder.fd, final_name, folder_path, temporary_name);

        if (replaces) {
            if (old.st_uid != ::geteuid() || old.st_gid != ::getegid())
                (void)::fchown(file.fd, old.st_uid, old.st_gid);  // only root may; others keep theirs
            if (::fchmod(file.fd, old.st_mode & 07777) != 0)
                give_up(*this, "cannot set the permissions of", errno);
        }
        fault_point("output-opened");
    } catch (...) {
        discard(*this);
        throw;
    }
}

atomic_output::~atomic_output()
{
    if (!committed)
        discard(*this);
}

void atomic_output::append(byte_view data)
{
    ensure_open(*this);
    if (const int err = write_all_at(file.fd, appended, data))
        give_up(*this, "cannot write", err);
    appended += data.size();
    size = std::max(size, appended);
    fault_point("output-written");
}

void atomic_output::write_at(std::uint64_t offset, byte_view data)
{
    ensure_open(*this);
    if (const int err = write_all_at(file.fd, offset, data))
        give_up(*this, "cannot write", err);
    size = std::max(size, offset + data.size());
    fault_point("output-written");
}

void atomic_output::commit()
{
    ensure_open(*this);
    if (::fsync(file.fd) != 0)
        give_up(*this, "cannot flush", errno);
    fault_point("output-flushed");

    if (unnamed) {
        for (unsigned attempt = 0;; ++attempt) {
            std::string name = make_temporary_name(final_name, attempt);
            const int err = link_unnamed(file.fd, folder.fd, name);
            if (err == 0) {
                temporary_name = std::move(name);
                break;
            }
            if (err != EEXIST || attempt >= 100)
                give_up(*this, "cannot name the new file for", err);
        }
    }
    fault_point("output-linked");

    if (::renameat(folder.fd, temporary_name.c_str(), folder.fd, final_name.c_str()) != 0) {
        const int err = errno;
        // Both names: the temporary one is what was left beside the output if its removal fails too.
        std::string what = "cannot rename ";
        what += (final_path.parent_path() / temporary_name).string();
        what += " to";
        if (final_path != target) {
            what += ' ';
            what += final_path.string();
            what += ", the end of the link";
        }
        give_up(*this, what, err);
    }
    temporary_name.clear();
    committed = true;
    fault_point("output-renamed");
    // The mark belongs to the temporary file only. Taken off after the rename, so that a writer
    // killed in between leaves a marked file under the final name rather than an unmarked
    // temporary one that no later writer would remove.
    (void)::fremovexattr(file.fd, kMarkAttribute);

    // The data were flushed above, so closing reports nothing more. Syncing the folder makes the
    // new name itself durable; a folder that cannot be synced changes nothing above.
    file.reset();
    (void)::fsync(folder.fd);
    folder.reset();
    fault_point("output-committed");
}

void write_file_atomic(const std::filesystem::path& target, std::initializer_list<byte_view> parts,
                       link_policy links)
{
    output_options options;
    options.links = links;
    for (const byte_view part : parts)
        options.expected_size += part.size();
    atomic_output out(target, options);
    for (const byte_view part : parts)
        out.append(part);
    out.commit();
}

}  // namespace engine
