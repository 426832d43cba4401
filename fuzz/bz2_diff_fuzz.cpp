// The bzip2 reader decoding blocks (the program's own decoder, libbz2 for what it refuses) on a
// pool of threads or on the caller's thread alone, against libbz2's own sequential decoder
// without a pool: on every input, the same bytes or the same failure.
//
// Input: byte 0 picks the shape (threads, budget, read size, raw or built stream), byte 1 a
// false magic's place; then either the stream itself (raw) or, to reach streams of many blocks
// that mutation alone would seldom build, a seed byte for one of a few prepared many-block streams
// followed by damage to do to it: bit flips, a cut, bytes appended. The prepared streams are of
// small blocks, so that every input costs well under a millisecond. An input kept because it
// once found a bug holds its stream raw, so that it stays the same when the prepared ones change.
#include <bzlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/files/fault_point.hpp"
#include "engine/streams/bz2_pool.hpp"
#include "engine/streams/bz2_reader.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

using buffer = std::vector<std::uint8_t>;

struct outcome {
    buffer bytes;
    std::string error;
};

// The bit that the pooled reader takes for one more magic, through the fault number it asks for.
std::uint64_t g_false_mark = 0;

std::uint64_t false_mark_hook(const char* name)
{
    return std::string(name) == "bz2-false-mark" ? g_false_mark : 0;
}

constexpr std::uint64_t kLargestStep = 1 << 20;

// One pool for each thread count and budget, started on first use and kept for the whole run: a
// reader leaves its pool as it found it, and starting threads for every input would cost more
// than decoding it.
engine::bz2_pool& pool_of(unsigned threads, std::uint64_t budget)
{
    static std::map<std::pair<unsigned, std::uint64_t>, std::unique_ptr<engine::bz2_pool>> pools;
    std::unique_ptr<engine::bz2_pool>& pool = pools[{threads, budget}];
    if (!pool) {
        pool = std::make_unique<engine::bz2_pool>();
        engine::start_bz2_pool(*pool, threads, budget);
    }
    return *pool;
}

// Reads the whole stream into `o`, whose buffer is kept from input to input: a bomb's megabytes
// would otherwise be fresh pages every time.
void read_all(outcome& o, const buffer& stream, unsigned threads, std::uint64_t budget, std::uint64_t step,
              std::uint64_t false_mark)
{
    g_false_mark = false_mark;
    engine::set_fault_number_hook(false_mark != 0 ? false_mark_hook : nullptr);
    struct unhook {
        ~unhook() { engine::set_fault_number_hook(nullptr); }
    } unhooked;
    o.bytes.clear();
    o.error.clear();
    engine::bz2_reader reader;
    try {
        engine::open_bz2_reader(reader, stream, "stream", threads == 0 ? nullptr : &pool_of(threads, budget));
        static buffer chunk(kLargestStep);
        for (;;) {
            const std::uint64_t got = engine::read_bz2(reader, chunk.data(), step);
            o.bytes.insert(o.bytes.end(), chunk.begin(), chunk.begin() + std::ptrdiff_t(got));
            if (got < step)
                break;
            if (o.bytes.size() > (std::uint64_t(64) << 20))  // a bomb: the first bytes tell enough
                return;
        }
        engine::check_bz2_tail(reader);
    } catch (const std::runtime_error& e) {
        o.error = e.what();
    }
}

// Bits written most significant first, as bzip2 lays them out.
struct bit_writer {
    buffer out;
    unsigned used = 0;  // bits of the last byte taken
    void put(std::uint64_t value, unsigned bits)
    {
        while (bits-- > 0) {
            if (used == 0)
                out.push_back(0);
            if ((value >> bits) & 1)
                out.back() = std::uint8_t(out.back() | (0x80 >> used));
            used = (used + 1) % 8;
        }
    }
};

bool bit_at(const buffer& b, std::uint64_t at)
{
    return (b[at / 8] >> (7 - at % 8)) & 1;
}

std::uint64_t bits_at(const buffer& b, std::uint64_t at, unsigned count)
{
    std::uint64_t v = 0;
    for (unsigned i = 0; i < count; ++i)
        v = v << 1 | std::uint64_t(bit_at(b, at + i));
    return v;
}

constexpr std::uint64_t kEndMagic = 0x177245385090ull;

