#include "engine/streams/bz2_blocks.hpp"

#include <bzlib.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "engine/streams/bz2_decode.hpp"

namespace engine {
namespace {

constexpr std::uint64_t kMagicMask = (std::uint64_t(1) << 48) - 1;

// A magic at bit 8i + s fills bytes i + 1 to i + 5 whole, whatever s is, so any four byte places
// in a row hold one of its pairs of bytes (k, k + 1), k = 1..4: looking at every fourth pair of
// bytes finds every magic. This is the set of those pairs (big-endian), for both magics at every
// shift; few pairs of random bytes are in it.
using pair_set = std::array<std::uint64_t, 65536 / 64>;

pair_set magic_pairs()
{
    pair_set t{};
    for (const std::uint64_t magic : {kBz2BlockMagic, kBz2EndMagic})
        for (unsigned s = 0; s < 8; ++s)
            for (unsigned k = 1; k <= 4; ++k) {
                const unsigned pair = unsigned((magic >> (32 - 8 * k + s)) & 0xffff);
                t[pair / 64] |= std::uint64_t(1) << (pair % 64);
            }
    return t;
}

const pair_set kMagicPairs = magic_pairs();

// Bits appended to a byte buffer, most significant first.
struct bit_writer {
    bytes& out;
    std::uint64_t bits;  // bits in `out` so far; the last byte's spare bits are 0
    void put(std::uint64_t value, unsigned count)
    {
        for (unsigned k = count; k-- > 0;) {
            if (bits % 8 == 0)
                out.push_back(0);
            if ((value >> k) & 1)
                out.back() = std::uint8_t(out.back() | (0x80 >> (bits % 8)));
            ++bits;
        }
    }
};

// Bits [begin, end) of `input` moved to a byte boundary and appended to `out`.
void append_bits(bytes& out, byte_view input, std::uint64_t begin, std::uint64_t end)
{
    // Only bits that the input holds are read.
    end = std::min<std::uint64_t>(end, std::uint64_t(input.size()) * 8);
    begin = std::min(begin, end);
    const std::uint64_t count = end - begin;
    const std::uint64_t first = begin / 8;
    const unsigned shift = unsigned(begin % 8);
    const std::uint64_t whole = count / 8;
    const std::uint64_t at = out.size();
    out.resize(at + whole + (count % 8 != 0 ? 1 : 0));
    std::uint8_t* o = out.data() + at;
    const std::uint8_t* in = input.data() + first;
    const std::uint64_t avail = input.size() - first;  // bytes readable from `in`
    if (shift == 0) {
        std::memcpy(o, in, whole);
    } else {
        for (std::uint64_t j = 0; j < whole; ++j) {
            const std::uint8_t next = j + 1 < avail ? in[j + 1] : 0;
            o[j] = std::uint8_t((in[j] << shift) | (next >> (8 - shift)));
        }
    }
    if (count % 8 != 0) {
        const unsigned rest = unsigned(count % 8);
        const std::uint64_t value = read_bz2_bits(input, begin + whole * 8, rest);
        o[whole] = std::uint8_t(value << (8 - rest));
    }
}

// Zero runs are found in pages of this size: small enough to catch the zeros between a diff's
// scattered edits, large enough that the runs of a chunk stay few.
constexpr std::uint64_t kZeroPage = 4096;

bool all_zero(const std::uint8_t* p, std::uint64_t n)
{
    std::uint64_t i = 0;
    for (; i + 64 <= n; i += 64) {
        std::uint64_t w[8];
        std::memcpy(w, p + i, sizeof w);
        if ((w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) != 0)
            return false;
    }
    for (; i < n; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

void add_zeros(bz2_block_result& r, std::uint64_t n)
{
    if (r.runs.empty() || !r.runs.back().data.empty()) {
        r.runs.emplace_back();
        r.memory += kBz2RunCost;
    }
    r.runs.back().zeros += n;
}

// The run whose data the next bytes become: the last one while it has zeros only.
bz2_run& data_run(bz2_block_result& r)
{
    if (r.runs.empty() || !r.runs.back().data.empty()) {
        r.runs.emplace_back();
        r.memory += kBz2RunCost;
    }
    return r.runs.back();
}

// Keeps the first `n` bytes of r.scratch as runs, leaving r.scratch free for the next chunk or
// empty when it became a run's data.
void keep_chunk(bz2_block_result& r, std::uint64_t n, std::uint64_t chunk)
{
    if (n == 0)
        return;
    const std::uint8_t* p = r.scratch.data();
    // Which pages are zeros: a chunk with few of them is kept whole in its buffer (copying out its
    // other pages would save little), unless it fills less than half of it (a block's last chunk).
    std::uint64_t zero_bytes = 0;
    std::vector<bool> zero((n + kZeroPage - 1) / kZeroPage);
    for (std::uint64_t i = 0; i < zero.size(); ++i) {
        const std::uint64_t at = i * kZeroPage;
        const std::uint64_t len = std::min(kZeroPage, n - at);
        zero[i] = all_zero(p + at, len);
        if (zero[i])
            zero_bytes += len;
    }
    if (zero_bytes == n) {
        add_zeros(r, n);
        return;
    }
    if (zero_bytes < chunk / 8 && n > chunk / 2) {
        bz2_run& run = data_run(r);
        run.data = std::move(r.scratch);
        run.data.resize(n);
        r.memory += run.data.capacity();
        r.scratch = bytes();
        return;
    }
    for (std::uint64_t i = 0; i < zero.size();) {
        std::uint64_t j = i;
        while (j < zero.size() && zero[j] == zero[i])
            ++j;
        const std::uint64_t at = i * kZeroPage;
        const std::uint64_t len = std::min(j * kZeroPage, n) - at;
        if (zero[i]) {
            add_zeros(r, len);
        } else {
            bz2_run& run = data_run(r);
            run.data.assign(p + at, p + at + len);
            r.memory += run.data.capacity();
        }
        i = j;
    }
}

// The large buffers that libbz2 takes for each stream (its state of 64 KiB, its 3.6 MiB table at
// level 9), kept by the thread that freed them for the next block or stream it decodes: fresh ones
// would be mapped, faulted in page by page and unmapped again each time. Every buffer carries its
// size in front of it, so a buffer freed on another thread than the one that took it is kept there
// or freed, and a thread only ever holds buffers that nothing uses. A pool's worker keeps them
// until it ends; the few that a thread keeps (two streams' worth) are small beside the pool's
// budget.
constexpr std::size_t kKeptAllocation = std::size_t(32) << 10;
constexpr std::size_t kKeptAllocations = 4;
constexpr std::size_t kSizeHeader = alignof(std::max_align_t);

// Fixed room, so that keeping one never allocates (nothing may throw through libbz2).
struct kept_allocations {
    std::array<void*, kKeptAllocations> free_buffers{};  // each from its size header
    ~kept_allocations()
    {
        for (void* b : free_buffers)
            std::free(b);
    }
};

kept_allocations& thread_allocations()
{
    thread_local kept_allocations kept;
    return kept;
}

std::size_t size_before(const void* buffer)
{
    std::size_t n = 0;
    std::memcpy(&n, buffer, sizeof n);
    return n;
}

void* bz2_alloc(void*, int items, int size)
{
    const std::size_t n = std::size_t(items) * std::size_t(size);
    if (n >= kKeptAllocation)
        for (void*& b : thread_allocations().free_buffers)
            if (b && size_before(b) == n) {
                void* const buffer = std::exchange(b, nullptr);
                return static_cast<char*>(buffer) + kSizeHeader;
            }
    void* const buffer = std::malloc(n + kSizeHeader);
    if (!buffer)
        return nullptr;
    std::memcpy(buffer, &n, sizeof n);
    return static_cast<char*>(buffer) + kSizeHeader;
}

void bz2_free(void*, void* memory)
{
    if (!memory)
        return;
    void* const buffer = static_cast<char*>(memory) - kSizeHeader;
    const std::size_t n = size_before(buffer);
    if (n >= kKeptAllocation) {
        // A free place, else one that holds a buffer of another size (a stream of another block
        // size came): the newest is the likeliest to be asked for again.
        auto& kept = thread_allocations().free_buffers;
        void** place = std::find(kept.begin(), kept.end(), nullptr);
        if (place == kept.end())
            place = std::find_if(kept.begin(), kept.end(), [&](void* b) { return size_before(b) != n; });
        if (place != kept.end()) {
            std::free(std::exchange(*place, buffer));
            return;
        }
    }
    std::free(buffer);
}

// The thread's own decoder, kept from block to block like libbz2's buffers above.
bz2_block_decoder& thread_decoder()
{
    thread_local bz2_block_decoder decoder;
    return decoder;
}

// The block decoded by the program's own decoder: true when it is decoded (or given up on a
// stop request), false when that decoder refused it (nothing kept: libbz2 decides) or could not
// have its memory. `read_whole` tells whether the segment's symbols ended exactly at its end and
// only the checks after them (the CRC, a run's count) refused it.
bool decode_own(bz2_block_result& result, byte_view input, std::uint64_t begin, std::uint64_t end, char level,
                std::uint64_t chunk, const std::function<bool(std::uint64_t, bytes&)>& next_chunk,
                bool& read_whole)
{
    read_whole = false;
    bz2_block_decoder& d = thread_decoder();
    try {
        if (!bz2_decode_start(d, input, begin, end, level))
            return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (;;) {
        if (!next_chunk(result.memory, result.scratch)) {
            result.cancelled = true;
            return true;
        }
        bytes& out = result.scratch;
        if (out.size() < chunk)
            out.resize(chunk);
        const std::uint64_t produced = bz2_decode_output(d, out.data(), chunk);
        keep_chunk(result, produced, chunk);
        result.size += produced;
        if (produced < chunk)
            break;
    }
    if (bz2_decode_finish(d)) {
        result.ok = true;
        return true;
    }
    bytes scratch = std::move(result.scratch);
    result = bz2_block_result();
    result.scratch = std::move(scratch);
    read_whole = true;
    return false;
}

}  // namespace

std::optional<bz2_mark> find_bz2_mark(byte_view input, std::uint64_t from, std::uint64_t to)
{
    const std::uint64_t total = std::uint64_t(input.size()) * 8;
    if (total < 48)
        return std::nullopt;
    to = std::min(to, total - 48 + 1);
    if (from >= to)
        return std::nullopt;
    const std::uint8_t* p = input.data();
    const std::uint64_t size = input.size();
    const std::uint64_t first = from / 8;   // the bytes a magic may start in
    const std::uint64_t last = (to - 1) / 8;
    // The pair at j belongs to a magic that starts in one of the four bytes before j; each start
    // byte has one such j among those looked at. A magic that lies whole inside the input has its
    // pair inside it too.
    const std::uint64_t stop = std::min(last + 4, size - 2);  // the last pair's place (size >= 6 here)
    const auto in_set = [&](std::uint64_t j) {
        const unsigned pair = unsigned(p[j]) << 8 | p[j + 1];
        return (kMagicPairs[pair / 64] >> (pair % 64)) & 1;
    };
    for (std::uint64_t j = first + 1; j <= stop; j += 4) {
        // Four pairs at a time, of which on most data none is in the set.
        if (j + 12 <= stop && (in_set(j) | in_set(j + 4) | in_set(j + 8) | in_set(j + 12)) == 0) {
            j += 12;
            continue;
        }
        if (in_set(j) == 0)
            continue;
        for (std::uint64_t i = std::max(first, j - std::min<std::uint64_t>(j, 4)); i < j && i <= last; ++i) {
            const std::uint64_t w = read_be64(input, i);
            for (unsigned s = 0; s < 8; ++s) {
                const std::uint64_t bit = i * 8 + s;
                if (bit < from || bit >= to)
                    continue;
                const std::uint64_t bits48 = (w >> (16 - s)) & kMagicMask;
                if (bits48 == kBz2BlockMagic)
                    return bz2_mark{bit, false};
                if (bits48 == kBz2EndMagic)
                    return bz2_mark{bit, true};
            }
        }
    }
    return std::nullopt;
}

std::uint32_t read_bz2_bits(byte_view input, std::uint64_t at, unsigned count)
{
    std::uint32_t v = 0;
    for (unsigned k = 0; k < count; ++k) {
        const std::uint64_t bit = at + k;
        const unsigned b = bit / 8 < input.size() ? (input[bit / 8] >> (7 - bit % 8)) & 1 : 0;
        v = (v << 1) | b;
    }
    return v;
}

std::uint64_t max_bz2_block_bits(char level)
{
    const std::uint64_t symbols = std::uint64_t(level - '0') * 100000 + 2;
    // magic, CRC, flags and origin; symbol map; 6 tables of 258 lengths with 40 steps each;
    // up to 32767 selectors of 7 bits; then every symbol at the longest code, 20 bits.
    return 105 + 272 + 18 + 6 * (5 + 258 * 81) + 32767 * 7 + symbols * 20;
}

std::uint64_t max_bz2_block_output(char level)
{
    const std::uint64_t symbols = std::uint64_t(level - '0') * 100000;
    return (symbols / 5 + 1) * 259;
}

namespace {

// Bits [begin, end) of `input` as the one standalone stream that libbz2 decodes, in place of what
// `packed` held (its room is kept).
void bz2_block_stream(bytes& packed, byte_view input, std::uint64_t begin, std::uint64_t end, char level)
{
    packed.clear();
    packed.reserve(4 + (end - begin) / 8 + 12);
    packed.push_back('B');
    packed.push_back('Z');
    packed.push_back('h');
    packed.push_back(std::uint8_t(level));
    append_bits(packed, input, begin, end);
    bit_writer tail{packed, 32 + (end - begin)};
    tail.put(kBz2EndMagic, 48);
    tail.put(read_bz2_bits(input, begin + 48, 32), 32);  // the block's CRC, as the stream's
}

// Whether libbz2, decoding the stream that bz2_block_stream made of a segment of `bits` bits, has
// read none of the bits put after them: whatever went wrong then lies within the segment's own
// bits, and it goes the same way in any longer segment from the same start.
bool bz2_read_within(const bz_stream& s, std::uint64_t bits)
{
    // libbz2 takes its input a byte at a time, as its bits are needed; the block's bits start
    // after the 4 bytes of the stream header.
    return s.total_in_hi32 == 0 && std::uint64_t(s.total_in_lo32) * 8 <= 32 + bits;
}

}  // namespace

bz2_block_result decode_bz2_block(byte_view input, std::uint64_t begin, std::uint64_t end, char level,
                                  std::uint64_t chunk,
                                  const std::function<bool(std::uint64_t, bytes&)>& next_chunk,
                                  const std::string& name, bool own_decoder)
{
    bz2_block_result result;
    // A segment running past the stream's end cannot be a whole block: it fails as a cut one does.
    if (end <= begin + 80 || end - begin > max_bz2_block_bits(level) || end > std::uint64_t(input.size()) * 8) {
        result.damaged = end > begin + 80 && end - begin > max_bz2_block_bits(level);  // longer ones are too long too
        return result;
    }
    // When the program's own decoder read the segment's symbols to its very end, a longer segment
    // would end its block inside it, which no decoder takes (libbz2 reads the same symbols).
    bool read_whole = false;
    if (own_decoder && decode_own(result, input, begin, end, level, chunk, next_chunk, read_whole))
        return result;

    bytes packed;
    bz2_block_stream(packed, input, begin, end, level);
    bz_stream s{};
    int ret = start_bz2_decompress(s);
    if (ret != BZ_OK)
        fail("cannot start decoding the " + name + " (bzip2 " + bz2_error_text(ret) + ")");
    const std::unique_ptr<bz_stream, int (*)(bz_stream*)> guard(&s, BZ2_bzDecompressEnd);
    s.next_in = reinterpret_cast<char*>(packed.data());
    s.avail_in = static_cast<unsigned int>(packed.size());

    const std::uint64_t limit = max_bz2_block_output(level);
    const auto refuse = [&] { result.damaged = read_whole || bz2_read_within(s, end - begin); };
    for (;;) {
        if (!next_chunk(result.memory, result.scratch)) {
            result.cancelled = true;
            return result;
        }
        bytes& out = result.scratch;
        if (out.size() < chunk)
            out.resize(chunk);
        s.next_out = reinterpret_cast<char*>(out.data());
        s.avail_out = static_cast<unsigned int>(chunk);
        const unsigned int in_before = s.avail_in;
        ret = BZ2_bzDecompress(&s);
        const std::uint64_t produced = chunk - s.avail_out;
        keep_chunk(result, produced, chunk);
        result.size += produced;
        if (ret == BZ_STREAM_END) {
            // Every bit up to the end marker was the block's: nothing left over.
            result.ok = s.avail_in == 0;
            if (!result.ok)
                refuse();
            return result;
        }
        if (ret != BZ_OK || result.size > limit) {
            refuse();
            return result;
        }
        // No progress: the bits ran out inside the block.
        if (produced == 0 && s.avail_in == in_before)
            return result;
    }
}

int start_bz2_decompress(bz_stream& s)
{
    s = bz_stream{};
    s.bzalloc = bz2_alloc;
    s.bzfree = bz2_free;
    return BZ2_bzDecompressInit(&s, 0, 0);
}

std::string bz2_error_text(int ret)
{
    switch (ret) {
    case BZ_DATA_ERROR:
        return "data error";
    case BZ_DATA_ERROR_MAGIC:
        return "not a bzip2 stream";
    case BZ_MEM_ERROR:
        return "out of memory";
    case BZ_PARAM_ERROR:
        return "parameter error";
    case BZ_SEQUENCE_ERROR:
        return "sequence error";
    default:
        return "error " + std::to_string(ret);
    }
}

}  // namespace engine
