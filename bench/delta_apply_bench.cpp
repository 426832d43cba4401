// Time and peak memory of applying a bsdiff 4 delta, beside Debian's bspatch.
//
//   delta_apply_bench [romfs [MIB]]         a RomFS-like pair of MIB MiB (default 512) and its delta
//                                           made by the project's encoder (kept in the cache folder
//                                           below between runs), applied at 1 thread, 2 threads
//                                           and one per core, and by bspatch; time, peak memory
//                                           and ratios side by side
//   delta_apply_bench apply OLD DELTA NEW [THREADS [CPUFILE]]
//                                           apply one delta file (default: one thread per core);
//                                           CPUFILE receives the CPU seconds of the thread that ran
//                                           the apply loop
//   delta_apply_bench compare [MIB]         build an old file of MIB MiB (default 256) and a delta
//                                           written straight from known edits, apply it with both
//                                           tools under /usr/bin/time -v and check the outputs
//   delta_apply_bench make DIR [MIB]        only write DIR/old, DIR/delta and DIR/expected
//   delta_apply_bench huge                  the same at 2.5 GiB, past Linux's 2 GiB cap on one read
//                                           or write call (needs about 8 GB of memory)
//
// The compare, make and huge deltas are assembled here rather than made by an encoder, which takes
// minutes at these sizes; the romfs delta is made once by the project's encoder and cached in
// $TMPDIR/corvane-delta-bench/romfs-MIB (Debian's bsdiff would take hours there).

#include <bzlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/streams/bsdiff.hpp"
#include "engine/files/bytes.hpp"
#include "engine/files/malloc_setup.hpp"
#include "engine/files/thread_count.hpp"
#include "bench/bench_process.hpp"
#include "tools/corvane_patch/bsdiff_encode.hpp"
#include "tools/corvane_patch/splitmix.hpp"

// Applies deltas in the BSDIFF40 layout with the project's own code and with bspatch, and
// tabulates time, peak memory and correctness of the output. One path writes a synthetic old file,
// a delta put together from chosen edits and the expected result; the other builds two images in
// memory and has the encoder make the delta, which is kept on disk. The program then starts itself
// again in its apply mode, so that the project's applier is measured as a process of its own just
// as bspatch is, and both outputs are compared byte for byte with the expected file. Generators
// run from fixed seeds, so a given size gives the same data on a later run.
extern char** environ;

