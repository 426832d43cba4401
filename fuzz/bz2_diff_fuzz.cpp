// The bzip2 reader on a pool of threads against the same reader on the caller's thread alone
// (libbz2's own sequential decoder): on every input, the same bytes or the same failure.
//
// Input: byte 0 picks the shape (threads, budget, read size, raw or built stream), byte 1 a
// false magic's place; then either the stream itself (raw) or, to reach streams of many blocks
// that mutation alone would seldom build, a seed byte for one of a few prepared many-block streams
// followed by damage to do to it: bit flips, a cut, bytes appended.
#include <bzlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/streams/bz2_pool.hpp"
#include "engine/streams/bz2_reader.hpp"

namespace {

using buffer = std::vector<std::uint8_t>;

struct outcome {
    buffer bytes;
    std::string error;
};

outcome read_all(const buffer& stream, unsigned threads, std::uint64_t budget, std::uint64_t step,
                 std::uint64_t false_mark)
{
    engine::bz2_pool pool;
    engine::start_bz2_pool(pool, threads, budget);
    outcome o;
    engine::bz2_reader reader;
    try {
        reader.false_mark = false_mark;
        engine::open_bz2_reader(reader, stream, "stream", &pool);
        buffer piece(step);
        for (;;) {
            const std::uint64_t got = engine::read_bz2(reader, piece.data(), step);
            o.bytes.insert(o.bytes.end(), piece.begin(), piece.begin() + std::ptrdiff_t(got));
            if (got < step)
                break;
            if (o.bytes.size() > (std::uint64_t(64) << 20))  // a bomb: the first bytes tell enough
                return o;
        }
        engine::check_bz2_tail(reader);
    } catch (const std::runtime_error& e) {
        o.error = e.what();
    }
    return o;
}

// A stream of 3 to 5 blocks of 100k, from a plain text that `seed` picks.
const buffer& prepared_stream(std::uint8_t seed)
{
    static std::map<std::uint8_t, buffer> made;
    buffer& s = made[seed % 8];
    if (!s.empty())
        return s;
    buffer plain;
    std::uint32_t x = 0x9e3779b9u * (seed % 8 + 1);
    while (plain.size() < 330000) {
        x = x * 1664525u + 1013904223u;
        const unsigned kind = (x >> 28) % 4;
        if (kind == 0)
            for (int i = 0; i < 2000; ++i, x = x * 1664525u + 1013904223u)
                plain.push_back(std::uint8_t(x >> 24));
        else if (kind == 1)
            plain.insert(plain.end(), 300 + (x >> 20) % 3000, std::uint8_t(x >> 8));
        else
            for (const char c : std::string("le chevalier entre dans une tempete " + std::to_string(x) + "\n"))
                plain.push_back(std::uint8_t(c));
    }
    s.resize(plain.size() + plain.size() / 100 + 600);
    unsigned int size = static_cast<unsigned int>(s.size());
    if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(s.data()), &size, reinterpret_cast<char*>(plain.data()),
                                 static_cast<unsigned int>(plain.size()), 1, 0, 0) != BZ_OK)
        std::abort();
    s.resize(size);
    return s;
}

std::uint32_t u32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    const std::uint8_t shape = data[0];
    const unsigned threads = 2 + (shape & 3) * 2;                        // 2, 4, 6, 8
    const std::uint64_t budget = (shape & 4) ? 1 : std::uint64_t(64) << 20;
    static constexpr std::array<std::uint64_t, 4> kSteps = {1 << 20, 65536, 4093, 24};
    const std::uint64_t step = kSteps[(shape >> 3) & 3];
    const bool built = (shape & 0x20) != 0;

    buffer stream;
    if (!built) {
        stream.assign(data + 2, data + size);
    } else {
        stream = prepared_stream(data[2]);
        // Damage: 8-byte records of (bit to flip, or a cut when its top bit is set; bytes to add).
        for (std::size_t at = 3; at + 8 <= size && !stream.empty(); at += 8) {
            const std::uint32_t where = u32(data + at);
            const std::uint32_t extra = u32(data + at + 4);
            if (where & 0x80000000u)
                stream.resize((where & 0x7fffffffu) % (stream.size() + 1));
            else if (!stream.empty())
                stream[(where / 8) % stream.size()] ^= std::uint8_t(0x80 >> (where % 8));
            for (unsigned k = 0; k < (extra & 0x3ff) && (extra & 0x80000000u); ++k)
                stream.push_back(std::uint8_t(extra >> (8 + k % 16)));
        }
    }
    // A false magic somewhere in the first blocks, or none.
    const std::uint64_t false_mark = data[1] == 0 ? 0 : 32 + std::uint64_t(data[1]) * 9973 % (stream.size() * 8 + 1);

    const outcome alone = read_all(stream, 1, budget, step, 0);
    const outcome pooled = read_all(stream, threads, budget, step, false_mark);
    if (alone.error != pooled.error)
        std::abort();
    // libbz2 alone may report damage at the start of the next block in the same call that hands
    // over the last bytes of a good block; the pool hands those bytes over and reports the same
    // damage at the next read. Anything else must be the same bytes.
    const bool same_bytes = alone.bytes == pooled.bytes;
    const bool one_read_later = !alone.error.empty() && alone.bytes.size() < pooled.bytes.size() &&
                                pooled.bytes.size() - alone.bytes.size() <= step &&
                                std::equal(alone.bytes.begin(), alone.bytes.end(), pooled.bytes.begin());
    if (!same_bytes && !one_read_later)
        std::abort();
    return 0;
}
