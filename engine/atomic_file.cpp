#include "engine/atomic_file.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace engine {

namespace {

// Well under the kernel's per-call limit (0x7ffff000), so every call is a plain short write at most.
constexpr std::size_t kWriteChunk = std::size_t(1) << 30;

// A name for the temporary file: hidden, recognisably ours, and short enough for NAME_MAX even
// when the final name is long.
std::string temporary_name(const std::string& final_name, unsigned attempt)
{
    static std::atomic<unsigned> counter{0};
    const auto ticks = std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".%ld-%u-%u-%llx.part", long(::getpid()), counter++,
                  attempt, static_cast<unsigned long long>(ticks & 0xffffffffu));
    return "." + final_name.substr(0, 160) + suffix;
}

// Opens a new temporary file in `folder`; never reuses an existing name.
int create_temporary(const std::filesystem::path& folder, const std::string& final_name,
                     std::filesystem::path& temporary)
{
    for (unsigned attempt = 0;; ++attempt) {
        temporary = folder / temporary_name(final_name, attempt);
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0)
            return fd;
        if (errno != EEXIST || attempt >= 100)
            fail("cannot create a temporary file in " + folder.string() + " for " + final_name +
                 ": " + errno_text(errno));
    }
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

void write_file_atomic(const std::filesystem::path& target, std::initializer_list<byte_view> parts)
{
    std::filesystem::path final_path = target;
    struct stat old {};
    bool replaces = false;
    if (::lstat(target.c_str(), &old) == 0 && S_ISLNK(old.st_mode)) {
        std::error_code ec;
        const std::filesystem::path resolved = std::filesystem::canonical(target, ec);
        if (!ec)
            final_path = resolved;
    }
    if (::stat(final_path.c_str(), &old) == 0) {
        if (S_ISDIR(old.st_mode))
            fail("cannot write " + target.string() + ": " + errno_text(EISDIR));
        replaces = true;
    }
    const std::string final_name = final_path.filename().string();
    if (final_name.empty() || final_name == "." || final_name == "..")
        fail("cannot write " + target.string() + ": the path names no file");
    std::filesystem::path folder = final_path.parent_path();
    if (folder.empty())
        folder = ".";

    std::filesystem::path temporary;
    const int fd = create_temporary(folder, final_name, temporary);
    auto give_up = [&](const std::string& what, int err) {
        ::close(fd);
        ::unlink(temporary.c_str());
        fail(what + " " + target.string() + ": " + errno_text(err));
    };

    if (replaces) {
        if (old.st_uid != ::geteuid() || old.st_gid != ::getegid())
            (void)::fchown(fd, old.st_uid, old.st_gid);  // only root may; others keep their own
        if (::fchmod(fd, old.st_mode & 07777) != 0)
            give_up("cannot set the permissions of", errno);
    }
    for (const byte_view part : parts) {
        if (const int err = write_all(fd, part))
            give_up("cannot write", err);
    }
    if (::fsync(fd) != 0)
        give_up("cannot flush", errno);
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temporary.c_str());
        fail("cannot write " + target.string() + ": " + errno_text(err));
    }
    if (::rename(temporary.c_str(), final_path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temporary.c_str());
        fail("cannot replace " + target.string() + ": " + errno_text(err));
    }
    // Makes the new name itself durable; a folder that cannot be synced changes nothing above.
    const int dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd >= 0) {
        (void)::fsync(dirfd);
        ::close(dirfd);
    }
}

}  // namespace engine
