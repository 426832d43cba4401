// The patcher's large-file work beside the tools a player would be given instead, in one run: time
// and peak memory (from the kernel, wait4) of each side and their ratio, on 1 core, 2 cores and
// every core of this process's mask, each program pinned to its row's cores (taskset).
//
//   patch_bench [SECTIONS...]   sections: delta, delta-huge, rebuild, digest (default: all)
//
//   delta       delta apply of a 512 MiB RomFS-like pair (made by delta_apply_bench romfs-make)
//               against Debian's bspatch, xdelta3 and zstd (--long=31 --patch-from), with their own
//               patches of the same pair made once; every output synced. Also the main thread's
//               share of our CPU, and our CPU beside that of libbz2 (and of lbzip2's decoder)
//               decoding the delta's three streams alone
//   delta-huge  the same pair five times over, 2.5 GiB, which bspatch cannot apply: time per GiB
//               beside the 512 MiB case at the same cores
//   rebuild     corvane-patch apply of a 3DS patch wrapping that delta, with a CIA file around the
//               old RomFS, against openssl enc -d, bspatch, cat and sync, and against xdelta3 and
//               zstd applying their patches of the RomFS pair (+ sync); and the same at 2.5 GiB
//   digest      the RomFS digest check of a CIA file whose RomFS is 2 GiB against md5sum of the
//               same bytes, page cache warm
//
// Inputs are made once and kept in $TMPDIR/corvane-bench (about 12 GB); every output is compared
// with the expected bytes and removed. The programs are found beside this one in the build tree.
// Each figure is the median of BENCH_RUNS runs (default 3), the commands of a row taken in turn.

#include <bzlib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/files/atomic_file.hpp"
#include "engine/formats/delta_format.hpp"
#include "engine/streams/bsdiff.hpp"
#include "engine/files/bytes.hpp"
#include "engine/formats/cia.hpp"
#include "engine/formats/ds_patch.hpp"
#include "engine/streams/md5.hpp"
#include "engine/formats/release_settings.hpp"
#include "engine/files/text.hpp"
#include "engine/files/thread_count.hpp"
#include "bench/bench_process.hpp"
#include "flow/digest_check.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace {

using bench::out_file;
using bench::run_measured;
using bench::run_result;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
constexpr unsigned kCopies = 5;  // 512 MiB five times: 2.5 GiB
constexpr std::uint64_t kDigestRomfs = 2048 * kMiB;

const engine::aes_block kKey = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
const engine::aes_block kIv = {0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87,
                               0x78, 0x69, 0x5a, 0x4b, 0x3c, 0x2d, 0x1e, 0x0f};

// ---- Files ------------------------------------------------------------------------------

// Reads `file` a chunk at a time, handing each chunk to `use`.
template <typename Use>
void read_chunks(const fs::path& file, Use use)
{
    const engine::unique_fd in = engine::open_input(file, {});
    engine::bytes buffer;
    buffer.resize(8 * kMiB);
    for (;;) {
        const ssize_t got = ::read(in.fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            engine::fail("cannot read " + file.string() + ": " + engine::errno_text(errno));
        if (got == 0)
            return;
        use(engine::byte_view(buffer.data(), std::size_t(got)));
    }
}

// One part of an expected file: bytes in memory (small), or a file read `times` over.
struct part {
    engine::byte_view data;
    fs::path file;
    unsigned times = 1;
};

// Whether `file` holds `parts` one after the other, exactly, by their MD5: neither side is held
// whole, so that this process stays small (a child started by posix_spawn begins with its
// parent's peak resident size).
bool file_holds(const fs::path& file, const std::vector<part>& parts)
{
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr);
    std::uint64_t length = 0;
    for (const part& p : parts) {
        if (p.file.empty()) {
            EVP_DigestUpdate(ctx.get(), p.data.data(), p.data.size());
            length += p.data.size();
            continue;
        }
        for (unsigned i = 0; i < p.times; ++i)
            read_chunks(p.file, [&](engine::byte_view chunk) {
                EVP_DigestUpdate(ctx.get(), chunk.data(), chunk.size());
                length += chunk.size();
            });
    }
    engine::md5_digest expected{};
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx.get(), expected.data(), &size);
    const engine::unique_fd in = engine::open_input(file, {});
    const engine::md5_of_file got = engine::md5_file(in.fd, 0, UINT64_MAX, file.string(), 2);
    return got.length == length && got.digest == expected;
}

// Brings `file` into the page cache.
void warm(const fs::path& file)
{
    read_chunks(file, [](engine::byte_view) {});
}

// ---- Measuring --------------------------------------------------------------------------


std::string self_folder()
{
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        engine::fail("cannot find this program's path");
    buf[n] = 0;
    return fs::path(buf).parent_path().string();
}


double mib(std::uint64_t kib)
{
    return double(kib) / 1024.0;
}

std::string quoted(const fs::path& p)
{
    std::string out = "'";
    for (const char c : p.string())
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

unsigned usable_cores()
{
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    return ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? unsigned(CPU_COUNT(&cpus)) : 1;
}

// The core sets of every table: the first core this run may use, the first two, and all of them.
// Every program of a row, ours and the others, runs pinned to its set (taskset), and ours takes its
// thread count from it as it does for a user: one per core.
struct core_row {
    std::string label;
    std::string cpus;  // for taskset -c
    unsigned count = 1;
};

std::vector<core_row> core_rows()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<unsigned> cpus;
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        for (unsigned c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set))
                cpus.push_back(c);
    if (cpus.empty())
        cpus.push_back(0);
    const auto list = [&](std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) {
            if (i > 0)
                out += ',';
            out += std::to_string(cpus[i]);
        }
        return out;
    };
    std::vector<core_row> rows = {{"1 core", list(1), 1}};
    if (cpus.size() >= 2)
        rows.push_back({"2 cores", list(2), 2});
    if (cpus.size() > 2)
        rows.push_back({"all " + std::to_string(cpus.size()) + " cores", list(cpus.size()), unsigned(cpus.size())});
    return rows;
}

