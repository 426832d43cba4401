// Time and peak memory of the bsdiff 4 encoder on a RomFS-like pair (default 256 MiB), beside
// Debian's bsdiff on the same files when asked.
//
//   bsdiff_encode_bench [--mib N] [--threads N] [--reference]
//
// The pair: 64 KiB blocks of noise (sound, compressed data), repeating tiles (textures) and text;
// the "translation" rewrites the text blocks at other lengths, redraws a few tiles and replaces a
// few noise blocks, so that most of the new RomFS is old bytes at shifted places.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/files/thread_count.hpp"
#include "engine/streams/bsdiff.hpp"
#include "tools/corvane_patch/bsdiff_encode.hpp"

namespace {

using engine::bytes;

struct random_source {
    std::uint64_t state;
};

std::uint64_t next(random_source& r)
{
    std::uint64_t z = (r.state += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
}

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

void make_pair(std::size_t mib, bytes& old, bytes& neu)
{
    constexpr std::size_t kBlock = 64 << 10;
    random_source r{0x62656e6368};
    old.reserve((mib << 20) + (mib << 20) / 8);
    neu.reserve((mib << 20) + (mib << 20) / 8);
    for (std::size_t b = 0; b < (mib << 20) / kBlock; ++b) {
        const std::uint64_t kind = next(r) % 10;
        const std::size_t old_at = old.size();
        if (kind < 4) {
            add_noise(old, r, kBlock);
            if (next(r) % 20 == 0)
                add_noise(neu, r, kBlock);
            else
                neu.insert(neu.end(), old.begin() + std::ptrdiff_t(old_at), old.end());
        } else if (kind < 7) {
            bytes tile;
            add_noise(tile, r, 512);
            for (std::size_t t = 0; t < kBlock / tile.size(); ++t)
                old.insert(old.end(), tile.begin(), tile.end());
            const std::size_t neu_at = neu.size();
            neu.insert(neu.end(), old.begin() + std::ptrdiff_t(old_at), old.end());
            if (next(r) % 4 == 0)
                for (std::size_t k = 0; k < 300; ++k)
                    neu[neu_at + (next(r) % kBlock)] ^= 0x20;
        } else {
            const std::uint64_t seed = next(r);
            random_source a{seed};
            random_source c{seed};
            add_text(old, a, kBlock, false);
            add_text(neu, c, kBlock + kBlock / 10, true);
        }
    }
}

long peak_rss_mib()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void write_file(const std::filesystem::path& file, const bytes& data)
{
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

}  // namespace

int main(int argc, char** argv)
{
    std::size_t mib = 256;
    unsigned threads = engine::default_thread_count();
    bool reference = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--mib" && i + 1 < argc)
            mib = std::size_t(std::atol(argv[++i]));
        else if (arg == "--threads" && i + 1 < argc)
            threads = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--reference")
            reference = true;
        else {
            std::fprintf(stderr, "usage: bsdiff_encode_bench [--mib N] [--threads N] [--reference]\n");
            return 2;
        }
    }

    bytes old;
    bytes neu;
    make_pair(mib, old, neu);
    std::printf("pair: old %zu bytes, new %zu bytes; peak resident before encoding %ld MiB\n", old.size(), neu.size(),
                peak_rss_mib());

    const auto start = std::chrono::steady_clock::now();
    const bytes delta = tools::make_delta(old, neu, threads);
    const double encode = seconds_since(start);
    std::printf("corvane encoder (%u threads): %.1f s, peak resident %ld MiB (with both inputs), delta %zu bytes\n",
                threads, encode, peak_rss_mib(), delta.size());

    const auto applied_at = std::chrono::steady_clock::now();
    const bytes back = engine::apply_delta(old, delta, threads);
    std::printf("engine apply_delta: %.1f s, %s\n", seconds_since(applied_at), back == neu ? "exact" : "WRONG BYTES");

    if (reference) {
        const std::filesystem::path dir = std::filesystem::temp_directory_path() / "bsdiff_encode_bench";
        std::filesystem::create_directories(dir);
        write_file(dir / "old", old);
        write_file(dir / "new", neu);
        const std::string command = "/usr/bin/time -f 'Debian bsdiff: %e s, peak resident %M KiB' /usr/bin/bsdiff " +
                                    (dir / "old").string() + " " + (dir / "new").string() + " " +
                                    (dir / "delta").string();
        if (std::system(command.c_str()) == 0)
            std::printf("Debian bsdiff delta: %ju bytes\n", std::uintmax_t(std::filesystem::file_size(dir / "delta")));
        std::filesystem::remove_all(dir);
    }
    return back == neu ? 0 : 1;
}
