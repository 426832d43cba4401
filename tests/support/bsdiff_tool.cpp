#include "tests/support/bsdiff_tool.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace testing_support {

void run_program(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int err = ::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ);
    if (err != 0)
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(err));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            throw std::runtime_error("cannot wait for " + argv[0] + ": " + std::strerror(errno));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(argv[0] + " failed (wait status " + std::to_string(status) + ")");
}

buffer run_bsdiff(const buffer& old, const buffer& neu)
{
    scratch_dir dir;
    write_bytes(dir.path / "old", old);
    write_bytes(dir.path / "new", neu);
    run_program({"/usr/bin/bsdiff", (dir.path / "old").string(), (dir.path / "new").string(),
                 (dir.path / "delta").string()});
    return read_bytes(dir.path / "delta");
}

buffer run_bspatch(const buffer& old, const buffer& delta)
{
    scratch_dir dir;
    write_bytes(dir.path / "old", old);
    write_bytes(dir.path / "delta", delta);
    run_program({"/usr/bin/bspatch", (dir.path / "old").string(), (dir.path / "new").string(),
                 (dir.path / "delta").string()});
    return read_bytes(dir.path / "new");
}

}  // namespace testing_support