// Compressed alone, `plain` makes a one-block stream; its block's bits run from bit 32 (after
// "BZh1") to the end-of-stream magic, which sits 80 to 87 bits before the end.
void append_block(bit_writer& to, std::uint32_t& combined, const buffer& plain)
{
    buffer one(plain.size() + plain.size() / 100 + 600);
    unsigned int size = static_cast<unsigned int>(one.size());
    if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(one.data()), &size,
                                 reinterpret_cast<char*>(const_cast<std::uint8_t*>(plain.data())),
                                 static_cast<unsigned int>(plain.size()), 1, 0, 0) != BZ_OK)
        std::abort();
    one.resize(size);
    const std::uint64_t total = std::uint64_t(one.size()) * 8;
    std::uint64_t end = 0;
    for (std::uint64_t at = total - 80; at + 87 >= total && at > 32; --at)
        if (bits_at(one, at, 48) == kEndMagic) {
            end = at;
            break;
        }
    if (end == 0)
        std::abort();
    const std::uint32_t block_crc = std::uint32_t(bits_at(one, 32 + 48, 32));
    combined = (combined << 1 | combined >> 31) ^ block_crc;
    for (std::uint64_t at = 32; at < end; ++at)
        to.put(bit_at(one, at), 1);
}

// A stream of 3 to 6 blocks from a plain text that `seed` picks: each block compressed on its
// own, then laid end to end in one stream with the combined CRC, as a stream of many full blocks
// would be.
const buffer& prepared_stream(std::uint8_t seed)
{
    static std::map<std::uint8_t, buffer> made;
    buffer& s = made[seed % 8];
    if (!s.empty())
        return s;
    std::uint32_t x = 0x9e3779b9u * (seed % 8 + 1);
    bit_writer w;
    w.put('B', 8);
    w.put('Z', 8);
    w.put('h', 8);
    w.put('1', 8);
    std::uint32_t combined = 0;
    const unsigned blocks = 3 + seed % 4;
    for (unsigned b = 0; b < blocks; ++b) {
        // Blocks of a few hundred bytes, which cost little; in two of the eight streams the last
        // is larger, so that its inverse sort is cut into several walks side by side.
        const std::size_t wanted = b + 1 == blocks && seed % 8 >= 6 ? 12000 : 400 + b * 200;
        buffer plain;
        while (plain.size() < wanted) {
            x = x * 1664525u + 1013904223u;
            const unsigned kind = (x >> 28) % 4;
            if (kind == 0)
                for (int i = 0; i < 200; ++i, x = x * 1664525u + 1013904223u)
                    plain.push_back(std::uint8_t(x >> 24));
            else if (kind == 1)
                plain.insert(plain.end(), 30 + (x >> 20) % 300, std::uint8_t(x >> 8));
            else
                for (const char c : std::string("le chevalier entre dans une tempete " + std::to_string(x) + "\n"))
                    plain.push_back(std::uint8_t(c));
        }
        append_block(w, combined, plain);
    }
    w.put(kEndMagic, 48);
    w.put(combined, 32);
    s = w.out;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    const std::uint8_t shape = data[0];
    static constexpr std::array<unsigned, 4> kThreads = {1, 2, 4, 8};  // 1: blocks on the caller's thread
    const unsigned threads = kThreads[shape & 3];
    const std::uint64_t budget = (shape & 4) ? 1 : std::uint64_t(64) << 20;
    static constexpr std::array<std::uint64_t, 4> kSteps = {kLargestStep, 65536, 4093, 24};
    const std::uint64_t step = kSteps[(shape >> 3) & 3];
    const bool built = (shape & 0x20) != 0;

    buffer stream;
    if (!built) {
        stream.assign(data + 2, data + size);
    } else {
        stream = prepared_stream(data[2]);
        // Damage: 8-byte records of (bit to flip, or a cut when its top bit is set; bytes to add).
        fuzz_support::damage_stream(stream, data + 3, size - 3);
    }
    // A false magic somewhere in the first blocks, or none.
    const std::uint64_t false_mark = data[1] == 0 ? 0 : 32 + std::uint64_t(data[1]) * 9973 % (stream.size() * 8 + 1);

    static outcome alone;
    static outcome pooled;
    read_all(alone, stream, 0, budget, step, 0);  // libbz2's sequential decoder, no pool
    read_all(pooled, stream, threads, budget, step, false_mark);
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
