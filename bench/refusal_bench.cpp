// The refusal of a CIA file that is not the expected one: `corvane-patch apply` of a 512 MiB
// RomFS whose digest does not match, beside md5sum of the same CIA file, on 1 core, 2 cores and
// every core of the process's mask (taskset), each with its peak memory. On 1 core the digest
// check runs before the rebuild; on more it runs beside it and its refusal stops the rebuild.
//
//   refusal_bench [DIR]    inputs are made once into DIR (default ${TMPDIR:-/tmp}/corvane-refusal,
//                          about 0.6 GB) and kept for later runs
//
// The patch's delta is written by hand (one control entry over the whole RomFS, a sparse diff):
// what is timed is the refusal, not the decoding of a real delta.
#include <bzlib.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_process.hpp"
#include "engine/files/text.hpp"
#include "engine/formats/delta_format.hpp"
#include "engine/formats/ds_patch.hpp"
#include "engine/streams/bsdiff.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = std::uint64_t(1) << 20;
constexpr std::uint64_t kRomfs = 512 * kMiB;
const engine::aes_block kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const engine::aes_block kIv = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

// One bzip2 stream of the bytes that `fill(i, out)` fills, `count` chunks of 1 MiB.
template <typename Fill>
engine::bytes bzip2_of(std::uint64_t count, Fill fill)
{
    bz_stream s{};
    if (BZ2_bzCompressInit(&s, 9, 0, 0) != BZ_OK)
        engine::fail("cannot start bzip2");
    engine::bytes out;
    engine::bytes in(kMiB);
    engine::bytes buf(kMiB);
    for (std::uint64_t i = 0; i <= count; ++i) {
        const bool last = i == count;
        if (!last)
            fill(i, in.data());
        s.next_in = reinterpret_cast<char*>(in.data());
        s.avail_in = last ? 0 : unsigned(kMiB);
        int rc = BZ_RUN_OK;
        do {
            s.next_out = reinterpret_cast<char*>(buf.data());
            s.avail_out = unsigned(buf.size());
            rc = BZ2_bzCompress(&s, last ? BZ_FINISH : BZ_RUN);
            if (rc < 0)
                engine::fail("bzip2 failed");
            out.insert(out.end(), buf.begin(), buf.begin() + std::ptrdiff_t(buf.size() - s.avail_out));
        } while (last ? rc != BZ_STREAM_END : s.avail_in > 0);
    }
    BZ2_bzCompressEnd(&s);
    return out;
}

// The CIA file's bytes before its RomFS: one content whose RomFS starts one media unit in.
engine::bytes cia_front()
{
    engine::bytes front(64 + 512, 0);
    const auto put32 = [&](std::uint64_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            front[at + std::uint64_t(i)] = std::uint8_t(v >> (8 * i));
    };
    put32(0, 32);
    std::memcpy(front.data() + 64 + 0x100, "NCCH", 4);
    put32(64 + 0x104, std::uint32_t(1 + kRomfs / 512));
    put32(64 + 0x1B0, 1);
    put32(64 + 0x1B4, std::uint32_t(kRomfs / 512));
    return front;
}