std::vector<std::string> pinned(const core_row& row, std::vector<std::string> command)
{
    command.insert(command.begin(), {"/usr/bin/taskset", "-c", row.cpus});
    return command;
}

// Timed runs of each command of a row, taken in turn (ours, then each other tool, then again), so
// that a change in the machine's load falls on all of them; each gives its median run.
unsigned runs_per_figure()
{
    const char* runs = std::getenv("BENCH_RUNS");
    const long n = runs ? std::strtol(runs, nullptr, 10) : 3;
    return n >= 1 && n <= 99 ? unsigned(n) : 3;
}

run_result median_run(std::vector<run_result> runs)
{
    std::sort(runs.begin(), runs.end(), [](const run_result& a, const run_result& b) { return a.wall_s < b.wall_s; });
    return runs[runs.size() / 2];
}

double cpu_s(const run_result& r)
{
    return r.user_s + r.sys_s;
}

// `command` then a sync of `output` alone (fsync of that one file, not of every writer's pending
// data), as one timed run pinned to the row's cores: the durability corvane-patch gives its outputs.
run_result run_synced(const core_row& row, const std::vector<std::string>& command, const fs::path& output)
{
    std::string script = "set -e;";
    for (const std::string& a : command) {
        script += ' ';
        script += quoted(fs::path(a));
    }
    script += "; sync ";
    script += quoted(output);
    return run_measured(pinned(row, {"/bin/sh", "-c", script}));
}

// The machine's load average over the last minute, as /proc/loadavg gives it.
std::string load_average()
{
    try {
        const engine::bytes text = engine::read_file("/proc/loadavg");
        const std::string all(text.begin(), text.end());
        return all.substr(0, all.find(' '));
    } catch (const std::exception&) {
        return "unknown";
    }
}

const char* verdict(bool right)
{
    return right ? "right" : "WRONG";
}

// ---- Inputs -----------------------------------------------------------------------------

fs::path cache_folder()
{
    return fs::temp_directory_path() / "corvane-bench";
}

// Bits read from a bzip2 stream and written to another, most significant first.
struct bit_writer {
    engine::bytes out;
    std::uint64_t acc = 0;
    unsigned count = 0;
    // Up to 48 bits at once.
    void put(std::uint64_t value, unsigned bits)
    {
        acc = (acc << bits) | (value & ((std::uint64_t(1) << bits) - 1));
        count += bits;
        while (count >= 8) {
            out.push_back(std::uint8_t(acc >> (count - 8)));
            count -= 8;
        }
        acc &= (std::uint64_t(1) << count) - 1;
    }
    void put_bits(engine::byte_view from, std::uint64_t begin, std::uint64_t end)
    {
        std::uint64_t at = begin;
        while (at < end && at % 8 != 0) {
            put((from[at / 8] >> (7 - at % 8)) & 1, 1);
            ++at;
        }
        // The source is byte-aligned here: whole bytes, copied as they are when the output is too.
        const std::uint64_t whole = (end - at) / 8;
        if (count == 0)
            out.insert(out.end(), from.begin() + std::ptrdiff_t(at / 8), from.begin() + std::ptrdiff_t(at / 8 + whole));
        else
            for (std::uint64_t i = 0; i < whole; ++i)
                put(from[at / 8 + i], 8);
        at += whole * 8;
        while (at < end) {
            put((from[at / 8] >> (7 - at % 8)) & 1, 1);
            ++at;
        }
    }
    void flush()
    {
        if (count > 0)
            put(0, 8 - count);
    }
};

std::uint64_t bits_at(engine::byte_view data, std::uint64_t bit, unsigned n)
{
    std::uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) {
        const std::uint64_t b = bit + i;
        v = (v << 1) | ((data[b / 8] >> (7 - b % 8)) & 1);
    }
    return v;
}

constexpr std::uint64_t kBlockMagic = 0x314159265359;
constexpr std::uint64_t kEndMagic = 0x177245385090;