namespace {

using bench::out_file;
using bench::run_measured;
using bench::run_result;

constexpr std::uint64_t kMiB = 1024 * 1024;

// Output

int run_apply(const std::string& old_path, const std::string& delta_path, const std::string& new_path,
              unsigned threads, const std::string& cpu_file)
{
    // As the rebuild does it: the old file read by position, the new bytes written as they come.
    const engine::unique_fd old = engine::open_input(old_path, "old file");
    // The size taken here bounds the file source below, which reads the old file through the
    // descriptor; the descriptor therefore has to stay open until the apply call returns.
    struct stat st {};
    if (::fstat(old.fd, &st) != 0)
        engine::fail("cannot read " + old_path + ": " + engine::errno_text(errno));
    // The delta is held in memory whole, so its size is part of the peak measured for this
    // process, unlike the old file, which is handed over as a descriptor.
    const engine::bytes delta = engine::read_file(delta_path);
    out_file out(new_path);
    engine::apply_delta_stream(engine::file_source(old.fd, 0, std::uint64_t(st.st_size), old_path, "old file"),
                               delta, [&](engine::byte_view piece) { out.put(piece.data(), piece.size()); },
                               threads);
    // Closed before the clock is read, so that whatever this thread spends on finishing the file
    // counts in its CPU seconds.
    out.close();
    // The CPU time of this thread, which ran the apply loop, for the share of the main thread.
    if (!cpu_file.empty()) {
        // This clock covers the calling thread since it started, so opening the files and reading
        // the delta are included and the work of other threads is not.
        timespec t {};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        // Six decimals and a newline: 2 s and 500000000 ns become "2.500000". The other bench
        // reads the number back with strtod.
        const std::string text = std::to_string(double(t.tv_sec) + double(t.tv_nsec) / 1e9) + "\n";
        bench::write_whole(cpu_file, engine::byte_view(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
    return 0;
}

// Synthetic old bytes: a position hash, so that files of any size need no memory to make or check.

std::uint64_t splitmix(std::uint64_t x)
{
    // A fresh source is seeded for each call and its first value taken, so the result hangs on x
    // alone and calls can come in any order.
    tools::random_source r{x};
    return tools::next(r);
}

// Writes the n old bytes that start at position pos. Eight neighbouring positions share one hash,
// and the low three bits choose the byte in it: position 13 is in word 1 and takes its byte 5, a
// shift by 40. As a byte depends on nothing but its position, make_files can produce any stretch
// again without reading the old file, however the ranges are cut.
void fill_old(std::uint8_t* dst, std::uint64_t pos, std::uint64_t n)
{
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t p = pos + i;
        dst[i] = std::uint8_t(splitmix(p >> 3) >> (8 * (p & 7)));
    }
}

// One bzip2 stream compressed into memory as it is written.
struct bz2_writer {
    // Zeroed, so that libbz2 finds null allocator pointers and uses malloc and free. libbz2 also
    // remembers the address of this struct, so a bz2_writer has to stay where it was built and
    // must not be copied.
    bz_stream s{};
    // Compressed bytes so far. It is a complete stream only once finish has returned, so its size
    // must not be used before that.
    std::vector<std::uint8_t> packed;
    bz2_writer()
    {
        // Block size 9 means 900 kB blocks; the two zeros are no log output and the default work
        // factor.
        if (BZ2_bzCompressInit(&s, 9, 0, 0) != BZ_OK)
            engine::fail("cannot start bzip2 compression");
    }
    // Releases the compressor's memory even when an exception has left the stream unfinished.
    ~bz2_writer() { BZ2_bzCompressEnd(&s); }
    // Feeds one piece and loops until libbz2 has dealt with it, moving the output to packed one 64
    // KiB buffer at a time. n must fit the 32-bit avail_in, which put sees to.
    void run(const std::uint8_t* data, std::uint64_t n, int action)
    {
        // The cast is there because next_in is not a pointer to const; libbz2 only reads through
        // it.
        s.next_in = const_cast<char*>(reinterpret_cast<const char*>(data));
        s.avail_in = static_cast<unsigned int>(n);
        for (;;) {
            std::uint8_t buf[1 << 16];
            s.next_out = reinterpret_cast<char*>(buf);
            s.avail_out = sizeof buf;
            const int ret = BZ2_bzCompress(&s, action);
            // avail_out is the room left, so the difference is what this call produced: 65536 -
            // 65000 left gives 536 bytes.
            packed.insert(packed.end(), buf, buf + (sizeof buf - s.avail_out));
            // The two actions end differently. A run is over when its input is used up, though
            // compressed data may still wait inside libbz2 for a later call; a finish is over only
            // at the end of the stream.
            if (action == BZ_FINISH ? ret == BZ_STREAM_END : (ret == BZ_RUN_OK && s.avail_in == 0))
                return;
            // BZ_FINISH_OK means more output is waiting than the buffer could take, so the loop
            // goes round with an empty one.
            if (ret != BZ_RUN_OK && ret != BZ_FINISH_OK)
                engine::fail("bzip2 compression failed: " + std::to_string(ret));
        }
    }
    void put(const std::uint8_t* data, std::uint64_t n)
    {
        // An empty piece must not reach run: libbz2 answers BZ_RUN without any progress with a
        // parameter error. make_files does pass n = 0 when an entry inserts nothing.
        while (n > 0) {
            // Pieces of at most 1 GiB fit avail_in, so n itself may be larger than 32 bits.
            const std::uint64_t piece = std::min<std::uint64_t>(n, 1u << 30);
            run(data, piece, BZ_RUN);
            data += piece;
            n -= piece;
        }
    }
    // To be called once, after the last put; the stream takes no more data afterwards.
    void finish() { run(nullptr, 0, BZ_FINISH); }
};

// Appends v in the delta format's own form: eight bytes, lowest first, holding the magnitude, with
// the sign in the top bit rather than two's complement. 258 becomes 02 01 and six zeros; -2
// becomes 02, six zeros and 80.
void put_offset(std::vector<std::uint8_t>& out, std::int64_t v)
{
    // Negated as an unsigned number, because negating the smallest int64 as a signed one would
    // overflow.
    std::uint64_t m = v < 0 ? std::uint64_t(0) - std::uint64_t(v) : std::uint64_t(v);
    if (v < 0)
        m |= std::uint64_t(1) << 63;
    for (int i = 0; i < 8; ++i)
        out.push_back(std::uint8_t(m >> (8 * i)));
}

// Sizes in bytes. delta_size counts the 32-byte header and the three packed streams, and entries
// counts the control triples.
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
    // One buffer for three uses in turn: old bytes, the new bytes made from them, and inserted
    // bytes. An insertion is at most 32 KiB, so it fits.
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

    // The seed is fixed, and the standard fixes this engine's sequence. pick uses a plain
    // remainder instead of a library distribution, whose results differ between standard
    // libraries, so the files stay the same everywhere.
    std::mt19937_64 rng(20261218);
    auto pick = [&](std::uint64_t lo, std::uint64_t hi) {  // in [lo, hi]
        // pick(1, 32) is 1 plus a remainder of 0 to 31. The caller must keep lo <= hi.
        return lo + rng() % (hi - lo + 1);
    };
    bz2_writer control;
    bz2_writer diff;
    bz2_writer extra;
    out_file neu(dir / "expected");
    std::vector<std::uint8_t> diff_chunk(kMiB);
    std::vector<std::uint8_t> triple;
    // newpos is how much of the new file is written, oldpos where the next copy starts in the old
    // one. Both are what an applier would hold at the same entry.
    std::uint64_t newpos = 0;
    std::uint64_t oldpos = 0;
    while (newpos < made.new_size) {
        const std::uint64_t left = made.new_size - newpos;
        // The copy is cut to what the new file still needs and to what the old file still has
        // after oldpos, so no entry reads past the end of the old file.
        const std::uint64_t copy = std::min({pick(kMiB, 8 * kMiB), left, size - oldpos});
        // Cut to the room left after the copy, so the last entry ends exactly at new_size. With 3
        // MiB left and a pick of 5 MiB, copy is 3 MiB and insert is 0.
        const std::uint64_t insert = std::min(pick(0, 32 * 1024), left - copy);

        for (std::uint64_t done = 0; done < copy;) {
            const std::uint64_t n = std::min(kMiB, copy - done);
            // Zero in the diff means the old byte is unchanged. The buffer still holds the edits
            // of the previous chunk, so it has to be cleared each time.
            std::fill(diff_chunk.begin(), diff_chunk.begin() + std::ptrdiff_t(n), 0);
            for (std::uint64_t page = 0; page < n; page += 4096) {
                // About one 4 KiB page in sixteen is edited, at 1 to 32 picked spots. Spots may
                // coincide, in which case the later value replaces the earlier. Values start at 1,
                // so a chosen byte does change.
                if (rng() % 16 != 0)
                    continue;
                for (std::uint64_t k = pick(1, 32); k > 0; --k)
                    diff_chunk[page + rng() % std::min<std::uint64_t>(4096, n - page)] =
                        std::uint8_t(pick(1, 255));
            }
            diff.put(diff_chunk.data(), n);
            fill_old(chunk.data(), oldpos + done, n);
            // The format adds diff to old modulo 256: old 250 with diff 10 gives 4. The expected
            // file has to be made by the same rule.
            for (std::uint64_t i = 0; i < n; ++i)
                chunk[i] = std::uint8_t(chunk[i] + diff_chunk[i]);
            neu.put(chunk.data(), n);
            done += n;
        }
        // chunk is free again here, since the copied part has already been written. The same
        // random bytes go to the extra stream and to the expected file.
        for (std::uint64_t i = 0; i < insert; ++i)
            chunk[i] = std::uint8_t(rng());
        extra.put(chunk.data(), insert);
        neu.put(chunk.data(), insert);
        // Inserted bytes come from the extra stream, so they advance the new position but not the
        // old one.
        newpos += copy + insert;
        oldpos += copy;

        // One entry in eight jumps back to somewhere in the old bytes up to oldpos; the others
        // skip at most 16 KiB, which is a small cut.
        std::uint64_t next = rng() % 8 == 0 ? pick(0, oldpos) : std::min(size, oldpos + pick(0, 16 * 1024));
        // Too near the end of the old file the next copy would be tiny, or empty at the very end,
        // and the loop would stop advancing. Restarting in the first half leaves at least half of
        // the old file to copy from.
        if (size - next < 2 * kMiB)
            next = pick(0, size / 2);
        triple.clear();
        put_offset(triple, std::int64_t(copy));
        put_offset(triple, std::int64_t(insert));
        // The seek counts from the end of the copy and may be negative: from 10 MiB to 4 MiB it is
        // -6291456. It has to be taken before oldpos is changed below.
        put_offset(triple, std::int64_t(next) - std::int64_t(oldpos));
        control.put(triple.data(), triple.size());
        oldpos = next;
        ++made.entries;
    }
    neu.close();
    // All three streams are finished before the header is built, because the header needs their
    // final packed sizes.
    control.finish();
    diff.finish();
    extra.finish();

    // Magic, packed control length, packed diff length and new size, 8 bytes each. The extra
    // stream's length is not stored: it takes the rest of the file, so the streams must follow in
    // the order control, diff, extra.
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


double parse_wall(const std::string& v)  // [h:]m:ss.cc
{
    // Each colon multiplies what has been read by 60, so hours may be present or not: "1:02:03.50"
    // goes 1, 62, 3723.5, and "0:01.25" gives 1.25.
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

// Runs the command under time -v, waits for it and fills the result from time's report. The report
// and the error output are files in dir named after tag, so two runs in one folder need different
// tags to keep both.
run_result run_timed(const std::vector<std::string>& command, const std::filesystem::path& dir,
                     const std::string& tag)
{
    const std::string report = (dir / (tag + ".time")).string();
    const std::string errors = (dir / (tag + ".err")).string();
    std::vector<std::string> argv = {"/usr/bin/time", "-v", "-o", report};
    argv.insert(argv.end(), command.begin(), command.end());
    // These pointers lead into the strings of argv, which must not be changed or moved until the
    // process is started.
    std::vector<char*> args;
    for (std::string& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard error alone goes to a file; time and the command it starts share it. Standard
    // output stays that of this process.
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    // posix_spawn returns the error number instead of setting errno, so the message is made from
    // err. It does not search PATH, hence the full path in args[0].
    const int err = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0)
        engine::fail("cannot start /usr/bin/time: " + engine::errno_text(err));
    int status = 0;
    // A signal may interrupt the wait, which is then repeated. The command's exit code is taken
    // from the report further down, not from status.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            engine::fail("cannot wait for /usr/bin/time: " + engine::errno_text(errno));

    run_result r;
    std::ifstream in(report);
    std::string line;
    while (std::getline(in, line)) {
        // The last colon followed by a space parts key from value. Colons within a time such as
        // 0:01.25 have no space after them and stay in the value.
        const std::size_t colon = line.rfind(": ");
        if (colon == std::string::npos)
            continue;
        const std::string key = line.substr(0, colon);
        const std::string value = line.substr(colon + 2);
        // Keys are searched for rather than compared, as the report's lines are indented. The peak
        // is in KiB, as the field's name says.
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
    // rfind from position 0 tests the start of the line only. Each accepted line replaces the one
    // before, so the last message is what the table shows.
    while (std::getline(err_in, line))
        if (!line.empty() && line.rfind("Command ", 0) != 0)
            r.last_error = line;
    return r;
}

// True when both files can be opened and hold the same bytes; a missing output therefore counts as
// wrong.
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
        // Counts are compared first, so files of different length differ at the latest at the
        // shorter one's end, and memcmp looks only at bytes just read. Equal files of 5 MiB give
        // reads of 4 MiB, 1 MiB and 0, the last of which ends the loop.
        if (fa.gcount() != fb.gcount() || std::memcmp(ba.data(), bb.data(), std::size_t(fa.gcount())) != 0)
            return false;
        if (fa.gcount() == 0)
            return true;
    }
}

std::string self_path()
{
    std::vector<char> buf(4096);
    // The link leads to the running executable whatever the current folder or PATH is, so the
    // child is this same program. readlink adds no terminating zero, so the string is built from
    // the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0)
        engine::fail("cannot find this program's path");
    return std::string(buf.data(), std::size_t(n));
}

double mib(std::uint64_t bytes)
{
    return double(bytes) / double(kMiB);
}

// Makes the files in a scratch folder, runs both tools on the same delta, prints the table and
// removes the folder.
int run_compare(std::uint64_t size)
{
    // mkdtemp replaces the six X in place, so pattern holds the real folder name afterwards.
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
    // No thread count is passed, so the child uses its default.
    const run_result ours = run_timed({self_path(), "apply", old_file, delta_file, ours_file}, dir, "ours");
    const run_result theirs = run_timed({"/usr/bin/bspatch", old_file, theirs_file, delta_file}, dir, "bspatch");

    const bool ours_right = ours.exit_code == 0 && same_files(ours_file, dir / "expected");
    const bool theirs_right = theirs.exit_code == 0 && same_files(theirs_file, dir / "expected");
    std::printf("%-18s %6s %9s %9s %9s %14s  %s\n", "tool", "exit", "wall s", "user s", "sys s",
                "peak RSS MiB", "output");
    // The joined error text is a temporary that lives until the printf call is over, which is what
    // keeps its c_str valid there.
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

    // With an error code given, a folder that cannot be removed does not throw and the result of
    // the comparison still stands.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    // Only our output decides the exit code, because bspatch may be unable to do the larger sizes.
    return ours_right ? 0 : 1;
}

// A RomFS-like pair: files of text (scripts), noise (sound, already compressed data), repeated
// tiles (textures) and tables of counters, each padded to 16 bytes. The new image translates the
// text at other lengths, edits bytes here and there in some binaries, replaces a few files, inserts
// new ones and moves some files elsewhere, so that most of it is old bytes at shifted places.

struct romfs_random {
    // A counter that is hashed at each draw. Two generators started from the same seed give the
    // same values, which make_romfs_pair uses to replay a file's content. below needs n > 0.
    std::uint64_t state;
    std::uint64_t next() { return splitmix(state++); }
    std::uint64_t below(std::uint64_t n) { return next() % n; }
};

void add_noise(engine::bytes& out, romfs_random& r, std::uint64_t size)
{
    // Eight bytes per draw, with the last draw cut to fit: size 12 takes two draws and uses four
    // bytes of the second. The length is exact, unlike in the generators below.
    for (std::uint64_t i = 0; i < size; i += 8) {
        const std::uint64_t v = r.next();
        for (std::uint64_t k = 0; k < 8 && i + k < size; ++k)
            out.push_back(std::uint8_t(v >> (8 * k)));
    }
}

void add_text(engine::bytes& out, romfs_random& r, std::uint64_t size, bool translated)
{
    // Both lists have fourteen entries in matching order, and the draw below counts on that
    // number. The same draws therefore give the same sentence in either language, with words of
    // other lengths.
    static const char* const en[] = {"the ", "knight ", "walks ", "into ", "a ", "storm ", "and ",
                                     "finds ", "an ", "old ", "map", ".\n", ", ", "\"Hello!\" "};
    static const char* const fr[] = {"le ", "chevalier ", "entre ", "dans ", "une ", "tempête ",
                                     "et ", "trouve ", "une ", "vieille ", "carte", ".\n", ", ",
                                     "« Bonjour ! » "};
    // Whole words are added, so the text may run past end by part of a word; the caller cuts it
    // where the length matters.
    const std::uint64_t end = out.size() + size;
    while (out.size() < end) {
        const char* word = (translated ? fr : en)[r.below(14)];
        out.insert(out.end(), word, word + std::strlen(word));
    }
}

void add_tiles(engine::bytes& out, romfs_random& r, std::uint64_t size)
{
    engine::bytes tile;
    // The tile is 256, 512 or 1024 bytes long.
    add_noise(tile, r, 256 << r.below(3));
    const std::uint64_t end = out.size() + size;
    while (out.size() < end) {
        out.insert(out.end(), tile.begin(), tile.end());
        // After about one copy in eight a byte of the tile itself is changed, and later copies
        // keep the change. The XOR value is 1 to 255, so it does alter the byte. The last copy may
        // overrun the size.
        if (r.below(8) == 0)
            tile[r.below(tile.size())] ^= std::uint8_t(1 + r.below(255));
    }
}

void add_table(engine::bytes& out, romfs_random& r, std::uint64_t size)
{
    // Little-endian 32-bit values rising by a fixed step of 1 to 64 and wrapping at 2^32. A size
    // that is no multiple of 4 is overrun by up to 3 bytes.
    std::uint32_t value = std::uint32_t(r.next());
    const std::uint32_t step = std::uint32_t(1 + r.below(64));
    for (std::uint64_t i = 0; i < size; i += 4) {
        for (int k = 0; k < 4; ++k)
            out.push_back(std::uint8_t(value >> (8 * k)));
        value += step;
    }
}

void pad16(engine::bytes& out)
{
    while (out.size() % 16 != 0)
        out.push_back(0);
}

void make_romfs_pair(std::uint64_t size, engine::bytes& old, engine::bytes& neu)
{
    // Where a file lies in the old image, its length before padding, and the kind and seed from
    // which its content can be made again.
    struct file {
        std::uint64_t at;
        std::uint64_t size;
        std::uint64_t kind;
        std::uint64_t seed;
    };
    // One fixed seed drives the layout and the choice of changes. Adding, dropping or reordering a
    // draw changes everything after it, while folders already cached would keep the former data.
    romfs_random r{0x726f6d6673};
    std::vector<file> files;
    old.reserve(size + size / 8);
    while (old.size() < size) {
        const std::uint64_t kind = r.below(10);
        // One file in four may be up to about 4 MiB, the others up to about 256 KiB, and none
        // smaller than 4 KiB except the last, which is cut to the space left.
        const std::uint64_t length = std::min<std::uint64_t>(4096 + r.below(r.below(4) == 0 ? 4 * kMiB : 256 * 1024),
                                                             size - old.size());
        const file f{old.size(), length, kind, r.next()};
        // Content comes from a generator of its own, so that the number of draws a file needs does
        // not disturb the layout.
        romfs_random content{f.seed};
        if (kind < 3)
            add_noise(old, content, length);
        else if (kind < 6)
            add_tiles(old, content, length);
        else if (kind < 8)
            add_text(old, content, length, false);
        else
            add_table(old, content, length);
        // Cuts off what the text, tile and table generators wrote beyond the length, before the
        // padding.
        old.resize(f.at + length);
        pad16(old);
        files.push_back(f);
    }

    // Some files move to the end of the image, in a new order.
    std::vector<std::size_t> order;
    std::vector<std::size_t> moved;
    for (std::size_t i = 0; i < files.size(); ++i)
        (r.below(25) == 0 ? moved : order).push_back(i);
    // A Fisher-Yates shuffle: each step swaps the last open place with a random one at or before
    // it.
    for (std::size_t i = moved.size(); i > 1; --i)
        std::swap(moved[i - 1], moved[r.below(i)]);
    order.insert(order.end(), moved.begin(), moved.end());

    neu.reserve(size + size / 4);
    for (const std::size_t i : order) {
        const file& f = files[i];
        if (r.below(30) == 0) {  // a new file before this one
            romfs_random content{r.next()};
            add_noise(neu, content, 4096 + r.below(128 * 1024));
            pad16(neu);
        }
        const std::uint64_t at = neu.size();
        // Starting from the old file's seed repeats its draws, so the translated words follow the
        // old ones in order. A tenth more bytes are asked for, which shifts what comes after.
        if (f.kind >= 6 && f.kind < 8) {  // translated text
            romfs_random content{f.seed};
            add_text(neu, content, f.size + f.size / 10, true);
        } else if (r.below(40) == 0) {  // replaced
            romfs_random content{r.next()};
            add_noise(neu, content, f.size);
        } else {
            // The old padding is left out and made anew, as the start in the new image is a
            // multiple of 16 too.
            neu.insert(neu.end(), old.begin() + std::ptrdiff_t(f.at), old.begin() + std::ptrdiff_t(f.at + f.size));
            // One copied file in six gets edits 1 to 8192 bytes apart. Adding 1 to 16 modulo 256
            // leaves no edited byte as it was.
            if (r.below(6) == 0)  // scattered edits
                for (std::uint64_t p = at + r.below(4096); p < neu.size(); p += 1 + r.below(8192))
                    neu[p] = std::uint8_t(neu[p] + 1 + r.below(16));
        }
        pad16(neu);
    }
}


int run_romfs_make(const std::filesystem::path& dir, std::uint64_t size)
{
    engine::bytes old;
    engine::bytes neu;
    make_romfs_pair(size, old, neu);
    const engine::bytes delta = tools::make_delta(old, neu, 1);
    // patch_bench runs this mode as well and opens old, new and delta by these names, so a change
    // here has to be made there too.
    bench::write_whole((dir / "old").string(), old);
    bench::write_whole((dir / "new").string(), neu);
    bench::write_whole((dir / "delta").string(), delta);
    return 0;
}

int run_romfs(std::uint64_t size)
{
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "corvane-delta-bench" /
                                      ("romfs-" + std::to_string(size / kMiB));
    // Written last: a folder without it is from a run that stopped midway, or from an older generator.
    const std::filesystem::path ready = dir / "ready-v1";
    // Without the marker the folder is emptied and made again, which also clears the leftovers of
    // an unfinished run.
    if (!std::filesystem::exists(ready)) {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        std::printf("making a %.0f MiB RomFS-like pair and its delta in %s (once) ...\n", mib(size), dir.c_str());
        std::fflush(stdout);
        // In a child, so that this process stays small: a child started by posix_spawn begins with
        // the peak resident size of its parent.
        const run_result made = run_measured({self_path(), "romfs-make", dir.string(), std::to_string(size / kMiB)});
        if (made.exit_code != 0)
            engine::fail("cannot make the RomFS-like pair in " + dir.string());
        std::printf("made in %.0f s\n", made.wall_s);
        bench::write_whole((ready).string(), {});
    }
    const std::string old_file = (dir / "old").string();
    const std::string new_file = (dir / "new").string();
    const std::string delta_file = (dir / "delta").string();
    std::printf("old %.1f MiB, new %.1f MiB, delta %.2f MiB, in %s\n", mib(std::filesystem::file_size(old_file)),
                mib(std::filesystem::file_size(new_file)), mib(std::filesystem::file_size(delta_file)), dir.c_str());

    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    // Counts the cores in this process's affinity mask, which may be fewer than the machine has; 0
    // is shown when the mask cannot be read.
    const int usable = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
    std::printf("%u cores on this machine, %d usable by this process\n\n", std::thread::hardware_concurrency(), usable);
    std::fflush(stdout);

    // bspatch goes first because its wall time is needed for the ratio in every row.
    const run_result theirs = run_measured({"/usr/bin/bspatch", old_file, (dir / "out_bspatch").string(), delta_file});
    const bool theirs_right = theirs.exit_code == 0 && same_files(dir / "out_bspatch", new_file);
    std::printf("%-24s %6s %8s %8s %8s %13s %11s  %s\n", "run", "exit", "wall s", "user s", "sys s", "peak RSS MiB",
                "vs bspatch", "output");
    // The ratio is bspatch's time over the row's: 6 s against 2 s prints 3.00x, and bspatch's own
    // row 1.00x. A wall time of zero prints 0 instead of dividing by it.
    auto row = [&](const std::string& name, const run_result& r, bool right) {
        std::printf("%-24s %6d %8.2f %8.2f %8.2f %13.1f %10.2fx  %s\n", name.c_str(), r.exit_code, r.wall_s, r.user_s,
                    r.sys_s, double(r.peak_kib) / 1024.0, r.wall_s > 0 ? theirs.wall_s / r.wall_s : 0.0,
                    right ? "equals the new file" : "WRONG OR MISSING");
        std::fflush(stdout);
    };
    row("bspatch", theirs, theirs_right);
    std::filesystem::remove(dir / "out_bspatch");

    bool all_right = theirs_right;
    for (const unsigned threads : {1u, 2u, 0u}) {
        const std::string out = (dir / "out_ours").string();
        // 0: the program's own default, one per core.
        std::vector<std::string> command = {self_path(), "apply", old_file, delta_file, out};
        // For the default the argument is left out; passing "0" would not do, since apply raises
        // it to one thread.
        if (threads != 0)
            command.push_back(std::to_string(threads));
        const run_result ours = run_measured(command);
        const bool right = ours.exit_code == 0 && same_files(out, new_file);
        all_right = all_right && right;
        row("apply_delta, " + (threads == 0 ? std::string("one per core") : std::to_string(threads) + " thread" +
                                                                                  (threads > 1 ? "s" : "")),
            ours, right);
        // The three runs share this name. Removing the file keeps a later run that writes nothing
        // from being judged by the output of an earlier one.
        std::filesystem::remove(out);
    }
    // Here bspatch's result counts too, unlike in run_compare.
    return all_right ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    engine::set_malloc_for_threads();
    try {
        const std::string mode = argc > 1 ? argv[1] : "";
        if (mode.empty() || (mode == "romfs" && argc <= 3))
            return run_romfs((argc == 3 ? std::strtoull(argv[2], nullptr, 10) : 512) * kMiB);
        // A mode for child processes, left out of the usage text: run_romfs and patch_bench start
        // it with an existing folder and a size in MiB.
        if (mode == "romfs-make" && argc == 4)
            return run_romfs_make(argv[2], std::strtoull(argv[3], nullptr, 10) * kMiB);
        if (mode == "apply" && argc >= 5 && argc <= 7)
            return run_apply(argv[2], argv[3], argv[4],
                             argc >= 6 ? std::max(1u, unsigned(std::strtoul(argv[5], nullptr, 10)))
                                       : engine::default_thread_count(),
                             argc == 7 ? argv[6] : "");
        if (mode == "compare" && argc <= 3)
            return run_compare((argc == 3 ? std::strtoull(argv[2], nullptr, 10) : 256) * kMiB);
        if (mode == "make" && (argc == 3 || argc == 4)) {
            const made_files made =
                make_files(argv[2], (argc == 4 ? std::strtoull(argv[3], nullptr, 10) : 256) * kMiB);
            std::printf("old %.1f MiB, new %.1f MiB, delta %.2f MiB\n", mib(made.old_size),
                        mib(made.new_size), mib(made.delta_size));
            return 0;
        }
        // 2560 MiB is 2684354560 bytes, more than a signed 32-bit size can hold.
        if (mode == "huge" && argc == 2)
            return run_compare(2560 * kMiB);
        std::fprintf(stderr,
                     "usage: %s [romfs [MIB]]\n"
                     "       %s apply OLD DELTA NEW [THREADS]\n"
                     "       %s compare [MIB]\n"
                     "       %s make DIR [MIB]\n"
                     "       %s huge\n",
                     argv[0], argv[0], argv[0], argv[0], argv[0]);
        // Exit code 2 is for a wrong command line; 1 stands for an error or a wrong output.
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
