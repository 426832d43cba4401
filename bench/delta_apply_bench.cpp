// Time and peak memory of applying a bsdiff 4 delta, beside Debian's bspatch.
//
//   delta_apply_bench apply OLD DELTA NEW   apply one delta file (run it under /usr/bin/time -v)
//   delta_apply_bench compare [MIB]         build an old file of MIB MiB (default 256) and a delta
//                                           written straight from known edits, apply it with both
//                                           tools under /usr/bin/time -v and check the outputs
//   delta_apply_bench make DIR [MIB]        only write DIR/old, DIR/delta and DIR/expected
//   delta_apply_bench huge                  the same at 2.5 GiB, past Linux's 2 GiB cap on one read
//                                           or write call (needs about 8 GB of memory)
//
// The delta is assembled here rather than made by bsdiff, which takes minutes at these sizes.

#include <bzlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/bsdiff.hpp"
#include "engine/bytes.hpp"

extern char** environ;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// Output

void write_all(int fd, const std::uint8_t* data, std::uint64_t size, const std::string& name)
{
    while (size > 0) {
        const ssize_t put = ::write(fd, data, std::min<std::uint64_t>(size, 1u << 30));
        if (put < 0) {
            if (errno == EINTR)
                continue;
            engine::fail("cannot write " + name + ": " + engine::errno_text(errno));
        }
        data += put;
        size -= std::uint64_t(put);
    }
}

