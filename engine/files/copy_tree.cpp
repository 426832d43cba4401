#include "engine/files/copy_tree.hpp"

#include <algorithm>
#include <functional>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/files/atomic_file.hpp"
#include "engine/files/bytes.hpp"
#include "engine/files/progress.hpp"
#include "engine/files/link_hops.hpp"
#include "engine/files/read_at.hpp"
#include "engine/files/unique_fd.hpp"
#include "engine/files/worker_pool.hpp"

namespace engine {

namespace {

struct identity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const identity&) const = default;
    bool operator<(const identity& other) const
    {
        return std::tie(dev, ino) < std::tie(other.dev, other.ino);
    }
};

identity identity_of(const struct stat& st)
{
    return {st.st_dev, st.st_ino};
}

// Paths below a folder held open

// The longest path that one system call takes, its terminating zero aside.
constexpr std::size_t kPathRoom = PATH_MAX - 1;

// Opens the folder `rel` below `root`, links followed, in parts that each fit one system call;
// a part that runs into the kernel's limit on links per lookup is taken again a folder at a time.
// Gives the folder's descriptor (`root` itself for the empty path) or -1 with errno set; `held`
// owns what was opened.
int open_folder_path(int root, std::string_view rel, unique_fd& held)
{
    int dir = root;
    while (!rel.empty()) {
        std::size_t take = rel.size();
        if (take > kPathRoom) {
            take = rel.rfind('/', kPathRoom);
            if (take == std::string_view::npos || take == 0) {
                errno = ENAMETOOLONG;
                return -1;
            }
        }
        std::string part(rel.substr(0, take));
        int fd = ::openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 && errno == ELOOP && part.find('/') != std::string::npos) {
            take = part.find('/');
            part.resize(take);
            fd = ::openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        }
        if (fd < 0)
            return -1;
        held = unique_fd(fd);
        dir = fd;
        rel.remove_prefix(take);
        while (!rel.empty() && rel.front() == '/')
            rel.remove_prefix(1);
    }
    return dir;
}

// Runs `op(folder descriptor, name)` on the entry `rel` below `root`: in one call when the path
// fits, otherwise relative to its parent folder opened in parts. Gives what `op` gives, errno
// kept for the caller.
template <typename Op>
int at_path(int root, const std::string& rel, Op op)
{
    const std::size_t slash = rel.rfind('/');
    if (rel.size() <= kPathRoom) {
        const int result = op(root, rel.c_str());
        // Too many links on the way for one lookup: retried below, a folder at a time.
        if (result >= 0 || errno != ELOOP || slash == std::string::npos)
            return result;
    }
    if (slash == std::string::npos) {
        errno = ENAMETOOLONG;
        return -1;
    }
    unique_fd held;
    const int dir = open_folder_path(root, std::string_view(rel).substr(0, slash), held);
    if (dir < 0)
        return -1;
    const int result = op(dir, rel.c_str() + slash + 1);
    const int err = errno;
    held.reset();
    errno = err;
    return result;
}

