// Time and peak memory of the bsdiff 4 encoder on a RomFS-like pair, with the check that patch
// making runs on every delta (the delta applied, streamed, to the old bytes, and what it makes
// compared with the new bytes), beside Debian's bsdiff on the same files when asked.
//
//   bsdiff_encode_bench [--mib N] [--threads N] [--step N] [--cache DIR] [--reference]
//
// --mib is the old size (default 512; 4096 for a whole game); the pair is written once into the
// cache folder (default /tmp/corvane_encode_bench) and mapped, as corvane-patch maps its inputs,
// so the peak resident size counts the input pages read. Run it under `taskset -c 0-7` for eight
// cores, `/usr/bin/time -v` for the kernel's view of the whole process.
//
// The pair: 64 KiB blocks of noise (sound, compressed data), repeating tiles (textures) and text;
// the "translation" rewrites the text blocks at other lengths, redraws a few tiles and replaces a
// few noise blocks, so that most of the new RomFS is old bytes at shifted places.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/files/thread_count.hpp"
#include "bench/bench_process.hpp"
#include "engine/streams/md5.hpp"
#include "tools/corvane_patch/bsdiff_encode.hpp"
#include "tools/corvane_patch/bsdiff_encode_index.hpp"
#include "tools/corvane_patch/mapped_input.hpp"
#include "tools/corvane_patch/patch_making.hpp"
#include "tools/corvane_patch/splitmix.hpp"

namespace {

namespace fs = std::filesystem;
using engine::bytes;

using tools::random_source;

void add_noise(bytes& out, random_source& r, std::size_t size)
{
    for (std::size_t i = 0; i < size; i += 8) {
        const std::uint64_t v = next(r);
        for (std::size_t k = 0; k < 8 && i + k < size; ++k)
            out.push_back(std::uint8_t(v >> (8 * k)));
    }
}

void add_text(bytes& out, random_source& r, std::size_t size, bool translated)
{
    static const char* const en[] = {"the ", "knight ", "walks ", "into ", "a ", "storm ", "and ", "finds ", "map.\n"};
    static const char* const fr[] = {"le ", "chevalier ", "entre ", "dans ", "une ", "tempête ", "et ", "trouve ", "carte.\n"};
    const std::size_t end = out.size() + size;
    while (out.size() < end) {
        const char* word = (translated ? fr : en)[next(r) % 9];
        out.insert(out.end(), word, word + std::strlen(word));
    }
}

// Writes the pair block by block, so that even a 4 GiB pair takes no memory to make.
void make_pair(std::size_t mib, const fs::path& old_file, const fs::path& new_file)
{
    constexpr std::size_t kBlock = 64 << 10;
    random_source r{0x62656e6368};
    bench::out_file old_out(old_file.string());
    bench::out_file new_out(new_file.string());
    bytes old;
    bytes neu;
    for (std::size_t b = 0; b < (mib << 20) / kBlock; ++b) {
        old.clear();
        neu.clear();
        const std::uint64_t kind = next(r) % 10;
        if (kind < 4) {
            add_noise(old, r, kBlock);
            if (next(r) % 20 == 0)
                add_noise(neu, r, kBlock);
            else
                neu = old;
        } else if (kind < 7) {
            bytes tile;
            add_noise(tile, r, 512);
            for (std::size_t t = 0; t < kBlock / tile.size(); ++t)
                old.insert(old.end(), tile.begin(), tile.end());
            neu = old;
            if (next(r) % 4 == 0)
                for (std::size_t k = 0; k < 300; ++k)
                    neu[next(r) % kBlock] ^= 0x20;
        } else {
            const std::uint64_t seed = next(r);
            random_source a{seed};
            random_source c{seed};
            add_text(old, a, kBlock, false);
            add_text(neu, c, kBlock + kBlock / 10, true);
        }
        old_out.put(old);
        new_out.put(neu);
    }
    old_out.close();
    new_out.close();
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

long peak_rss_mib()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

double cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv)
{
    std::size_t mib = 512;
    unsigned threads = engine::default_thread_count();
    unsigned step = 0;
    bool reference = false;
    fs::path cache = "/tmp/corvane_encode_bench";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--mib" && i + 1 < argc)
            mib = std::size_t(std::atol(argv[++i]));
        else if (arg == "--threads" && i + 1 < argc)
            threads = unsigned(std::max(1, std::atoi(argv[++i])));
        else if (arg == "--step" && i + 1 < argc)
            step = unsigned(std::atoi(argv[++i]));
        else if (arg == "--cache" && i + 1 < argc)
            cache = argv[++i];
        else if (arg == "--reference")
            reference = true;
        else {
            std::fprintf(stderr, "usage: bsdiff_encode_bench [--mib N] [--threads N] [--step N] [--cache DIR] "
                                 "[--reference]\n");
            return 2;
        }
    }