struct out_file {
    int fd = -1;
    std::string name;
    explicit out_file(const std::string& path) : name(path)
    {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            engine::fail("cannot create " + path + ": " + engine::errno_text(errno));
    }
    void put(const std::uint8_t* data, std::uint64_t size) { write_all(fd, data, size, name); }
    void close()
    {
        const int ret = ::close(fd);
        fd = -1;
        if (ret != 0)
            engine::fail("cannot write " + name + ": " + engine::errno_text(errno));
    }
    ~out_file()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

int run_apply(const std::string& old_path, const std::string& delta_path, const std::string& new_path)
{
    const engine::bytes old = engine::read_file(old_path);
    const engine::bytes delta = engine::read_file(delta_path);
    const engine::bytes neu = engine::apply_delta(old, delta);
    out_file out(new_path);
    out.put(neu.data(), neu.size());
    out.close();
    return 0;
}

// Synthetic old bytes: a position hash, so that files of any size need no memory to make or check.

std::uint64_t splitmix(std::uint64_t x)
{
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

void fill_old(std::uint8_t* dst, std::uint64_t pos, std::uint64_t n)
{
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t p = pos + i;
        dst[i] = std::uint8_t(splitmix(p >> 3) >> (8 * (p & 7)));
    }
}

// One bzip2 stream compressed into memory as it is written.
struct bz2_writer {
    bz_stream s{};
    std::vector<std::uint8_t> packed;
    bz2_writer()
    {
        if (BZ2_bzCompressInit(&s, 9, 0, 0) != BZ_OK)
            engine::fail("cannot start bzip2 compression");
    }
    ~bz2_writer() { BZ2_bzCompressEnd(&s); }
    void run(const std::uint8_t* data, std::uint64_t n, int action)
    {
        s.next_in = const_cast<char*>(reinterpret_cast<const char*>(data));
        s.avail_in = static_cast<unsigned int>(n);
        for (;;) {
            std::uint8_t buf[1 << 16];
            s.next_out = reinterpret_cast<char*>(buf);
            s.avail_out = sizeof buf;
            const int ret = BZ2_bzCompress(&s, action);
            packed.insert(packed.end(), buf, buf + (sizeof buf - s.avail_out));
            if (action == BZ_FINISH ? ret == BZ_STREAM_END : (ret == BZ_RUN_OK && s.avail_in == 0))
                return;
            if (ret != BZ_RUN_OK && ret != BZ_FINISH_OK)
                engine::fail("bzip2 compression failed: " + std::to_string(ret));
        }
    }
    void put(const std::uint8_t* data, std::uint64_t n)
    {
        while (n > 0) {
            const std::uint64_t piece = std::min<std::uint64_t>(n, 1u << 30);
            run(data, piece, BZ_RUN);
            data += piece;
            n -= piece;
        }
    }
    void finish() { run(nullptr, 0, BZ_FINISH); }
};

void put_offset(std::vector<std::uint8_t>& out, std::int64_t v)
{
    std::uint64_t m = v < 0 ? std::uint64_t(0) - std::uint64_t(v) : std::uint64_t(v);
    if (v < 0)
        m |= std::uint64_t(1) << 63;
    for (int i = 0; i < 8; ++i)
        out.push_back(std::uint8_t(m >> (8 * i)));
}

struct made_files {
    std::uint64_t old_size = 0;
    std::uint64_t new_size = 0;
    std::uint64_t delta_size = 0;
    std::uint64_t entries = 0;
};

// Writes old, the new file that known edits make of it, and the delta for those edits: runs of
// old bytes with scattered edited bytes, inserted bytes, small cuts and blocks moved back. No entry
// is longer than 64 MiB, so that bspatch's int-sized reads are no reason for it to fail.
made_files make_files(const std::filesystem::path& dir, std::uint64_t size)
{
    made_files made;
    made.old_size = size;
    made.new_size = size;
    std::vector<std::uint8_t> chunk(kMiB);
    {
        out_file old(dir / "old");
        for (std::uint64_t pos = 0; pos < size; pos += kMiB) {
            const std::uint64_t n = std::min(kMiB, size - pos);
            fill_old(chunk.data(), pos, n);
            old.put(chunk.data(), n);
        }
        old.close();
    }

    std::mt19937_64 rng(20261218);
    auto pick = [&](std::uint64_t lo, std::uint64_t hi) {  // in [lo, hi]
        return lo + rng() % (hi - lo + 1);
    };
    bz2_writer control;
    bz2_writer diff;
    bz2_writer extra;
    out_file neu(dir / "expected");
    std::vector<std::uint8_t> diff_chunk(kMiB);
    std::vector<std::uint8_t> triple;
    std::uint64_t newpos = 0;
    std::uint64_t oldpos = 0;
    while (newpos < made.new_size) {
        const std::uint64_t left = made.new_size - newpos;
        const std::uint64_t copy = std::min({pick(kMiB, 8 * kMiB), left, size - oldpos});
        const std::uint64_t insert = std::min(pick(0, 32 * 1024), left - copy);

        for (std::uint64_t done = 0; done < copy;) {
            const std::uint64_t n = std::min(kMiB, copy - done);
            std::fill(diff_chunk.begin(), diff_chunk.begin() + std::ptrdiff_t(n), 0);
            for (std::uint64_t page = 0; page < n; page += 4096) {
                if (rng() % 16 != 0)
                    continue;
                for (std::uint64_t k = pick(1, 32); k > 0; --k)
                    diff_chunk[page + rng() % std::min<std::uint64_t>(4096, n - page)] =
                        std::uint8_t(pick(1, 255));
            }
            diff.put(diff_chunk.data(), n);
            fill_old(chunk.data(), oldpos + done, n);
            for (std::uint64_t i = 0; i < n; ++i)
                chunk[i] = std::uint8_t(chunk[i] + diff_chunk[i]);
            neu.put(chunk.data(), n);
            done += n;
        }
        for (std::uint64_t i = 0; i < insert; ++i)
            chunk[i] = std::uint8_t(rng());
        extra.put(chunk.data(), insert);
        neu.put(chunk.data(), insert);
        newpos += copy + insert;
        oldpos += copy;

        std::uint64_t next = rng() % 8 == 0 ? pick(0, oldpos) : std::min(size, oldpos + pick(0, 16 * 1024));
        if (size - next < 2 * kMiB)
            next = pick(0, size / 2);
        triple.clear();
        put_offset(triple, std::int64_t(copy));
        put_offset(triple, std::int64_t(insert));
        put_offset(triple, std::int64_t(next) - std::int64_t(oldpos));
        control.put(triple.data(), triple.size());
        oldpos = next;
        ++made.entries;
    }
    neu.close();
    control.finish();
    diff.finish();
    extra.finish();

    std::vector<std::uint8_t> header = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
    put_offset(header, std::int64_t(control.packed.size()));
    put_offset(header, std::int64_t(diff.packed.size()));
    put_offset(header, std::int64_t(made.new_size));
    out_file delta(dir / "delta");
    delta.put(header.data(), header.size());
    delta.put(control.packed.data(), control.packed.size());
    delta.put(diff.packed.data(), diff.packed.size());
    delta.put(extra.packed.data(), extra.packed.size());
    delta.close();
    made.delta_size = header.size() + control.packed.size() + diff.packed.size() + extra.packed.size();
    return made;
}

// Measuring

struct run_result {
    int exit_code = -1;
    double wall_s = 0;
    double user_s = 0;
    double sys_s = 0;
    std::uint64_t peak_kib = 0;
    std::string last_error;
};

double parse_wall(const std::string& v)  // [h:]m:ss.cc
{
    double total = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = v.find(':', start);
        if (colon == std::string::npos)
            return total * 60 + std::atof(v.c_str() + start);
        total = total * 60 + std::atof(v.substr(start, colon - start).c_str());
        start = colon + 1;
    }
}

