/*
 * Produces and applies binary deltas for tests, either by running the reference tools on files in
 * a scratch directory or by assembling the bytes directly. The tool wrappers write their inputs,
 * wait for the child process and read back its output, with any failure surfacing as an exception.
 * The direct route encodes control numbers, compresses three blocks separately and joins them
 * behind a header.
 */
#include "tests/support/bsdiff_tool.hpp"

#include <bzlib.h>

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
    // These pointers borrow the strings of `argv`, which must stay unchanged until the spawn; the
    // closing null marks the end of the list.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns the error number instead of setting errno, and it doesn't search PATH.
    const int err = ::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ);
    if (err != 0)
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(err));
    int status = 0;
    // A signal can interrupt the wait while the child still runs, so EINTR means wait again.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            throw std::runtime_error("cannot wait for " + argv[0] + ": " + std::strerror(errno));
    }
    // A child killed by a signal fails the first test. The message shows the raw wait status, so
    // on Linux an exit code of 1 reads as 256.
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
    // The tool takes the output path second, before the delta.
    run_program({"/usr/bin/bspatch", (dir.path / "old").string(), (dir.path / "new").string(),
                 (dir.path / "delta").string()});
    return read_bytes(dir.path / "new");
}

namespace {

// Writes sign and magnitude, not two's complement: the low byte first and the sign in bit 63, so
// -5 becomes 05, six zero bytes, then 80. Negating in unsigned arithmetic avoids signed overflow.
void put_number(buffer& out, std::int64_t v)
{
    std::uint64_t m = v < 0 ? std::uint64_t(0) - std::uint64_t(v) : std::uint64_t(v);
    if (v < 0)
        m |= std::uint64_t(1) << 63;
    for (int i = 0; i < 8; ++i)
        out.push_back(std::uint8_t(m >> (8 * i)));
}

buffer packed(const buffer& plain)
{
    // Room for bzip2's worst case, 1% growth plus 600 bytes: 1000 bytes get a 1610-byte buffer.
    // `size` goes in as this capacity and comes back as the length used.
    buffer out(plain.size() + plain.size() / 100 + 600);
    unsigned int size = static_cast<unsigned int>(out.size());
    // An empty vector may have a null data(), which bzip2 rejects, so empty input points here with
    // length 0.
    char none = 0;
    if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size,
                                 plain.empty() ? &none : reinterpret_cast<char*>(const_cast<std::uint8_t*>(plain.data())),
                                 static_cast<unsigned int>(plain.size()), 9, 0, 0) != BZ_OK)
        throw std::runtime_error("bzip2 compression failed");
    out.resize(size);
    return out;
}

}  // namespace

// Nothing checks the parts against each other: the diff and extra counts must match the blocks and
// add up to `newsize`. An entry {100, 20, -40} yields 120 new bytes, then moves back 40 in the old
// file.
buffer write_delta_by_hand(const std::vector<delta_entry>& entries, const buffer& diff, const buffer& extra,
                           std::int64_t newsize)
{
    buffer control;
    for (const delta_entry& e : entries) {
        put_number(control, e.diff);
        put_number(control, e.extra);
        put_number(control, e.seek);
    }
    const buffer c = packed(control);
    const buffer d = packed(diff);
    const buffer x = packed(extra);
    buffer delta = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
    // The header holds compressed lengths, which locate the blocks after its 32 bytes; the extra
    // block needs none because it runs to the end.
    put_number(delta, std::int64_t(c.size()));
    put_number(delta, std::int64_t(d.size()));
    put_number(delta, newsize);
    delta.insert(delta.end(), c.begin(), c.end());
    delta.insert(delta.end(), d.begin(), d.end());
    delta.insert(delta.end(), x.begin(), x.end());
    return delta;
}

}  // namespace testing_support