// One bzip2 stream repeated `times` over as one stream: its blocks are joined bit for bit and
// the stream CRC is made again from the blocks' CRCs, so nothing is compressed again.
engine::bytes repeat_bz2(engine::byte_view stream, unsigned times)
{
    const std::uint64_t total_bits = stream.size() * 8;
    // The end marker: 48 bits of magic, the 32-bit stream CRC, then up to 7 bits of padding.
    std::uint64_t end = 0;
    bool found = false;
    for (unsigned pad = 0; pad < 8 && !found; ++pad) {
        const std::uint64_t at = total_bits - pad - 80;
        if (bits_at(stream, at, 48) == kEndMagic) {
            end = at;
            found = true;
        }
    }
    if (!found)
        engine::fail("bzip2 stream without its end marker at its end");
    // The blocks' CRCs, from their magics (a false magic inside compressed data would make the
    // stream CRC below disagree with the stored one).
    std::vector<std::uint32_t> crcs;
    std::uint64_t window = 0;
    for (std::uint64_t bit = 32; bit < end; ++bit) {
        window = ((window << 1) | ((stream[bit / 8] >> (7 - bit % 8)) & 1)) & ((std::uint64_t(1) << 48) - 1);
        if (bit >= 32 + 47 && window == kBlockMagic)
            crcs.push_back(std::uint32_t(bits_at(stream, bit + 1, 32)));
    }
    std::uint32_t combined = 0;
    const auto fold = [&] {
        for (const std::uint32_t crc : crcs)
            combined = ((combined << 1) | (combined >> 31)) ^ crc;
    };
    fold();
    if (combined != std::uint32_t(bits_at(stream, end + 48, 32)))
        engine::fail("bzip2 stream CRC does not follow from its blocks");
    for (unsigned i = 1; i < times; ++i)
        fold();
    bit_writer w;
    w.out.reserve(stream.size() * times + 16);
    w.put_bits(stream, 0, 32);  // "BZh9"
    for (unsigned i = 0; i < times; ++i)
        w.put_bits(stream, 32, end);
    w.put(kEndMagic, 48);
    w.put(combined, 32);
    w.flush();
    return w.out;
}

// The delta of the pair repeated `times` over: the control entries of each copy start where that
// copy's old bytes start, through one entry that only seeks.
engine::bytes repeat_delta(engine::byte_view delta, std::uint64_t oldsize, unsigned times)
{
    const engine::delta_header h = engine::check_delta_header(delta);
    const engine::delta_streams streams = engine::delta_streams_of(delta, h);
    const engine::byte_view control_z = streams.control;
    const engine::byte_view diff_z = streams.diff;
    const engine::byte_view extra_z = streams.extra;

    // The control stream is small: decoded, extended and compressed again.
    engine::bytes control;
    {
        unsigned int size = 64 * 1024 * 1024;
        control.resize(size);
        std::vector<char> in(control_z.begin(), control_z.end());
        if (BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(control.data()), &size, in.data(),
                                       unsigned(in.size()), 0, 0) != BZ_OK)
            engine::fail("cannot decode the control stream");
        control.resize(size);
    }
    std::int64_t oldpos = 0;
    for (std::uint64_t at = 0; at + 24 <= control.size(); at += 24)
        oldpos += engine::read_offset(control.data() + at) + engine::read_offset(control.data() + at + 16);
    engine::bytes controls;
    for (unsigned i = 0; i < times; ++i) {
        controls.insert(controls.end(), control.begin(), control.end());
        if (i + 1 < times) {
            std::uint8_t bridge[24];
            engine::write_offset(bridge, 0);
            engine::write_offset(bridge + 8, 0);
            engine::write_offset(bridge + 16, std::int64_t(oldsize) - oldpos);
            controls.insert(controls.end(), bridge, bridge + 24);
        }
    }
    engine::bytes control_out;
    {
        unsigned int size = unsigned(controls.size() + controls.size() / 50 + 4096);
        control_out.resize(size);
        if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(control_out.data()), &size,
                                     reinterpret_cast<char*>(controls.data()), unsigned(controls.size()), 9, 0,
                                     0) != BZ_OK)
            engine::fail("cannot encode the control stream");
        control_out.resize(size);
    }
    const engine::bytes diff_out = repeat_bz2(diff_z, times);
    const engine::bytes extra_out = repeat_bz2(extra_z, times);

    engine::delta_header out_h;
    out_h.ctrllen = std::int64_t(control_out.size());
    out_h.difflen = std::int64_t(diff_out.size());
    out_h.newsize = h.newsize * times;
    engine::bytes out(32);
    engine::write_delta_header(out.data(), out_h);
    out.insert(out.end(), control_out.begin(), control_out.end());
    out.insert(out.end(), diff_out.begin(), diff_out.end());
    out.insert(out.end(), extra_out.begin(), extra_out.end());
    return out;
}

// The CIA file around a RomFS: a 64-byte archive header with empty certificate chain, ticket and
// TMD, then one NCCH content whose RomFS follows its 512-byte header.
engine::bytes cia_front(std::uint64_t romfs_size)
{
    engine::cia_regions regions;
    regions.header_size = 32;
    const engine::bytes content = engine::ncch_front({}, romfs_size, 0);
    engine::bytes front = engine::cia_front(regions, content.size() + romfs_size, 1);
    front.insert(front.end(), content.begin(), content.end());
    return front;
}

engine::bytes noise(std::uint64_t size, std::uint64_t seed)
{
    engine::bytes out(size);
    std::uint64_t x = seed;
    for (std::uint8_t& b : out) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        b = std::uint8_t(x >> 56);
    }
    return out;
}

struct three_ds_case {
    fs::path cia;       // the user's CIA file around the old RomFS
    fs::path patch;
    fs::path settings;
    fs::path payload;   // the patch's encrypted payload alone, for openssl
    fs::path old_romfs; // the old RomFS alone, for bspatch
    std::uint64_t head_size = 0;
    std::uint64_t delta_size = 0;
    std::uint64_t foot_size = 0;
};

struct inputs {
    fs::path dir;
    fs::path old512, new512, delta512;
    fs::path xdelta512, zstd512;            // the same pair as an xdelta3 and a zstd patch
    std::vector<fs::path> delta512_streams;  // its three bzip2 streams, one file each
    fs::path old_huge, delta_huge;
    three_ds_case ds512, ds_huge;
    fs::path digest_cia, digest_romfs, digest_settings;
    engine::bytes head, foot;
};