    try {
        fs::create_directories(cache);
        const fs::path old_file = cache / ("old_" + std::to_string(mib) + "mib");
        const fs::path new_file = cache / ("new_" + std::to_string(mib) + "mib");
        if (!fs::exists(old_file) || !fs::exists(new_file)) {
            const auto made_at = std::chrono::steady_clock::now();
            const fs::path old_part = old_file.string() + ".part";
            const fs::path new_part = new_file.string() + ".part";
            make_pair(mib, old_part, new_part);
            fs::rename(new_part, new_file);
            fs::rename(old_part, old_file);
            std::printf("pair written to %s in %.1f s\n", cache.c_str(), seconds_since(made_at));
        }
        const tools::mapped_input old_map = tools::map_input(old_file, "old file");
        const tools::mapped_input new_map = tools::map_input(new_file, "new file");
        const engine::byte_view old = old_map.bytes();
        const engine::byte_view neu = new_map.bytes();
        std::printf("pair: old %zu bytes, new %zu bytes; step %u\n", old.size(), neu.size(),
                    step != 0 ? step : tools::index_step(old.size()));

        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = cpu_seconds();
        const bytes delta = tools::make_delta(old, neu, threads, tools::kDeltaPiece, step);
        const double encode = seconds_since(start);
        const double encode_cpu = cpu_seconds() - cpu_start;
        std::printf("corvane encoder (%u threads): %.1f s (%.0f s of CPU), peak resident %ld MiB (both inputs "
                    "mapped), delta %zu bytes\n",
                    threads, encode, encode_cpu, peak_rss_mib(), delta.size());
        // The same bytes for any number of threads: the digest shows it from run to run.
        std::printf("delta MD5 %s\n", engine::md5_hex(delta).c_str());

        // The check that patch making runs before it names a patch.
        const auto checked_at = std::chrono::steady_clock::now();
        const double check_cpu_start = cpu_seconds();
        const bool exact = !tools::rebuild_difference(old, delta, neu, threads);
        const double check = seconds_since(checked_at);
        const double check_cpu = cpu_seconds() - check_cpu_start;
        std::printf("check (streamed apply, compared with the new bytes): "
                    "%.1f s (%.0f s of CPU), %.1f %% of the encoding, %s; peak resident %ld MiB\n",
                    check, check_cpu, 100 * check / encode, exact ? "exact" : "WRONG BYTES", peak_rss_mib());

        if (reference) {
            const fs::path out = cache / "reference.delta";
            const bench::run_result r =
                bench::run_measured({"/usr/bin/bsdiff", old_file.string(), new_file.string(), out.string()});
            if (r.exit_code == 0)
                std::printf("Debian bsdiff: %.1f s, peak resident %ju MiB, delta %ju bytes\n", r.wall_s,
                            std::uintmax_t(r.peak_kib / 1024), std::uintmax_t(fs::file_size(out)));
            else
                std::printf("Debian bsdiff failed (exit status %d)\n", r.exit_code);
            fs::remove(out);
        }
        return exact ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bsdiff_encode_bench: %s\n", e.what());
        return 1;
    }
}
