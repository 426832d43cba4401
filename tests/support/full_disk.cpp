/*
 * Makes writes run out of room, either through a file size limit in a forked child or through a
 * small mounted filesystem. The child reports only through its exit status, so changes that the
 * work makes to memory are lost to the caller. The mount types record whether mounting succeeded,
 * and their destructors unmount only in that case.
 */
#include "tests/support/full_disk.hpp"

#include <signal.h>
#include <stdexcept>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

int run_under_file_size_limit(rlim_t limit, const std::function<void()>& work)
{
    const pid_t pid = ::fork();
    // Each path in the child ends in _exit, so it never returns into the test runner or runs the
    // exit handlers inherited from the parent.
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit rl = {limit, limit};
        if (::setrlimit(RLIMIT_FSIZE, &rl) != 0)
            ::_exit(3);
        try {
            work();
        } catch (const std::runtime_error& e) {
            ::_exit(std::string(e.what()).find("File too large") != std::string::npos ? 1 : 4);
        } catch (...) {
            ::_exit(4);
        }
        ::_exit(0);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
        return -1;
    // A child killed by SIGKILL, signal 9, gives 109.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

small_tmpfs::small_tmpfs(std::uint64_t size, unsigned long flags)
{
    path = dir.path / "disk";
    std::filesystem::create_directory(path);
    const std::string options = "size=" + std::to_string(size) + ",mode=0755";
    mounted = ::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | flags, options.c_str()) == 0;
}

small_tmpfs::small_tmpfs(std::uint64_t size, const std::filesystem::path& mount_point)
{
    path = mount_point;
    const std::string options = "size=" + std::to_string(size) + ",mode=0755";
    mounted = ::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

small_tmpfs::~small_tmpfs()
{
    // This body runs before the dir member is destroyed, so the mount is gone when the scratch
    // folder is removed. MNT_DETACH lets the unmount succeed even while files on it are open.
    if (mounted)
        (void)::umount2(path.c_str(), MNT_DETACH);
}

ramfs_disk::ramfs_disk()
{
    path = dir.path / "disk";
    std::filesystem::create_directory(path);
    // ramfs enforces no size limit, so no size option is passed.
    mounted = ::mount("ramfs", path.c_str(), "ramfs", MS_NOSUID | MS_NODEV, nullptr) == 0;
}

ramfs_disk::~ramfs_disk()
{
    if (mounted)
        (void)::umount2(path.c_str(), MNT_DETACH);
}

}  // namespace testing_support