bool ready(const fs::path& marker)
{
    return fs::exists(marker);
}

void mark(const fs::path& marker)
{
    bench::write_whole((marker).string(), {});
}

void write_repeated(const fs::path& path, engine::byte_view front, const fs::path& repeated, unsigned times,
                    std::uint64_t limit = UINT64_MAX)
{
    out_file out(path);
    out.put(front);
    std::uint64_t written = 0;
    for (unsigned i = 0; i < times && written < limit; ++i)
        read_chunks(repeated, [&](engine::byte_view p) {
            const std::uint64_t n = std::min<std::uint64_t>(p.size(), limit - written);
            if (n > 0)
                out.put(p.first(n));
            written += n;
        });
    out.close();
}

std::string settings_text(const std::string& gamehash)
{
    return "patch_key = " + engine::hex_text(kKey) + "\npatch_iv = " + engine::hex_text(kIv) +
           "\ngameromfshash = " + gamehash + "\ndlcromfshash = 00000000000000000000000000000000\n" +
           "chat_link = https://chat.example.org/\nforum_link = https://forum.example.org/\n";
}

std::string md5_of_file_hex(const fs::path& file)
{
    const engine::unique_fd in = engine::open_input(file, {});
    return engine::hex_text(engine::md5_file(in.fd, 0, UINT64_MAX, file.string(), 2).digest);
}