run_result run_timed(const std::vector<std::string>& command, const std::filesystem::path& dir,
                     const std::string& tag)
{
    const std::string report = (dir / (tag + ".time")).string();
    const std::string errors = (dir / (tag + ".err")).string();
    std::vector<std::string> argv = {"/usr/bin/time", "-v", "-o", report};
    argv.insert(argv.end(), command.begin(), command.end());
    std::vector<char*> args;
    for (std::string& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const int err = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0)
        engine::fail("cannot start /usr/bin/time: " + engine::errno_text(err));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            engine::fail("cannot wait for /usr/bin/time: " + engine::errno_text(errno));

    run_result r;
    std::ifstream in(report);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t colon = line.rfind(": ");
        if (colon == std::string::npos)
            continue;
        const std::string key = line.substr(0, colon);
        const std::string value = line.substr(colon + 2);
        if (key.find("Maximum resident set size") != std::string::npos)
            r.peak_kib = std::strtoull(value.c_str(), nullptr, 10);
        else if (key.find("Elapsed (wall clock) time") != std::string::npos)
            r.wall_s = parse_wall(value);
        else if (key.find("User time") != std::string::npos)
            r.user_s = std::atof(value.c_str());
        else if (key.find("System time") != std::string::npos)
            r.sys_s = std::atof(value.c_str());
        else if (key.find("Exit status") != std::string::npos)
            r.exit_code = std::atoi(value.c_str());
    }
    std::ifstream err_in(errors);
    while (std::getline(err_in, line))
        if (!line.empty() && line.rfind("Command ", 0) != 0)
            r.last_error = line;
    return r;
}

bool same_files(const std::filesystem::path& a, const std::filesystem::path& b)
{
    std::ifstream fa(a, std::ios::binary);
    std::ifstream fb(b, std::ios::binary);
    if (!fa || !fb)
        return false;
    std::vector<char> ba(4 * kMiB);
    std::vector<char> bb(4 * kMiB);
    for (;;) {
        fa.read(ba.data(), std::streamsize(ba.size()));
        fb.read(bb.data(), std::streamsize(bb.size()));
        if (fa.gcount() != fb.gcount() || std::memcmp(ba.data(), bb.data(), std::size_t(fa.gcount())) != 0)
            return false;
        if (fa.gcount() == 0)
            return true;
    }
}

std::string self_path()
{
    std::vector<char> buf(4096);
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0)
        engine::fail("cannot find this program's path");
    return std::string(buf.data(), std::size_t(n));
}

double mib(std::uint64_t bytes)
{
    return double(bytes) / double(kMiB);
}

int run_compare(std::uint64_t size)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "delta-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        engine::fail("cannot create a scratch folder");
    const std::filesystem::path dir = pattern;

    std::printf("making a %.0f MiB old file and its delta in %s ...\n", mib(size), dir.c_str());
    std::fflush(stdout);
    const made_files made = make_files(dir, size);
    std::printf("old %.1f MiB, new %.1f MiB, delta %.2f MiB (%llu control entries)\n",
                mib(made.old_size), mib(made.new_size), mib(made.delta_size),
                static_cast<unsigned long long>(made.entries));
    std::printf("old + new + delta = %.1f MiB\n\n", mib(made.old_size + made.new_size + made.delta_size));
    std::fflush(stdout);

    const std::string old_file = (dir / "old").string();
    const std::string delta_file = (dir / "delta").string();
    const std::string ours_file = (dir / "new_ours").string();
    const std::string theirs_file = (dir / "new_bspatch").string();
    const run_result ours = run_timed({self_path(), "apply", old_file, delta_file, ours_file}, dir, "ours");
    const run_result theirs = run_timed({"/usr/bin/bspatch", old_file, theirs_file, delta_file}, dir, "bspatch");

    const bool ours_right = ours.exit_code == 0 && same_files(ours_file, dir / "expected");
    const bool theirs_right = theirs.exit_code == 0 && same_files(theirs_file, dir / "expected");
    std::printf("%-18s %6s %9s %9s %9s %14s  %s\n", "tool", "exit", "wall s", "user s", "sys s",
                "peak RSS MiB", "output");
    auto row = [&](const char* name, const run_result& r, bool right) {
        std::printf("%-18s %6d %9.2f %9.2f %9.2f %14.1f  %s\n", name, r.exit_code, r.wall_s, r.user_s,
                    r.sys_s, double(r.peak_kib) / 1024.0,
                    right ? "equals the expected new file" : ("wrong or missing" +
                        (r.last_error.empty() ? std::string() : " (" + r.last_error + ")")).c_str());
    };
    row("delta_apply_bench", ours, ours_right);
    row("bspatch", theirs, theirs_right);
    if (ours_right && theirs_right)
        std::printf("\nboth outputs are equal\n");

    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return ours_right ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        const std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "apply" && argc == 5)
            return run_apply(argv[2], argv[3], argv[4]);
        if (mode == "compare" && argc <= 3)
            return run_compare((argc == 3 ? std::strtoull(argv[2], nullptr, 10) : 256) * kMiB);
        if (mode == "make" && (argc == 3 || argc == 4)) {
            const made_files made =
                make_files(argv[2], (argc == 4 ? std::strtoull(argv[3], nullptr, 10) : 256) * kMiB);
            std::printf("old %.1f MiB, new %.1f MiB, delta %.2f MiB\n", mib(made.old_size),
                        mib(made.new_size), mib(made.delta_size));
            return 0;
        }
        if (mode == "huge" && argc == 2)
            return run_compare(2560 * kMiB);
        std::fprintf(stderr,
                     "usage: %s apply OLD DELTA NEW\n"
                     "       %s compare [MIB]\n"
                     "       %s make DIR [MIB]\n"
                     "       %s huge\n",
                     argv[0], argv[0], argv[0], argv[0]);
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