int open_source(int dirfd, const char* name, int flags)
{
    // Keeps the installation's access times as they are when the caller owns the files.
    int fd = ::openat(dirfd, name, flags | O_NOATIME);
    if (fd < 0 && errno == EPERM)
        fd = ::openat(dirfd, name, flags);
    return fd;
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

// One file

// The bytes of file data copied, counted by whoever copies them, and told to the caller's hook on
// the calling thread alone.
struct copy_meter {
    std::atomic<std::uint64_t> copied{0};
    const std::function<void(std::uint64_t)>* hook = nullptr;
    std::uint64_t told = 0;  // calling thread only

    // `force`: tell any change; otherwise only once a few MiB came since the last telling.
    void tell(bool force)
    {
        const std::uint64_t now = copied.load();
        if (hook == nullptr || !*hook || now == told || (!force && now - told < kProgressEvery))
            return;
        told = now;
        (*hook)(now);
    }
};

// How one file's copy counts its bytes: into the meter, telling its hook when the copy runs on the
// calling thread, and giving up when its worker is told to stop.
struct copy_count {
    copy_meter& meter;
    bool on_caller = false;
    std::stop_token stop;

    // Counts `n` bytes copied; true when the copy is to give up.
    bool add(std::uint64_t n)
    {
        meter.copied += n;
        if (on_caller)
            meter.tell(false);
        return stop.stop_requested();
    }
};

// The part of a file copied at one time: small enough that a stop, or the caller's hook, comes
// soon on a slow disk.
constexpr off_t kCopyChunk = off_t(16) << 20;

// Copies the bytes [at, end) of `in` to the same place in `out`, or to the end of `in` when that
// comes first. The kernel copies them where it can; the read/write loop serves only where it
// cannot, across filesystems on old kernels, or on files whose size the filesystem does not know
// (such files report no data to copy_file_range: `announced_size` is what fstat said).
// A stop gives the file up at its next chunk (ECANCELED).
int copy_span(int in, int out, off_t at, off_t end, off_t announced_size, copy_count& count)
{
    loff_t in_off = at, out_off = at;
    while (in_off < end) {
        const std::size_t want = std::size_t(std::min<off_t>(end - in_off, kCopyChunk));
        const ssize_t n = ::copy_file_range(in, &in_off, out, &out_off, want, 0);
        if (n > 0) {
            if (count.add(std::uint64_t(n)))
                return ECANCELED;
            continue;
        }
        if (n == 0) {
            if (in_off == 0 && announced_size > 0)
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
    off_t pos = in_off;  // what the kernel did copy stays: both offsets moved together
    while (pos < end) {
        const std::size_t want = std::size_t(std::min<off_t>(end - pos, off_t(buffer.size())));
        std::uint64_t got = 0;
        if (const int err = read_at(in, std::uint64_t(pos), buffer.data(), want, got))
            return err;
        if (got == 0)
            return 0;
        if (const int err = write_all_at(out, std::uint64_t(pos), byte_view(buffer.data(), got)))
            return err;
        pos += off_t(got);
        if (count.add(got))
            return ECANCELED;
    }
    return 0;
}

// Copies the data of `in` (whose fstat is `st`) to `out`. A clone shares the data where the
// filesystem can (btrfs, XFS), holes included, and costs no space. A file that takes fewer blocks
// than its length has holes: only its data are copied, found with SEEK_DATA and SEEK_HOLE, and the
// holes stay holes in the copy (a filesystem that knows no holes gives the whole file as data).
// Explicit offsets for the data: the file positions of the two descriptors, which nothing else
// uses, serve only for the holes' search.
int copy_contents(int in, int out, const struct stat& st, copy_count& count)
{
    constexpr off_t kToTheEnd = std::numeric_limits<off_t>::max();
    // Any refusal (another filesystem, no support, unaligned ends) leaves `out` as it was.
    if (st.st_size > 0 && ::ioctl(out, FICLONE, in) == 0) {
        count.add(std::uint64_t(st.st_size));
        return 0;
    }
    const bool holes = st.st_size > 0 && std::uint64_t(st.st_blocks) * 512 < std::uint64_t(st.st_size);
    if (!holes)
        return copy_span(in, out, 0, kToTheEnd, st.st_size, count);

    off_t at = 0;
    for (;;) {
        const off_t data = ::lseek(in, at, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO)
                break;  // only a hole is left
            return errno;
        }
        const off_t hole = ::lseek(in, data, SEEK_HOLE);
        if (hole < 0)
            return errno;
        if (const int err = copy_span(in, out, data, hole, st.st_size, count); err != 0)
            return err;
        at = hole;
    }
    // A hole at the end is made by the length alone.
    const off_t length = std::max<off_t>(st.st_size, at);
    if (::ftruncate(out, length) != 0)
        return errno;
    return 0;
}

// Permission bits, then times: the times last, since nothing after them may touch the entry. A
// copy that another owner or group holds (root copying a user's files) does not keep the
// set-user-ID and set-group-ID bits, which would lend it the privileges of its new owner.
int copy_metadata(int fd, const struct stat& st)
{
    struct stat copy {};
    if (::fstat(fd, &copy) != 0)
        return errno;
    mode_t mode = st.st_mode & 07777;
    if (copy.st_uid != st.st_uid || copy.st_gid != st.st_gid)
        mode &= mode_t(~(S_ISUID | S_ISGID));
    if (::fchmod(fd, mode) != 0)
        return errno;
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(fd, times) != 0)
        return errno;
    return 0;
}

// Copies the file `rel` of the source to the same place in the copy; gives why it could not, or
// the empty text. `expected` is what the listing saw: a file swapped since is not copied.
std::string copy_file(int src_root, int dst_root, const std::string& rel, identity expected, copy_count count)
{
    // O_NONBLOCK: should the entry have turned into a FIFO since it was looked at, opening it
    // must not wait for a writer; fstat then rejects it.
    unique_fd in(at_path(src_root, rel, [](int dir, const char* name) {
        return open_source(dir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }));
    if (!in)
        return "cannot open: " + errno_text(errno);
    struct stat st {};
    if (::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode) || identity_of(st) != expected)
        return "changed while being copied";
    unique_fd out(at_path(dst_root, rel, [](int dir, const char* name) {
        return ::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }));
    if (!out)
        return "cannot create the copy: " + errno_text(errno);
    int err = copy_contents(in.fd, out.fd, st, count);
    // The disk starts on this file's data while the rest is copied; the copy waits for it only at
    // the end (sync_written).
    if (err == 0)
        (void)::sync_file_range(out.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    if (err == 0)
        err = copy_metadata(out.fd, st);
    // A failed close can be a failed write of the data.
    if (::close(out.release()) != 0 && err == 0)
        err = errno;
    if (err == 0)
        return "";
    at_path(dst_root, rel, [](int dir, const char* name) { return ::unlinkat(dir, name, 0); });
    return "cannot copy: " + errno_text(err);
}

// Whether the link `name` in the folder `dir` ends inside the copy being made, in `made`: its
// text is followed a step at a time to the folder that holds (or would hold) its last entry, so
// the answer does not depend on whether that entry of the copy exists yet.
bool leads_into(int dir, const char* name, const std::set<identity>& made)
{
    unique_fd here(::openat(dir, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::string entry = name;
    for (int hop = 0; here && hop < kMaxLinkHops; ++hop) {
        char text[PATH_MAX];
        const ssize_t n = ::readlinkat(here.fd, entry.c_str(), text, sizeof text);
        if (n < 0 || std::size_t(n) >= sizeof text) {
            // No link (any more): `here` holds the entry.
            struct stat st {};
            return ::fstat(here.fd, &st) == 0 && made.count(identity_of(st)) != 0;
        }
        const std::string target(text, std::size_t(n));
        const std::size_t slash = target.rfind('/');
        std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
        entry = slash == std::string::npos ? target : target.substr(slash + 1);
        if (entry.empty() || entry == "." || entry == "..") {
            folder = target;  // a folder named in full: it is its own holder
            entry = ".";
        }
        here = unique_fd(::openat(here.fd, folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    return false;
}

// The walk

// Failures are reported in the tree's sorted order whatever order the workers finish in: by the
// entry's path with the zero byte, which no name holds, between its names, so that a folder
// sorts before its contents and those before its next sibling.
std::string order_key(const std::string& rel, bool after_contents)
{
    std::string key = rel;
    std::replace(key.begin(), key.end(), '/', '\0');
    if (after_contents) {
        if (!key.empty())
            key += '\0';
        key.append(NAME_MAX + 1, '\xff');  // past every name of NAME_MAX bytes
    }
    return key;
}

struct folder_node {
    std::size_t parent;  // kNoFolder for the copied folder itself
    std::string rel;     // "" for the copied folder itself
    identity source;
    struct stat st;      // permission bits and times for the copy
    identity copy{};     // its copy, once made
    std::size_t pending = 1;  // its listing, files being copied, sub-folders not finished
};

constexpr std::size_t kNoFolder = std::size_t(-1);
constexpr int kCopyFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct file_job {
    std::size_t folder;
    std::string rel;
    identity source;
};

struct file_result {
    std::size_t folder = 0;
    std::string rel;
    std::string reason;  // empty when copied
};

struct left_out_entry {
    std::string key;
    std::string path;    // the entry of the installation
    std::string reason;  // why it was not copied
};

// More failures than this are summarised by cause, so that a full disk met by thousands of
// entries gives a message of a few lines, not one line per entry.
constexpr std::size_t kFailuresInFull = 10;
constexpr std::size_t kCausesShown = 3;
constexpr std::size_t kNamesPerCause = 3;

// The failures, in tree order: each one as "<path> (<reason>)" when they are few, else the count of
// each of the commonest causes with the first few paths that met it.
std::string failures_text(const std::vector<left_out_entry>& failed)
{
    std::string text;
    if (failed.size() <= kFailuresInFull) {
        for (const left_out_entry& f : failed)
            text += (text.empty() ? "" : "; ") + f.path + " (" + f.reason + ")";
        return text;
    }
    struct cause {
        std::string reason;
        std::vector<const left_out_entry*> met;
    };
    std::vector<cause> causes;
    for (const left_out_entry& f : failed) {
        const auto it = std::find_if(causes.begin(), causes.end(), [&](const cause& c) { return c.reason == f.reason; });
        if (it == causes.end())
            causes.push_back({f.reason, {&f}});
        else
            it->met.push_back(&f);
    }
    std::stable_sort(causes.begin(), causes.end(),
                     [](const cause& a, const cause& b) { return a.met.size() > b.met.size(); });
    std::size_t told = 0;
    for (std::size_t c = 0; c < causes.size() && c < kCausesShown; ++c) {
        const std::vector<const left_out_entry*>& met = causes[c].met;
        text += (c ? "; " : "") + causes[c].reason + " (" + std::to_string(met.size()) +
                (met.size() == 1 ? " entry: " : " entries: ");
        for (std::size_t i = 0; i < met.size() && i < kNamesPerCause; ++i)
            text += (i ? ", " : "") + met[i]->path;
        if (met.size() > kNamesPerCause)
            text += " and " + std::to_string(met.size() - kNamesPerCause) + " more";
        text += ")";
        told += met.size();
    }
    if (told < failed.size())
        text += "; and " + std::to_string(failed.size() - told) + " more for " +
                std::to_string(causes.size() - kCausesShown) + (causes.size() - kCausesShown == 1 ? " other cause" : " other causes");
    return text;
}

struct walk_state {
    std::filesystem::path from;
    bool measuring = false;  // only look: nothing is created
    int src_root = -1;
    int dst_root = -1;
    std::vector<identity> above;  // the folders above `from`, up to the filesystem's root
    std::vector<folder_node> folders;
    std::vector<std::size_t> to_visit;  // the work list, a stack: the tree comes in sorted order
    std::set<identity> made;            // the folders of the copy
    std::vector<left_out_entry> failed;
    tree_size size;
    std::filesystem::path first_file;
    const tree_survey* seen = nullptr;  // folder times from before an earlier walk listed them
    std::vector<std::string> written;   // the files and folders of the copy, to be synced

    // A folder's stat as it was before anything listed it, as far as an earlier survey knows.
    struct stat before_listing(struct stat st) const
    {
        if (!seen)
            return st;
        const folder_times key{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), {}, {}};
        const auto it = std::lower_bound(seen->folders.begin(), seen->folders.end(), key, earlier);
        if (it != seen->folders.end() && it->dev == key.dev && it->ino == key.ino) {
            st.st_atim = it->atime;
            st.st_mtim = it->mtime;
        }
        return st;
    }
    static bool earlier(const folder_times& a, const folder_times& b)
    {
        return std::tie(a.dev, a.ino) < std::tie(b.dev, b.ino);
    }

    void leave_out(const std::string& rel, const std::string& reason, bool after_contents = false)
    {
        failed.push_back({order_key(rel, after_contents), (from / (rel.empty() ? "." : rel)).string(), reason});
    }

    // A link back to one of the folders being copied (their ancestors above `from` included:
    // "..", "/") would copy without end or copy everything around the installation.
    bool on_the_way_down(std::size_t folder, identity id) const
    {
        for (std::size_t f = folder; f != kNoFolder; f = folders[f].parent)
            if (folders[f].source == id)
                return true;
        return std::find(above.begin(), above.end(), id) != above.end();
    }
};

struct walker {
    walk_state& state;
    worker_pool& pool;  // the files' copies; the walk alone acts on what they found
    bool threaded = false;

    copy_meter& meter;

    walker(walk_state& walk, worker_pool& files, copy_meter& counted, bool on_threads)
        : state(walk), pool(files), threaded(on_threads), meter(counted) {}

    // The folder visited last and its copy: the next folder on the work list is most often one of
    // its sub-folders, reached from here in one step rather than along its whole path.
    std::size_t last = kNoFolder;
    unique_fd last_source;
    unique_fd last_copy;

    unique_fd open_copy(const folder_node& node, const unique_fd& below)
    {
        // The folder finished just before is most often a child of this one: one step up, when
        // that is still the folder made.
        if (below) {
            unique_fd up(::openat(below.fd, "..", kCopyFolder));
            struct stat st {};
            if (up && ::fstat(up.fd, &st) == 0 && identity_of(st) == node.copy)
                return up;
        }
        return unique_fd(at_path(state.dst_root, node.rel.empty() ? "." : node.rel,
                                 [](int dir, const char* name) { return ::openat(dir, name, kCopyFolder); }));
    }

    // A folder whose listing and contents are all done gets its permission bits and times, last,
    // and then counts as done in its parent.
    void finish(std::size_t folder)
    {
        unique_fd below;
        while (folder != kNoFolder) {
            folder_node& node = state.folders[folder];
            if (--node.pending > 0)
                return;
            if (!state.measuring) {
                unique_fd copy = open_copy(node, below);
                const int err = copy ? copy_metadata(copy.fd, node.st) : errno;
                if (err != 0)
                    state.leave_out(node.rel, "cannot set the permissions or times of the copy: " + errno_text(err),
                                    true);
                below = std::move(copy);
            }
            if (!state.measuring)
                state.written.push_back(node.rel.empty() ? "." : std::move(node.rel));
            std::string().swap(node.rel);  // nothing below it needs its path any more
            folder = node.parent;
        }
    }

    void take(file_result& result)
    {
        if (!result.reason.empty())
            state.leave_out(result.rel, result.reason);
        else
            state.written.push_back(std::move(result.rel));
        finish(result.folder);
        meter.tell(true);
    }

    void submit(file_job job)
    {
        // The job may still run when a failure of the walk has ended this walker: it uses only
        // what outlives the pool. Its outcome runs on the walk's thread, within the walk.
        pool_submit(pool, [this, &counted = meter, on_caller = !threaded, src = state.src_root, dst = state.dst_root,
                           job = std::move(job)](std::stop_token stop) mutable -> pool_outcome {
            file_result result{job.folder, {}, copy_file(src, dst, job.rel, job.source, {counted, on_caller, stop})};
            result.rel = std::move(job.rel);
            return [this, result = std::move(result)]() mutable { take(result); };
        });
    }

    // Lists one folder of the work list: creates its copy, hands its files to the workers and
    // puts its sub-folders on the list.
    void visit(std::size_t folder)
    {
        const std::string rel = state.folders[folder].rel;
        const std::string at = rel.empty() ? "." : rel;
        const std::size_t parent = state.folders[folder].parent;
        const bool near = folder != 0 && last == parent && last_source && (state.measuring || last_copy);
        const std::string name = rel.substr(rel.rfind('/') + 1);
        auto in_source = [&](auto op) { return near ? op(last_source.fd, name.c_str()) : at_path(state.src_root, at, op); };
        auto in_copy = [&](auto op) { return near ? op(last_copy.fd, name.c_str()) : at_path(state.dst_root, at, op); };

        unique_fd src(in_source([](int dir, const char* entry) {
            return open_source(dir, entry, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        }));
        if (!src) {
            state.leave_out(rel, "cannot open the folder: " + errno_text(errno));
            finish(parent);
            return;
        }
        struct stat src_st {};
        if (::fstat(src.fd, &src_st) != 0 || identity_of(src_st) != state.folders[folder].source) {
            state.leave_out(rel, "changed while being copied");
            finish(parent);
            return;
        }
        unique_fd copy;
        if (!state.measuring) {
            if (folder != 0 && in_copy([](int dir, const char* entry) { return ::mkdirat(dir, entry, 0700); }) != 0) {
                state.leave_out(rel, "cannot create the copy: " + errno_text(errno));
                finish(parent);
                return;
            }
            copy = unique_fd(in_copy([](int dir, const char* entry) {
                return ::openat(dir, entry, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }));
            struct stat dst_st {};
            if (!copy || ::fstat(copy.fd, &dst_st) != 0) {
                state.leave_out(rel, "cannot open the copy: " + errno_text(errno));
                finish(parent);
                return;
            }
            state.folders[folder].copy = identity_of(dst_st);
            state.made.insert(identity_of(dst_st));
        }
        last = folder;
        last_source = unique_fd(::openat(src.fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
        last_copy = std::move(copy);

        std::vector<file_job> files;
        std::vector<std::size_t> subfolders;
        list(folder, rel, std::move(src), files, subfolders);
        for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it)
            state.to_visit.push_back(*it);
        for (file_job& job : files)
            submit(std::move(job));
        finish(folder);  // its listing is done
    }

    void list(std::size_t folder, const std::string& rel, unique_fd src, std::vector<file_job>& files,
              std::vector<std::size_t>& subfolders)
    {
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(src.fd), &::closedir);
        if (!dir) {
            state.leave_out(rel, "cannot list the folder: " + errno_text(errno));
            return;
        }
        src.release();
        // The names first, sorted: the copy and its message then come out the same on every run.
        std::vector<std::pair<std::string, unsigned char>> names;
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(dir.get());
            if (!entry) {
                if (errno != 0)
                    state.leave_out(rel, "cannot list the folder: " + errno_text(errno));
                break;
            }
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.emplace_back(name, entry->d_type);
        }
        std::sort(names.begin(), names.end());

        const int fd = ::dirfd(dir.get());
        for (const auto& [name, type] : names) {
            const std::string child = rel.empty() ? name : rel + "/" + name;
            bool is_link = type == DT_LNK;
            if (type == DT_UNKNOWN) {
                struct stat link {};
                is_link = ::fstatat(fd, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode);
            }
            if (is_link && !state.made.empty() && leads_into(fd, name.c_str(), state.made)) {
                state.leave_out(child, "cannot copy a link into the copy being made");
                continue;
            }
            struct stat st {};
            if (::fstatat(fd, name.c_str(), &st, 0) != 0) {
                const int err = errno;
                if (!is_link && type != DT_UNKNOWN) {
                    struct stat link {};
                    is_link = ::fstatat(fd, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode);
                }
                state.leave_out(child, (is_link ? "dangling symbolic link: " : "cannot look at: ") + errno_text(err));
                continue;
            }
            if (S_ISDIR(st.st_mode)) {
                if (state.on_the_way_down(folder, identity_of(st))) {
                    state.leave_out(child, "cannot copy cyclic symbolic link");
                    continue;
                }
                if (state.made.count(identity_of(st)) != 0) {
                    state.leave_out(child, "cannot copy a folder into itself");
                    continue;
                }
                state.folders.push_back({folder, child, identity_of(st), state.before_listing(st)});
                ++state.folders[folder].pending;
                ++state.size.folders;
                subfolders.push_back(state.folders.size() - 1);
            } else if (S_ISREG(st.st_mode)) {
                ++state.size.files;
                state.size.bytes += std::uint64_t(st.st_size);
                state.size.allocated += std::uint64_t(st.st_blocks) * 512;
                if (state.measuring) {
                    if (state.first_file.empty() && st.st_size > 0)
                        state.first_file = state.from / child;
                    continue;
                }
                files.push_back({folder, child, identity_of(st)});
                ++state.folders[folder].pending;
            } else {
                state.leave_out(child, std::string(special_kind(st.st_mode)) + ", not copied");
            }
        }
    }

    void run()
    {
        state.to_visit.push_back(0);
        while (!state.to_visit.empty()) {
            const std::size_t folder = state.to_visit.back();
            state.to_visit.pop_back();
            visit(folder);
            pool_collect(pool, false);
        }
        pool_collect(pool, true);
    }
};

// The bytes that the whole system has yet to write or is writing (Dirty and Writeback of
// /proc/meminfo), or UINT64_MAX when it does not say.
std::uint64_t pending_writes()
{
    const unique_fd fd(::open("/proc/meminfo", O_RDONLY | O_CLOEXEC));
    char text[8192];
    const ssize_t n = fd ? ::read(fd.fd, text, sizeof text - 1) : -1;
    if (n <= 0)
        return UINT64_MAX;
    text[n] = '\0';
    std::uint64_t total = 0;
    int found = 0;
    for (const char* key : {"\nDirty:", "\nWriteback:"}) {
        const char* at = std::strstr(text, key);
        if (!at)
            continue;
        total += std::strtoull(at + std::strlen(key), nullptr, 10) * 1024;  // kB
        ++found;
    }
    return found == 2 ? total : UINT64_MAX;
}

// Makes the copy durable. When other programs had little waiting to be written as the copy
// began (`pending_before`: under a quarter of the copy, or 64 MiB), one sync of its filesystem
// is the cheapest (one journal commit, one cache flush); behind their backlog that would wait
// for all of it, so then every file and folder written is synced on its own, on `workers`
// threads (the calling thread one of them), each waiting for its own data and metadata and
// nothing else. The disk had each file's data from the moment it was copied. Failures are left
// out as entries that could not be copied.
void sync_written(walk_state& state, unsigned workers, std::uint64_t pending_before)
{
    // Others' bytes worth writing along with the copy's rather than a flush per file.
    const std::uint64_t little = (std::uint64_t(64) << 20) + state.size.bytes / 4;
    if (pending_before <= little && ::syncfs(state.dst_root) == 0)
        return;

    struct sync_failure {
        std::size_t index;
        int err;
    };
    std::vector<std::vector<sync_failure>> failures(workers);
    const auto sync_some = [&](unsigned first) {
        for (std::size_t i = first; i < state.written.size(); i += workers) {
            const unique_fd fd(at_path(state.dst_root, state.written[i], [](int dir, const char* name) {
                return ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            }));
            if (!fd || ::fsync(fd.fd) != 0)
                failures[first].push_back({i, errno});
        }
    };
    run_parallel(workers, workers, [&](std::size_t first) { sync_some(unsigned(first)); });
    for (const std::vector<sync_failure>& some : failures)
        for (const sync_failure& f : some) {
            const std::string& rel = state.written[f.index];
            state.leave_out(rel == "." ? "" : rel, "cannot write the copy to disk: " + errno_text(f.err));
        }
}

// Whether the folder `to` would lie inside the folder known as `from`, links resolved: the copy
// would then meet itself.
bool lies_inside_folder(const std::filesystem::path& to, identity from)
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

unique_fd open_from(const std::filesystem::path& from, struct stat& st)
{
    unique_fd src(open_source(AT_FDCWD, from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!src || ::fstat(src.fd, &st) != 0) {
        const int err = errno;
        fail({failure_kind::unreadable, from}, "cannot read the folder " + from.string() + ": " + errno_text(err));
    }
    return src;
}

void start_walk(walk_state& state, const std::filesystem::path& from, const struct stat& src_st,
                const tree_survey* seen = nullptr)
{
    state.from = from;
    state.seen = seen;
    state.above = ancestors_of(from);
    state.folders.push_back({kNoFolder, "", identity_of(src_st), state.before_listing(src_st)});
    state.size.folders = 1;
}

}  // namespace

void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to, unsigned threads,
               const tree_survey* seen, const std::function<void(std::uint64_t)>& copied)
{
    struct stat src_st {};
    const unique_fd src = open_from(from, src_st);
    if (lies_inside_folder(to, identity_of(src_st)))
        fail("cannot copy " + from.string() + " to " + to.string() + ", which lies inside it");
    if (::mkdir(to.c_str(), 0700) != 0) {
        const int err = errno;
        fail("cannot create the folder " + to.string() + ": " + errno_text(err));
    }
    const unique_fd dst(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat dst_st {};
    if (!dst || ::fstat(dst.fd, &dst_st) != 0) {
        const int err = errno;
        fail("cannot open the folder " + to.string() + ": " + errno_text(err));
    }

    walk_state state;
    start_walk(state, from, src_st, seen);
    state.src_root = src.fd;
    state.dst_root = dst.fd;
    state.made.insert(identity_of(dst_st));

    copy_meter meter;
    meter.hook = &copied;
    worker_pool pool;  // after what its jobs use: stopped and joined before that goes
    // While the walk waits for the workers, the hook hears what they copied meanwhile.
    pool.tick = [&meter] { meter.tell(true); };
    const unsigned workers = start_pool(pool, threads);
    const std::uint64_t pending_before = pending_writes();
    walker(state, pool, meter, workers > 0).run();
    stop_pool(pool);  // the copy is made
    sync_written(state, std::max(workers, 1u), pending_before);

    if (!state.failed.empty()) {
        std::stable_sort(state.failed.begin(), state.failed.end(),
                         [](const left_out_entry& a, const left_out_entry& b) { return a.key < b.key; });
        std::string message = "cannot copy " + std::to_string(state.failed.size()) +
                              (state.failed.size() == 1 ? " entry" : " entries") + " of " +
                              from.string() + " to " + to.string() + ": ";
        fail(message + failures_text(state.failed));
    }
}

bool lies_inside(const std::filesystem::path& to, const std::filesystem::path& from)
{
    struct stat st {};
    return ::stat(from.c_str(), &st) == 0 && lies_inside_folder(to, identity_of(st));
}

tree_survey survey_tree(const std::filesystem::path& from)
{
    struct stat src_st {};
    const unique_fd src = open_from(from, src_st);
    walk_state state;
    start_walk(state, from, src_st);
    state.measuring = true;
    state.src_root = src.fd;
    worker_pool pool;  // no workers: nothing is copied
    copy_meter meter;
    walker(state, pool, meter, false).run();

    tree_survey survey;
    survey.size = state.size;
    survey.first_file = std::move(state.first_file);
    survey.folders.reserve(state.folders.size());
    for (const folder_node& node : state.folders)
        survey.folders.push_back({std::uint64_t(node.source.dev), std::uint64_t(node.source.ino),
                                  node.st.st_atim, node.st.st_mtim});
    // A folder reached twice keeps the times seen first, before either visit listed it.
    std::stable_sort(survey.folders.begin(), survey.folders.end(), walk_state::earlier);
    return survey;
}

}  // namespace engine