void make_inputs(const fs::path& dir)
{
    if (fs::exists(dir / "ready"))
        return;
    std::printf("making the inputs in %s (once) ...\n", dir.c_str());
    std::fflush(stdout);
    fs::create_directories(dir);
    {
        bench::out_file cia((dir / "jeu.cia").string());
        cia.put(cia_front());
        engine::bytes chunk(kMiB);
        for (std::uint64_t i = 0; i < kRomfs / kMiB; ++i) {
            bench::fill_random(chunk.data(), chunk.size(), 1000 + i);
            cia.put(chunk);
        }
        cia.close();
    }
    // One control entry: every new byte is the old byte plus a diff byte, a few of them not zero.
    std::uint8_t control[24];
    engine::write_offset(control, std::int64_t(kRomfs));
    engine::write_offset(control + 8, 0);
    engine::write_offset(control + 16, 0);
    engine::bytes ctrl_exact(1024);
    unsigned ctrl_len = unsigned(ctrl_exact.size());
    if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(ctrl_exact.data()), &ctrl_len,
                                 reinterpret_cast<char*>(control), sizeof control, 9, 0, 0) != BZ_OK)
        engine::fail("bzip2 failed");
    ctrl_exact.resize(ctrl_len);
    const engine::bytes diff = bzip2_of(kRomfs / kMiB, [](std::uint64_t i, std::uint8_t* out) {
        std::memset(out, 0, kMiB);
        for (std::uint64_t at = i % 4096; at < kMiB; at += 4096)
            out[at] = 1;
    });
    engine::bytes extra(64);
    unsigned extra_len = unsigned(extra.size());
    char nothing = 0;
    if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(extra.data()), &extra_len, &nothing, 0, 9, 0, 0) != BZ_OK)
        engine::fail("bzip2 failed");
    extra.resize(extra_len);

    engine::bytes delta(engine::kDeltaHeaderSize);
    engine::delta_header h;
    h.ctrllen = std::int64_t(ctrl_exact.size());
    h.difflen = std::int64_t(diff.size());
    h.newsize = std::int64_t(kRomfs);
    engine::write_delta_header(delta.data(), h);
    delta.insert(delta.end(), ctrl_exact.begin(), ctrl_exact.end());
    delta.insert(delta.end(), diff.begin(), diff.end());
    delta.insert(delta.end(), extra.begin(), extra.end());

    const engine::bytes head(20000, 7);
    const engine::bytes foot(4000, 9);
    engine::bytes plain;
    const engine::descriptor game = engine::putpieces(plain, {head, delta, foot});
    bench::out_file patch((dir / "correctif.qzpatch").string());
    patch.put(engine::ds_patch_header(game, engine::descriptor{}));
    patch.put(engine::encrypt(plain, kKey, kIv));
    patch.close();
    // The expected digest is not that of the RomFS above: the file is refused.
    const std::string settings = "patch_key = " + engine::hex_text(kKey) + "\npatch_iv = " + engine::hex_text(kIv) +
                                 "\ngameromfshash = 0123456789abcdef0123456789abcdef\n"
                                 "dlcromfshash = 00000000000000000000000000000000\n"
                                 "chat_link = https://chat.example.org/\nforum_link = https://forum.example.org/\n";
    bench::write_whole((dir / "release.ini").string(),
                       engine::byte_view(reinterpret_cast<const std::uint8_t*>(settings.data()), settings.size()));
    bench::write_whole((dir / "ready").string(), {});
}

std::string self_folder()
{
    return fs::read_symlink("/proc/self/exe").parent_path().string();
}

// The CPUs of this process's mask, as taskset takes them: the first `count`, or all (0).
std::string cpu_list(unsigned count)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        engine::fail("cannot read the CPU mask");
    std::string list;
    unsigned taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && (count == 0 || taken < count); ++cpu) {
        if (!CPU_ISSET(cpu, &set))
            continue;
        if (!list.empty())
            list += ',';
        list += std::to_string(cpu);
        ++taken;
    }
    return list;
}

double mib(std::uint64_t kib)
{
    return double(kib) / 1024.0;
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        const char* tmp = std::getenv("TMPDIR");
        const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::path(tmp ? tmp : "/tmp") / "corvane-refusal";
        make_inputs(dir);
        const fs::path out = dir / "sortie";
        const std::string tool = self_folder() + "/../tools/corvane_patch/corvane-patch";
        std::printf("\n== refusal of a CIA file whose 512 MiB RomFS is not the expected one: corvane-patch apply "
                    "beside md5sum of the same file (page cache warm) ==\n");
        std::printf("%-14s %9s %9s %10s %9s %8s  %s\n", "", "ours s", "peak MiB", "md5sum s", "peak MiB", "ratio",
                    "outcome");
        (void)bench::run_measured({"/usr/bin/cat", (dir / "jeu.cia").string()});
        for (const unsigned cores : {1u, 2u, 0u}) {
            const std::string cpus = cpu_list(cores);
            const std::string label =
                cores == 0 ? std::string("all ").append(std::to_string(std::count(cpus.begin(), cpus.end(), ',') + 1)).append(" cores")
                           : std::to_string(cores) + (cores == 1 ? " core" : " cores");
            fs::remove_all(out);
            fs::create_directories(out);
            const bench::run_result md5 = bench::run_measured({"/usr/bin/taskset", "-c", cpus, "/usr/bin/md5sum",
                                                               (dir / "jeu.cia").string()});
            // The refusal's message on standard error is expected: it is not shown.
            const bench::run_result ours = bench::run_measured(
                {"/bin/sh", "-c", "exec \"$@\" 2>/dev/null", "sh", "/usr/bin/taskset", "-c", cpus, tool, "apply", (dir / "correctif.qzpatch").string(), "--game",
                 (dir / "jeu.cia").string(), "--output", out.string(), "--settings", (dir / "release.ini").string(),
                 "--quiet"});
            const bool refused = ours.exit_code == 1 && fs::is_empty(out);
            std::printf("%-14s %9.2f %9.1f %10.2f %9.1f %7.2fx  %s\n", label.c_str(), ours.wall_s, mib(ours.peak_kib),
                        md5.wall_s, mib(md5.peak_kib), ours.wall_s / md5.wall_s,
                        refused ? "refused, nothing written" : "NOT REFUSED AS EXPECTED");
            std::fflush(stdout);
        }
        fs::remove_all(out);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "refusal_bench: %s\n", e.what());
        return 1;
    }
}
