#pragma once
// What the benchmarks share: a command run as its own process with its figures taken from the
// kernel, whole files written, and reproducible filler bytes. Header only, since every
// bench/*.cpp is a program of its own.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/files/atomic_file.hpp"
#include "engine/files/bytes.hpp"
#include "engine/files/unique_fd.hpp"
#include "tools/corvane_patch/splitmix.hpp"

extern char** environ;

namespace bench {

struct run_result {
    int exit_code = -1;
    double wall_s = 0;
    double user_s = 0;
    double sys_s = 0;
    std::uint64_t peak_kib = 0;  // of the process and its descendants
    std::string last_error;      // the last line it wrote on standard error, where that is kept
};

// Runs `command` with its standard output thrown away (standard error kept) and waits for it;
// times it and takes its CPU times and peak resident size from the kernel (wait4).
inline run_result run_measured(const std::vector<std::string>& command)
{
    std::vector<std::string> argv = command;
    std::vector<char*> args;
    for (std::string& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int err = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0)
        engine::fail("cannot start " + command[0] + ": " + engine::errno_text(err));
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0)
        if (errno != EINTR)
            engine::fail("cannot wait for " + command[0] + ": " + engine::errno_text(errno));
    run_result r;
    r.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.user_s = double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) / 1e6;
    r.sys_s = double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) / 1e6;
    r.peak_kib = std::uint64_t(usage.ru_maxrss);
    return r;
}

// A file written from the start, a chunk at a time; close() reports a failed write-back.
struct out_file {
    engine::unique_fd file;
    std::string name;

    explicit out_file(const std::string& path) : name(path)
    {
        file = engine::unique_fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!file)
            engine::fail("cannot create " + path + ": " + engine::errno_text(errno));
    }
    void put(engine::byte_view data)
    {
        if (const int err = engine::write_all(file.fd, data))
            engine::fail("cannot write " + name + ": " + engine::errno_text(err));
    }
    void put(const std::uint8_t* data, std::uint64_t size) { put(engine::byte_view(data, size)); }
    void close()
    {
        if (::close(file.release()) != 0)
            engine::fail("cannot write " + name + ": " + engine::errno_text(errno));
    }
};

inline void write_whole(const std::string& path, engine::byte_view data)
{
    out_file out(path);
    out.put(data);
    out.close();
}

// splitmix64 bytes from `seed`: the same on every run and machine.
inline void fill_random(std::uint8_t* out, std::uint64_t n, std::uint64_t seed)
{
    tools::random_source r{seed};
    for (std::uint64_t i = 0; i < n; i += 8) {
        const std::uint64_t z = tools::next(r);
        std::memcpy(out + i, &z, std::min<std::uint64_t>(8, n - i));
    }
}

}  // namespace bench
