// The program's own bzip2 block decoder beside libbz2 on whole streams, one thread: CPU seconds
// per stream, libbz2's sequential decoder first, then ours with 1, 2, 4 ... side-by-side walks per
// block, each checked to give libbz2's bytes (their CRC and length).
//
//   bz2_decode_bench stream.bz2 [stream.bz2 ...]
//   bz2_decode_bench --lanes K stream.bz2 ...   ours alone with K walks per block, the least CPU
//                                               time of 5 runs, each block checked by its CRC
//                                               (for profiles and quick comparisons)
//   bz2_decode_bench --ours stream.bz2    decodes to stdout through the bzip2 reader on one thread,
//                                         as the apply does (bench/patch_bench times it beside
//                                         bzip2 -dc and lbzip2 -d -n1)
//
// Pin it to one core (taskset -c 0) for figures.

#include <bzlib.h>
#include <time.h>

#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/files/bytes.hpp"
#include "engine/streams/bz2_blocks.hpp"
#include "engine/streams/bz2_decode.hpp"
#include "engine/streams/bz2_pool.hpp"
#include "engine/streams/bz2_reader.hpp"

namespace {

double cpu_now()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

struct decoded {
    std::uint64_t size = 0;
    std::uint32_t crc = 0xffffffffu;
    bool ok = true;
    double s = 0;
};

decoded with_libbz2(const engine::bytes& stream)
{
    decoded r;
    std::vector<std::uint8_t> out(1 << 20);
    double crc_s = 0;
    const double t0 = cpu_now();
    bz_stream s{};
    BZ2_bzDecompressInit(&s, 0, 0);
    s.next_in = const_cast<char*>(reinterpret_cast<const char*>(stream.data()));
    s.avail_in = static_cast<unsigned int>(stream.size());
    for (;;) {
        s.next_out = reinterpret_cast<char*>(out.data());
        s.avail_out = static_cast<unsigned int>(out.size());
        const int ret = BZ2_bzDecompress(&s);
        const std::uint64_t got = out.size() - s.avail_out;
        const double c0 = cpu_now();
        r.crc = engine::bz2_crc_update(r.crc, out.data(), got);  // for the check of ours
        crc_s += cpu_now() - c0;
        r.size += got;
        if (ret == BZ_STREAM_END)
            break;
        if (ret != BZ_OK || (got == 0 && s.avail_in == 0)) {
            r.ok = false;
            break;
        }
    }
    BZ2_bzDecompressEnd(&s);
    r.s = cpu_now() - t0 - crc_s;
    return r;
}

// The blocks between the stream's magics, decoded one after the other on this thread.
decoded with_ours(const engine::bytes& stream, unsigned lanes, double& crc_s)
{
    decoded r;
    std::vector<std::uint8_t> out(1 << 20);
    engine::bz2_block_decoder d;
    const char level = char(stream[3]);
    const double t0 = cpu_now();
    crc_s = 0;
    std::optional<engine::bz2_mark> m = engine::find_bz2_mark(stream, 32, 33);
    while (m && !m->end) {
        const std::uint64_t begin = m->bit;
        m = engine::find_bz2_mark(stream, begin + 48, UINT64_MAX);
        if (!m || !engine::bz2_decode_start(d, stream, begin, m->bit, level, lanes)) {
            r.ok = false;
            break;
        }
        while (const std::uint64_t got = engine::bz2_decode_output(d, out.data(), out.size())) {
            const double c0 = cpu_now();
            r.crc = engine::bz2_crc_update(r.crc, out.data(), got);  // for the check against libbz2
            crc_s += cpu_now() - c0;
            r.size += got;
        }
        r.ok = r.ok && engine::bz2_decode_finish(d);
    }
    r.s = cpu_now() - t0 - crc_s;
    return r;
}

}  // namespace

int time_ours_alone(unsigned lanes, int count, char** files)
{
    double total = 0;
    bool all_right = true;
    for (int i = 0; i < count; ++i) {
        const engine::bytes stream = engine::read_file(files[i]);
        double least = 1e9;
        decoded ours;
        for (int run = 0; run < 5; ++run) {
            double crc_s = 0;
            ours = with_ours(stream, lanes, crc_s);
            least = std::min(least, ours.s);
        }
        all_right = all_right && ours.ok;
        total += least;
        std::printf("%-40s %9.1f MiB %7.3f s%s\n", files[i], double(ours.size) / (1 << 20), least,
                    ours.ok ? "" : " REFUSED");
    }
    std::printf("%-40s %13s %7.3f s\n", "all", "", total);
    return all_right ? 0 : 1;
}

// The whole stream through the reader, with a pool of one thread (blocks decoded on this thread).
int decode_to_stdout(const char* file)
{
    const engine::bytes stream = engine::read_file(file);
    engine::bz2_pool pool;
    engine::start_bz2_pool(pool, 1, std::uint64_t(256) << 20);
    engine::bz2_reader reader;
    std::vector<std::uint8_t> out(1 << 20);
    try {
        engine::open_bz2_reader(reader, stream, "stream", &pool);
        for (;;) {
            const std::uint64_t got = engine::read_bz2(reader, out.data(), out.size());
            if (got != 0 && std::fwrite(out.data(), 1, got, stdout) != got)
                return 1;
            if (got < out.size())
                break;
        }
        engine::check_bz2_tail(reader);
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "--ours")
        return decode_to_stdout(argv[2]);
    if (argc > 3 && std::string(argv[1]) == "--lanes")
        return time_ours_alone(unsigned(std::stoul(argv[2])), argc - 3, argv + 3);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bz2_decode_bench [--lanes K] stream.bz2 [stream.bz2 ...]\n");
        return 2;
    }
    const std::vector<unsigned> lanes = {1, 2, 4, 8, 12, 16, 24, 32};
    std::printf("%-24s %9s %9s", "stream", "MiB out", "libbz2 s");
    for (const unsigned k : lanes)
        std::printf(" %7s", ("k=" + std::to_string(k)).c_str());
    std::printf("   (ours: CPU s, and libbz2's time / ours)\n");
    double total_lib = 0;
    std::vector<double> total_ours(lanes.size());
    bool all_right = true;
    for (int i = 1; i < argc; ++i) {
        const engine::bytes stream = engine::read_file(argv[i]);
        const decoded lib = with_libbz2(stream);
        total_lib += lib.s;
        std::string name = argv[i];
        if (name.size() > 24)
            name = name.substr(name.size() - 24);
        std::printf("%-24s %9.1f %9.2f", name.c_str(), double(lib.size) / (1 << 20), lib.s);
        for (std::size_t k = 0; k < lanes.size(); ++k) {
            double crc_s = 0;
            const decoded ours = with_ours(stream, lanes[k], crc_s);
            const bool right = ours.ok && lib.ok && ours.size == lib.size && ours.crc == lib.crc;
            all_right = all_right && right;
            total_ours[k] += ours.s;
            std::printf(" %6.2f%s", ours.s, right ? " " : "!");
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    std::printf("%-24s %9s %9.2f", "all", "", total_lib);
    for (const double s : total_ours)
        std::printf(" %6.2f ", s);
    std::printf("\n%-24s %9s %9s", "libbz2 / ours", "", "");
    for (const double s : total_ours)
        std::printf(" %6.2fx", total_lib / s);
    std::printf("\n%s\n", all_right ? "same bytes as libbz2 everywhere" : "DIFFERENT BYTES (marked !)");
    return all_right ? 0 : 1;
}