void make_3ds(three_ds_case& c, const fs::path& dir, const std::string& name, const fs::path& old_romfs,
              unsigned copies, const fs::path& delta_file, const inputs& in)
{
    c.cia = dir / (name + ".cia");
    c.patch = dir / (name + ".qzpatch");
    c.settings = dir / (name + ".ini");
    c.payload = dir / (name + ".payload");
    c.old_romfs = old_romfs;
    const fs::path marker = dir / (name + ".ready");
    const std::uint64_t romfs_size = fs::file_size(in.old512) * copies;
    if (!ready(marker)) {
        std::printf("making %s (once) ...\n", c.cia.c_str());
        std::fflush(stdout);
        write_repeated(c.cia, cia_front(romfs_size), in.old512, copies);
        const engine::bytes delta = engine::read_file(delta_file);
        engine::bytes plain;
        const engine::descriptor game = engine::putpieces(plain, {in.head, delta, in.foot});
        const engine::bytes header = engine::ds_patch_header(game, engine::descriptor{});
        const engine::bytes payload = engine::encrypt(plain, kKey, kIv);
        {
            out_file out(c.patch);
            out.put(header);
            out.put(payload);
            out.close();
        }
        bench::write_whole((c.payload).string(), payload);
        const std::string text = settings_text(copies == 1 ? md5_of_file_hex(in.old512) : md5_of_file_hex(old_romfs));
        bench::write_whole((c.settings).string(), engine::byte_view(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        mark(marker);
    }
    c.head_size = in.head.size();
    c.delta_size = fs::file_size(delta_file);
    c.foot_size = in.foot.size();
}

inputs make_inputs(const std::vector<std::string>& sections)
{
    const auto wants = [&](const char* s) { return std::find(sections.begin(), sections.end(), s) != sections.end(); };
    inputs in;
    in.dir = cache_folder();
    fs::create_directories(in.dir);
    in.head = noise(4096 + 333, 1);
    in.foot = noise(4096 + 77, 2);

    // The 512 MiB pair, made by the delta bench's generator and encoder.
    const fs::path pair = in.dir / "romfs-512";
    in.old512 = pair / "old";
    in.new512 = pair / "new";
    in.delta512 = pair / "delta";
    // The delta bench keeps the same pair in its own cache: linked from there when it has it.
    const fs::path theirs = fs::temp_directory_path() / "corvane-delta-bench" / "romfs-512";
    if (!ready(pair / "ready-v1") && ready(theirs / "ready-v1")) {
        fs::remove_all(pair);
        fs::create_directories(pair);
        std::error_code ec;
        for (const char* name : {"old", "new", "delta"})
            fs::create_hard_link(theirs / name, pair / name, ec);
        if (!ec)
            mark(pair / "ready-v1");
    }
    if (!ready(pair / "ready-v1")) {
        fs::remove_all(pair);
        fs::create_directories(pair);
        std::printf("making the 512 MiB RomFS-like pair and its delta (once, some minutes) ...\n");
        std::fflush(stdout);
        const run_result made =
            run_measured({self_folder() + "/delta_apply_bench", "romfs-make", pair.string(), "512"});
        if (made.exit_code != 0)
            engine::fail("cannot make the RomFS-like pair in " + pair.string());
        mark(pair / "ready-v1");
    }

    // The same pair as the patches of the tools a player might be sent instead, made once.
    in.xdelta512 = pair / "patch.xd3";
    in.zstd512 = pair / "patch.zst";
    if (wants("delta") || wants("rebuild")) {
        if (!ready(pair / "xdelta.ready")) {
            std::printf("making the pair's xdelta3 patch (once, some minutes) ...\n");
            std::fflush(stdout);
            const run_result made = run_measured({"/usr/bin/xdelta3", "-e", "-9", "-f", "-B", "1073741824", "-s",
                                                  in.old512.string(), in.new512.string(), in.xdelta512.string()});
            if (made.exit_code != 0)
                engine::fail("cannot make " + in.xdelta512.string() + " (is xdelta3 installed?)");
            mark(pair / "xdelta.ready");
        }
        if (!ready(pair / "zstd.ready")) {
            std::printf("making the pair's zstd patch (once, some minutes) ...\n");
            std::fflush(stdout);
            const run_result made =
                run_measured({"/usr/bin/zstd", "-19", "--long=31", "-f", "-q", "--patch-from=" + in.old512.string(),
                              in.new512.string(), "-o", in.zstd512.string()});
            if (made.exit_code != 0)
                engine::fail("cannot make " + in.zstd512.string() + " (is zstd installed?)");
            mark(pair / "zstd.ready");
        }
    }
    for (const char* name : {"control.bz2", "diff.bz2", "extra.bz2"})
        in.delta512_streams.push_back(pair / name);
    if (wants("delta") && !ready(pair / "streams.ready")) {
        const engine::bytes delta = engine::read_file(in.delta512);
        const engine::delta_streams streams = engine::delta_streams_of(delta, engine::check_delta_header(delta));
        bench::write_whole(in.delta512_streams[0].string(), streams.control);
        bench::write_whole(in.delta512_streams[1].string(), streams.diff);
        bench::write_whole(in.delta512_streams[2].string(), streams.extra);
        mark(pair / "streams.ready");
    }

    const bool huge = wants("delta-huge") || wants("rebuild") || wants("digest");
    in.old_huge = in.dir / "old-2560";
    in.delta_huge = in.dir / "delta-2560";
    if (huge && !ready(in.dir / "huge.ready")) {
        std::printf("making the 2.5 GiB pair's old file and delta (once) ...\n");
        std::fflush(stdout);
        write_repeated(in.old_huge, {}, in.old512, kCopies);
        const engine::bytes delta = engine::read_file(in.delta512);
        bench::write_whole((in.delta_huge).string(), repeat_delta(delta, fs::file_size(in.old512), kCopies));
        mark(in.dir / "huge.ready");
    }
    if (wants("rebuild")) {
        make_3ds(in.ds512, in.dir, "game-512", in.old512, 1, in.delta512, in);
        make_3ds(in.ds_huge, in.dir, "game-2560", in.old_huge, kCopies, in.delta_huge, in);
    }
    if (wants("digest")) {
        in.digest_cia = in.dir / "digest-2048.cia";
        in.digest_romfs = in.dir / "digest-2048.romfs";
        in.digest_settings = in.dir / "digest-2048.ini";
        if (!ready(in.dir / "digest.ready")) {
            std::printf("making the 2 GiB RomFS and its CIA file (once) ...\n");
            std::fflush(stdout);
            write_repeated(in.digest_romfs, {}, in.old_huge, 1, kDigestRomfs);
            write_repeated(in.digest_cia, cia_front(kDigestRomfs), in.old_huge, 1, kDigestRomfs);
            const std::string text = settings_text(md5_of_file_hex(in.digest_romfs));
            bench::write_whole(in.digest_settings.string(),
                        engine::byte_view(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
            mark(in.dir / "digest.ready");
        }
    }
    return in;
}

// ---- Sections ---------------------------------------------------------------------------

struct timed {
    double s = 0;
    double peak_mib = 0;
};

// The delta bench's apply (old file read by position, new file written as it is made) on one
// thread per core of the row; `cpu_file` receives the CPU seconds of its main thread, the one that
// runs the apply loop.
std::vector<std::string> our_delta_apply(const core_row& row, const fs::path& old_file, const fs::path& delta,
                                         const fs::path& out, const fs::path& cpu_file)
{
    return {self_folder() + "/delta_apply_bench", "apply", old_file.string(), delta.string(), out.string(),
            std::to_string(row.count), cpu_file.string()};
}

double read_seconds(const fs::path& file)
{
    const engine::bytes text = engine::read_file(file);
    return std::strtod(std::string(text.begin(), text.end()).c_str(), nullptr);
}

// Decoding the delta's three bzip2 streams alone, on one core: libbz2 (the bzip2 program),
// lbzip2's own decoder and ours (the bzip2 reader on one thread, bench/bz2_decode_bench --ours).
// Gives libbz2's CPU seconds.
double run_bz2_decoders(const inputs& in)
{
    const core_row one = core_rows()[0];
    double libbz2 = 0;
    double lbzip2 = 0;
    double ours = 0;
    for (const fs::path& stream : in.delta512_streams) {
        warm(stream);
        std::vector<run_result> a;
        std::vector<run_result> b;
        std::vector<run_result> c;
        for (unsigned i = 0; i < runs_per_figure(); ++i) {
            a.push_back(run_measured(pinned(one, {"/bin/bzip2", "-dc", stream.string()})));
            b.push_back(run_measured(pinned(one, {"/usr/bin/lbzip2", "-d", "-n1", "-c", stream.string()})));
            c.push_back(run_measured(pinned(one, {self_folder() + "/bz2_decode_bench", "--ours", stream.string()})));
        }
        libbz2 += cpu_s(median_run(a));
        lbzip2 += cpu_s(median_run(b));
        ours += cpu_s(median_run(c));
    }
    std::printf("bzip2 decoding of the delta's three streams alone, 1 core: libbz2 %.2f s CPU, lbzip2 -d -n1 "
                "%.2f s CPU (lbzip2 %.2fx libbz2's speed), ours %.2f s CPU (%.2fx libbz2's speed, %.2fx lbzip2's)\n",
                libbz2, lbzip2, libbz2 / lbzip2, ours, libbz2 / ours, lbzip2 / ours);
    return libbz2;
}

// Our delta applier, bspatch, xdelta3 and zstd on the 512 MiB pair, each output synced; gives our
// median time per GiB of new bytes by row, for the large case.
std::vector<timed> run_delta(const inputs& in)
{
    std::printf("\n== delta apply, 512 MiB RomFS-like pair (old %.1f MiB, new %.1f MiB), each output synced ==\n",
                double(fs::file_size(in.old512)) / kMiB, double(fs::file_size(in.new512)) / kMiB);
    std::printf("patches: bsdiff 4 (ours, bspatch) %.2f MiB, xdelta3 %.2f MiB, zstd --long=31 %.2f MiB\n",
                double(fs::file_size(in.delta512)) / kMiB, double(fs::file_size(in.xdelta512)) / kMiB,
                double(fs::file_size(in.zstd512)) / kMiB);
    const double libbz2 = run_bz2_decoders(in);
    for (const fs::path& f : {in.old512, in.delta512, in.xdelta512, in.zstd512})
        warm(f);
    const fs::path out = in.dir / "out-delta";
    const fs::path cpu_file = in.dir / "main-thread-cpu";
    struct tool {
        const char* name;
        std::vector<std::string> command;
    };
    const std::vector<tool> others = {
        {"bspatch", {"/usr/bin/bspatch", in.old512.string(), out.string(), in.delta512.string()}},
        {"xdelta3", {"/usr/bin/xdelta3", "-d", "-f", "-s", in.old512.string(), in.xdelta512.string(), out.string()}},
        {"zstd", {"/usr/bin/zstd", "-d", "-f", "-q", "--long=31", "--patch-from=" + in.old512.string(),
                  in.zstd512.string(), "-o", out.string()}},
    };
    std::printf("%-13s %7s %7s %6s %6s %7s %6s |", "", "ours s", "peak", "cores", "main", "CPU s", "/bz2");
    for (const tool& t : others)
        std::printf(" %9s %6s %6s |", (std::string(t.name) + " s").c_str(), "peak", "ratio");
    std::printf("\n");
    std::vector<timed> per_gib;
    const double gib = double(fs::file_size(in.new512)) / kGiB;
    for (const core_row& row : core_rows()) {
        std::vector<run_result> ours;
        std::vector<double> main_cpu;
        std::vector<std::vector<run_result>> theirs(others.size());
        bool right = true;
        for (unsigned i = 0; i < runs_per_figure(); ++i) {
            ours.push_back(run_synced(row, our_delta_apply(row, in.old512, in.delta512, out, cpu_file), out));
            main_cpu.push_back(ours.back().exit_code == 0 ? read_seconds(cpu_file) : 0);
            if (i == 0)
                right = right && ours.back().exit_code == 0 && file_holds(out, {part{{}, in.new512, 1}});
            fs::remove(out);
            for (std::size_t k = 0; k < others.size(); ++k) {
                theirs[k].push_back(run_synced(row, others[k].command, out));
                if (i == 0)
                    right = right && theirs[k].back().exit_code == 0 && file_holds(out, {part{{}, in.new512, 1}});
                fs::remove(out);
            }
        }
        // The main thread's share is taken from the run whose time is the median.
        std::vector<std::size_t> order(ours.size());
        for (std::size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ours[a].wall_s < ours[b].wall_s; });
        const run_result& o = ours[order[order.size() / 2]];
        const double main_share = main_cpu[order[order.size() / 2]] / cpu_s(o);
        std::printf("%-13s %7.2f %7.1f %6.2f %5.0f%% %7.2f %5.2fx |", row.label.c_str(), o.wall_s, mib(o.peak_kib),
                    cpu_s(o) / o.wall_s, 100.0 * main_share, cpu_s(o), cpu_s(o) / libbz2);
        for (std::size_t k = 0; k < others.size(); ++k) {
            const run_result t = median_run(theirs[k]);
            std::printf(" %9.2f %6.1f %5.2fx |", t.wall_s, mib(t.peak_kib), t.wall_s / o.wall_s);
        }
        std::printf("  %s\n", verdict(right));
        std::fflush(stdout);
        per_gib.push_back({o.wall_s / gib, mib(o.peak_kib)});
    }
    std::printf("(cores: CPU/wall of ours; main: its main thread's share of that CPU; /bz2: its CPU over libbz2's "
                "alone on the three streams; ratio: their time / ours, above 1 when ours is faster)\n");
    return per_gib;
}

void run_delta_huge(const inputs& in, const std::vector<timed>& per_gib)
{
    std::printf("\n== delta apply, 2.5 GiB (the pair five times over: old %.1f MiB, delta %.2f MiB), output synced ==\n",
                double(fs::file_size(in.old_huge)) / kMiB, double(fs::file_size(in.delta_huge)) / kMiB);
    std::printf("bspatch: cannot (its sizes are int); time per GiB of new bytes beside the 512 MiB case\n");
    warm(in.old_huge);
    std::printf("%-13s %9s %9s %11s %11s %9s\n", "", "ours s", "peak MiB", "s/GiB", "s/GiB @512", "change");
    const fs::path out = in.dir / "out-delta";
    const fs::path cpu_file = in.dir / "main-thread-cpu";
    const double gib = double(fs::file_size(in.new512)) * kCopies / kGiB;
    std::size_t i = 0;
    for (const core_row& row : core_rows()) {
        const run_result r = run_synced(row, our_delta_apply(row, in.old_huge, in.delta_huge, out, cpu_file), out);
        const bool right = r.exit_code == 0 && file_holds(out, {part{{}, in.new512, kCopies}});
        fs::remove(out);
        const double ours = r.wall_s / gib;
        const double base = i < per_gib.size() ? per_gib[i].s : ours;
        std::printf("%-13s %9.2f %9.1f %11.2f %11.2f %+8.1f%%  %s\n", row.label.c_str(), r.wall_s, mib(r.peak_kib),
                    ours, base, 100.0 * (ours - base) / base, verdict(right));
        std::fflush(stdout);
        ++i;
    }
}

// corvane-patch apply of one 3DS case, pinned to the row's cores (its outputs are synced before
// they take their names); the output is compared with head, new RomFS and foot when `right` is given.
run_result apply_3ds(const inputs& in, const three_ds_case& c, unsigned copies, const core_row& row, bool* right)
{
    const fs::path out_dir = in.dir / "out-3ds";
    fs::remove_all(out_dir);
    fs::create_directories(out_dir);
    const std::vector<std::string> command = {self_folder() + "/../tools/corvane_patch/corvane-patch",
                                              "apply",
                                              c.patch.string(),
                                              "--game",
                                              c.cia.string(),
                                              "--output",
                                              out_dir.string(),
                                              "--settings",
                                              c.settings.string(),
                                              "--quiet"};
    const run_result r = run_measured(pinned(row, command));
    if (right) {
        *right = false;
        if (r.exit_code == 0) {
            std::vector<fs::path> made;
            for (const fs::directory_entry& e : fs::directory_iterator(out_dir))
                made.push_back(e.path());
            if (made.size() == 1)
                *right = file_holds(made[0], {part{in.head, {}, 1}, part{{}, in.new512, copies}, part{in.foot, {}, 1}});
        }
    }
    fs::remove_all(out_dir);
    return r;
}

void run_rebuild(const inputs& in)
{
    const three_ds_case& c = in.ds512;
    std::printf("\n== 3DS rebuild, 512 MiB RomFS: corvane-patch apply (digest check included, output synced) against "
                "openssl enc -d + bspatch + cat + sync, and against the same RomFS pair shipped as an xdelta3 or a "
                "zstd patch (+ sync) ==\n");
    std::printf("patch %.2f MiB; xdelta3 %.2f MiB, zstd %.2f MiB\n", double(fs::file_size(c.patch)) / kMiB,
                double(fs::file_size(in.xdelta512)) / kMiB, double(fs::file_size(in.zstd512)) / kMiB);
    for (const fs::path& f : {c.cia, c.old_romfs, c.patch, c.payload, in.xdelta512, in.zstd512})
        warm(f);
    const fs::path work = in.dir / "pipeline";
    const std::string w = quoted(work);
    const std::string script =
        "set -e; openssl enc -d -aes-128-cbc -K " + engine::hex_text(kKey) + " -iv " + engine::hex_text(kIv) +
        " -in " + quoted(c.payload) + " -out " + w + "/plain" + "; head -c " + std::to_string(c.head_size) + " " +
        w + "/plain > " + w + "/head" + "; tail -c +" + std::to_string(c.head_size + 1) + " " + w +
        "/plain | head -c " + std::to_string(c.delta_size) + " > " + w + "/delta" + "; tail -c " +
        std::to_string(c.foot_size) + " " + w + "/plain > " + w + "/foot" + "; /usr/bin/bspatch " +
        quoted(c.old_romfs) + " " + w + "/romfs " + w + "/delta" + "; cat " + w + "/head " + w + "/romfs " + w +
        "/foot > " + w + "/out.cia; sync " + w + "/out.cia";
    const fs::path out = in.dir / "out-romfs";
    const std::vector<std::string> xdelta = {"/usr/bin/xdelta3", "-d", "-f", "-s", c.old_romfs.string(),
                                             in.xdelta512.string(), out.string()};
    const std::vector<std::string> zstd = {"/usr/bin/zstd", "-d", "-f", "-q", "--long=31",
                                           "--patch-from=" + c.old_romfs.string(), in.zstd512.string(), "-o",
                                           out.string()};
    std::printf("%-13s %7s %7s %6s | %10s %6s %6s | %9s %6s | %9s %6s |\n", "", "ours s", "peak", "cores",
                "pipeline s", "peak", "ratio", "xdelta3 s", "ratio", "zstd s", "ratio");
    for (const core_row& row : core_rows()) {
        std::vector<run_result> ours, pipe, x, z;
        bool right = true;
        for (unsigned i = 0; i < runs_per_figure(); ++i) {
            bool r = false;
            ours.push_back(apply_3ds(in, c, 1, row, i == 0 ? &r : nullptr));
            if (i == 0)
                right = right && r;
            fs::remove_all(work);
            fs::create_directories(work);
            pipe.push_back(run_measured(pinned(row, {"/bin/sh", "-c", script})));
            if (i == 0)
                right = right && pipe.back().exit_code == 0 &&
                        file_holds(work / "out.cia", {part{in.head, {}, 1}, part{{}, in.new512, 1}, part{in.foot, {}, 1}});
            fs::remove_all(work);
            x.push_back(run_synced(row, xdelta, out));
            if (i == 0)
                right = right && x.back().exit_code == 0 && file_holds(out, {part{{}, in.new512, 1}});
            fs::remove(out);
            z.push_back(run_synced(row, zstd, out));
            if (i == 0)
                right = right && z.back().exit_code == 0 && file_holds(out, {part{{}, in.new512, 1}});
            fs::remove(out);
        }
        const run_result o = median_run(ours);
        const run_result p = median_run(pipe);
        const run_result xm = median_run(x);
        const run_result zm = median_run(z);
        std::printf("%-13s %7.2f %7.1f %6.2f | %10.2f %6.1f %5.2fx | %9.2f %5.2fx | %9.2f %5.2fx |  %s\n",
                    row.label.c_str(), o.wall_s, mib(o.peak_kib), cpu_s(o) / o.wall_s, p.wall_s, mib(p.peak_kib),
                    p.wall_s / o.wall_s, xm.wall_s, xm.wall_s / o.wall_s, zm.wall_s, zm.wall_s / o.wall_s,
                    verdict(right));
        std::fflush(stdout);
    }
    std::printf("(cores: CPU/wall of ours; ratio: their time / ours, above 1 when ours is faster)\n");

    const three_ds_case& h = in.ds_huge;
    std::printf("\n== 3DS rebuild, 2.5 GiB RomFS: corvane-patch apply (the pipeline's bspatch cannot) ==\n");
    std::printf("patch %.2f MiB\n", double(fs::file_size(h.patch)) / kMiB);
    warm(h.cia);
    std::printf("%-13s %9s %9s %11s\n", "", "ours s", "peak MiB", "s/GiB");
    for (const core_row& row : core_rows()) {
        bool right = false;
        const run_result r = apply_3ds(in, h, kCopies, row, &right);
        std::printf("%-13s %9.2f %9.1f %11.2f  %s\n", row.label.c_str(), r.wall_s, mib(r.peak_kib),
                    r.wall_s / (double(fs::file_size(in.new512)) * kCopies / kGiB), verdict(right));
        std::fflush(stdout);
    }
}

int digest_child(const fs::path& cia, const fs::path& settings)
{
    const flow::digest_outcome o =
        flow::check_cia(cia, engine::section::game, engine::read_release_settings(settings), 2);
    if (!o.readable)
        std::fprintf(stderr, "%s\n", o.failure.c_str());
    return o.matches ? 0 : 1;
}

void run_digest(const inputs& in)
{
    std::printf("\n== digest check of a CIA file with a 2 GiB RomFS against md5sum of the same bytes "
                "(page cache warm) ==\n");
    warm(in.digest_cia);
    warm(in.digest_romfs);
    const std::string self = self_folder() + "/patch_bench";
    // Each twice, the second run counted: the first one only settles the page cache.
    run_measured({"/usr/bin/md5sum", in.digest_romfs.string()});
    const run_result ref = run_measured({"/usr/bin/md5sum", in.digest_romfs.string()});
    run_measured({self, "digest-child", in.digest_cia.string(), in.digest_settings.string()});
    const run_result ours = run_measured({self, "digest-child", in.digest_cia.string(), in.digest_settings.string()});
    std::printf("%-14s %9s %9s %11s %9s %9s\n", "", "ours s", "peak MiB", "md5sum s", "peak MiB", "ours/md5sum");
    std::printf("%-14s %9.2f %9.1f %11.2f %9.1f %8.2fx  %s\n", "reader+hasher", ours.wall_s, mib(ours.peak_kib),
                ref.wall_s, mib(ref.peak_kib), ours.wall_s / ref.wall_s,
                ours.exit_code == 0 && ref.exit_code == 0 ? "digest matches" : "WRONG");
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        if (argc == 4 && std::string(argv[1]) == "digest-child")
            return digest_child(argv[2], argv[3]);
        const bool making = argc >= 2 && std::string(argv[1]) == "make";
        std::vector<std::string> sections(argv + 1 + (making ? 1 : 0), argv + argc);
        if (sections.empty())
            sections = {"delta", "delta-huge", "rebuild", "digest"};
        for (const std::string& s : sections)
            if (s != "delta" && s != "delta-huge" && s != "rebuild" && s != "digest") {
                std::fprintf(stderr, "usage: %s [delta] [delta-huge] [rebuild] [digest]\n", argv[0]);
                return 2;
            }
        const auto wants = [&](const char* s) { return std::find(sections.begin(), sections.end(), s) != sections.end(); };
        if (wants("delta-huge") && !wants("delta"))
            sections.insert(sections.begin(), "delta");  // its figures are compared with the 512 MiB ones
        // Inputs are made in a child, so that the buffers of their making do not raise this
        // process's peak, which the measured children would start from.
        if (argc >= 2 && std::string(argv[1]) == "make") {
            make_inputs(std::vector<std::string>(argv + 2, argv + argc));
            return 0;
        }
        std::printf("making or finding the inputs in %s ...\n", cache_folder().c_str());
        std::fflush(stdout);
        std::vector<std::string> make = {self_folder() + "/patch_bench", "make"};
        make.insert(make.end(), sections.begin(), sections.end());
        if (run_measured(make).exit_code != 0)
            engine::fail("cannot make the inputs in " + cache_folder().string());
        const inputs in = make_inputs(sections);
        std::printf("%u cores on this machine, %u usable by this run (rows pinned with taskset; median of %u runs "
                    "each, taken in turn); load average %s; inputs in %s\n",
                    std::thread::hardware_concurrency(), usable_cores(), runs_per_figure(), load_average().c_str(),
                    in.dir.c_str());
        std::vector<timed> per_gib;
        if (wants("delta") || wants("delta-huge"))
            per_gib = run_delta(in);
        if (wants("delta-huge"))
            run_delta_huge(in, per_gib);
        if (wants("rebuild"))
            run_rebuild(in);
        if (wants("digest"))
            run_digest(in);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
