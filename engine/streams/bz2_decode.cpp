#include "engine/streams/bz2_decode.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace engine {
namespace {

constexpr unsigned kMaxGroups = 6;
constexpr unsigned kMaxAlpha = 258;
constexpr unsigned kMaxSelectors = 18002;
constexpr unsigned kGroupSize = 50;
constexpr unsigned kMaxCode = 20;
constexpr unsigned kFastBits = 10;         // codes this long or shorter decode by one lookup
constexpr std::uint32_t kMaxRun = 1u << 21; // libbz2 refuses run lengths spelled with more bits

constexpr std::uint32_t kRunSlack = 16;       // room past a block's end for runs filled 16 at a time
constexpr std::uint32_t kMark = 0x80000000u;  // on the link of a row where a walk starts
constexpr std::uint64_t kPage = 4096;          // the walks take output room in pages
constexpr unsigned kMaxLanes = 32;
constexpr std::uint32_t kMaxStarts = 256;      // shorter walks a block's walk is cut into at most
constexpr std::uint32_t kRowsPerStart = 2048;  // and at least this many rows each, on average
// Stretches of output: one per page filled and one per walk ended.
constexpr std::uint32_t kMaxStretches = (900000 + kPage - 1) / kPage + kMaxLanes + kMaxStarts;

// CRC-32 MSB first, eight bytes a step: kCrc[k][b] is byte b followed by k zero bytes.
using crc_tables = std::array<std::array<std::uint32_t, 256>, 8>;

crc_tables make_crc_tables()
{
    crc_tables t{};
    for (std::uint32_t b = 0; b < 256; ++b) {
        std::uint32_t c = b << 24;
        for (int k = 0; k < 8; ++k)
            c = (c & 0x80000000u) ? (c << 1) ^ 0x04c11db7u : c << 1;
        t[0][b] = c;
    }
    for (int k = 1; k < 8; ++k)
        for (std::uint32_t b = 0; b < 256; ++b)
            t[k][b] = (t[k - 1][b] << 8) ^ t[0][t[k - 1][b] >> 24];
    return t;
}

const crc_tables kCrc = make_crc_tables();

#if defined(__x86_64__)
// The same CRC by carry-less multiplication, 64 bytes a step, where the CPU has it. The message
// is a polynomial over GF(2), its first bit the highest term; its CRC is M(x) * x^32 mod P(x).
// Four 128-bit accumulators take every fourth 16 bytes; each step replaces an accumulator A by
// A * x^512 mod P (congruent, no longer than 96 bits) plus its next 16 bytes, by multiplying
// A's two 64-bit halves by x^576 mod P and x^512 mod P. The four are then folded into one the
// same way, 128 bits apart, and that one is read as 16 bytes of message by the tables.

// x^k mod P, the 33-bit polynomial 0x104c11db7.
std::uint64_t x_power_mod(unsigned k)
{
    std::uint64_t r = 1;
    for (unsigned i = 0; i < k; ++i) {
        r <<= 1;
        if ((r >> 32) != 0)
            r ^= 0x104c11db7u;
    }
    return r;
}

bool cpu_has_clmul()
{
    __builtin_cpu_init();  // this may run before the compiler's own start-up code
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
}

const bool kHasClmul = cpu_has_clmul();
const std::uint64_t kFold512High = x_power_mod(512 + 64);
const std::uint64_t kFold512Low = x_power_mod(512);
const std::uint64_t kFold128High = x_power_mod(128 + 64);
const std::uint64_t kFold128Low = x_power_mod(128);

__attribute__((target("pclmul,ssse3"))) inline __m128i load_message(const std::uint8_t* p)
{
    // The first byte into the highest bits.
    const __m128i reverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), reverse);
}

__attribute__((target("pclmul,ssse3"))) inline __m128i fold(__m128i a, __m128i k, __m128i next)
{
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x11), _mm_clmulepi64_si128(a, k, 0x00)),
                         next);
}

// n >= 64.
__attribute__((target("pclmul,ssse3"))) std::uint32_t crc_update_clmul(std::uint32_t crc, const std::uint8_t* p,
                                                                       std::uint64_t n)
{
    const __m128i k512 = _mm_set_epi64x(std::int64_t(kFold512High), std::int64_t(kFold512Low));
    const __m128i k128 = _mm_set_epi64x(std::int64_t(kFold128High), std::int64_t(kFold128Low));
    // The CRC so far stands for the message's first 32 bits being that much different.
    __m128i a0 = _mm_xor_si128(load_message(p), _mm_set_epi32(std::int32_t(crc), 0, 0, 0));
    __m128i a1 = load_message(p + 16);
    __m128i a2 = load_message(p + 32);
    __m128i a3 = load_message(p + 48);
    p += 64;
    n -= 64;
    while (n >= 64) {
        a0 = fold(a0, k512, load_message(p));
        a1 = fold(a1, k512, load_message(p + 16));
        a2 = fold(a2, k512, load_message(p + 32));
        a3 = fold(a3, k512, load_message(p + 48));
        p += 64;
        n -= 64;
    }
    a1 = fold(a0, k128, a1);
    a2 = fold(a1, k128, a2);
    a3 = fold(a2, k128, a3);
    while (n >= 16) {
        a3 = fold(a3, k128, load_message(p));
        p += 16;
        n -= 16;
    }
    const __m128i reverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    alignas(16) std::uint8_t rest[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(rest), _mm_shuffle_epi8(a3, reverse));
    return bz2_crc_update_by_tables(bz2_crc_update_by_tables(0, rest, 16), p, n);
}
#endif

// Bits of the input, most significant first, from a 64-bit window. Past the input's last byte
// it reads zeros; where it stands tells whether a block ended where it should.
struct bit_reader {
    const std::uint8_t* data = nullptr;
    std::uint64_t size = 0;
    std::uint64_t next = 0;  // next byte to load
    std::uint64_t window = 0;
    unsigned count = 0;      // bits of `window` loaded, from its top

    void refill()
    {
        if (next + 8 <= size) {
            std::uint64_t w = 0;
            for (int i = 0; i < 8; ++i)
                w = w << 8 | data[next + i];
            // Bits past `count` may be set already: to the same values, the input's own.
            window |= w >> count;
            const unsigned take = (63 - count) / 8;
            next += take;
            count += take * 8;
            return;
        }
        while (count <= 56) {
            const std::uint64_t b = next < size ? data[next] : 0;
            window |= b << (56 - count);
            ++next;
            count += 8;
        }
    }
    // 1..32 bits.
    std::uint32_t get(unsigned n)
    {
        if (count < n)
            refill();
        const std::uint32_t v = std::uint32_t(window >> (64 - n));
        window <<= n;
        count -= n;
        return v;
    }
    std::uint64_t position() const { return next * 8 - count; }
};

// One Huffman table: codes up to kFastBits long in one lookup, longer ones canonically.
struct huffman {
    std::array<std::uint16_t, 1u << kFastBits> fast;  // length << 9 | symbol; 0 = a longer code
    std::array<std::uint32_t, kMaxCode + 2> limit;   // first code past those of each length
    std::array<std::uint32_t, kMaxCode + 2> first;   // first code of each length
    std::array<std::uint16_t, kMaxCode + 2> offset;  // place in `sorted` of each length's first symbol
    std::array<std::uint16_t, kMaxAlpha> sorted;     // symbols by length, then value
    unsigned longest = 0;
};

// False unless the lengths make a complete prefix code (as every encoder writes): only then does
// canonical decoding read exactly what libbz2 reads.
bool build_huffman(huffman& h, const std::uint8_t* lengths, unsigned symbols)
{
    std::array<std::uint32_t, kMaxCode + 2> count{};
    std::uint64_t kraft = 0;
    h.longest = 0;
    for (unsigned s = 0; s < symbols; ++s) {
        ++count[lengths[s]];
        kraft += std::uint64_t(1) << (kMaxCode - lengths[s]);
        h.longest = std::max<unsigned>(h.longest, lengths[s]);
    }
    if (kraft != (std::uint64_t(1) << kMaxCode))
        return false;
    std::uint32_t code = 0;
    std::uint16_t place = 0;
    for (unsigned len = 1; len <= kMaxCode; ++len) {
        h.first[len] = code;
        h.offset[len] = place;
        code += count[len];
        place = std::uint16_t(place + count[len]);
        h.limit[len] = code;
        code <<= 1;
    }
    std::array<std::uint16_t, kMaxCode + 2> fill{};
    for (unsigned s = 0; s < symbols; ++s) {
        const unsigned len = lengths[s];
        h.sorted[h.offset[len] + fill[len]++] = std::uint16_t(s);
    }
    h.fast.fill(0);
    for (unsigned len = 1; len <= kFastBits; ++len)
        for (std::uint32_t i = 0; i < count[len]; ++i) {
            const std::uint32_t c = h.first[len] + i;
            const std::uint16_t entry = std::uint16_t(len << 9 | h.sorted[h.offset[len] + i]);
            const unsigned spread = kFastBits - len;
            for (std::uint32_t k = 0; k < (1u << spread); ++k)
                h.fast[(c << spread) | k] = entry;
        }
    return true;
}

unsigned decode_symbol(bit_reader& br, const huffman& h)
{
    if (br.count < kMaxCode)
        br.refill();
    const std::uint16_t e = h.fast[br.window >> (64 - kFastBits)];
    if (e != 0) {
        br.window <<= e >> 9;
        br.count -= e >> 9;
        return e & 511u;
    }
    const std::uint32_t v = std::uint32_t(br.window >> (64 - kMaxCode));
    for (unsigned len = kFastBits + 1; len <= h.longest; ++len) {
        const std::uint32_t c = v >> (kMaxCode - len);
        if (c < h.limit[len]) {
            br.window <<= len;
            br.count -= len;
            return h.sorted[h.offset[len] + (c - h.first[len])];
        }
    }
    return kMaxAlpha;  // cannot happen with a complete code
}

#if defined(__x86_64__)
// kFrontMask[k]: bytes 0..k of 16 set.
constexpr std::array<std::array<std::uint8_t, 16>, 16> make_front_masks()
{
    std::array<std::array<std::uint8_t, 16>, 16> m{};
    for (unsigned k = 0; k < 16; ++k)
        for (unsigned i = 0; i <= k; ++i)
            m[k][i] = 0xff;
    return m;
}
alignas(16) constexpr std::array<std::array<std::uint8_t, 16>, 16> kFrontMask = make_front_masks();
#endif

// The byte at `index` of the move-to-front list (256 bytes, 16-byte aligned), moved to its front.
// The list is shifted in registers 16 bytes at a time and stored back where it was read (whole
// aligned loads and stores, so that the next symbol's loads take their bytes straight from these
// stores): an index under 16 moves one such piece, a larger one all sixteen, the bytes past the
// index kept, so that no branch depends on how far the byte came from (on blocks of noise,
// indexes are spread evenly over the list).
inline std::uint8_t move_to_front(std::uint8_t* front, unsigned index)
{
    const std::uint8_t b = front[index];
#if defined(__x86_64__)
    __m128i* f = reinterpret_cast<__m128i*>(front);
    const __m128i first = _mm_load_si128(f);
    const __m128i head = _mm_or_si128(_mm_slli_si128(first, 1), _mm_cvtsi32_si128(b));
    if (index < 16) {
        const __m128i mask = _mm_load_si128(reinterpret_cast<const __m128i*>(kFrontMask[index].data()));
        _mm_store_si128(f, _mm_or_si128(_mm_and_si128(mask, head), _mm_andnot_si128(mask, first)));
        return b;
    }
    const __m128i limit = _mm_set1_epi8(char(index));
    const __m128i step = _mm_set1_epi8(16);
    __m128i place = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    __m128i prev = first;
    _mm_store_si128(f, head);
    for (unsigned c = 1; c < 16; ++c) {
        place = _mm_add_epi8(place, step);
        const __m128i cur = _mm_load_si128(f + c);
        const __m128i moved = _mm_or_si128(_mm_slli_si128(cur, 1), _mm_srli_si128(prev, 15));
        // Places up to the index take the moved bytes.
        const __m128i mask = _mm_cmpeq_epi8(_mm_min_epu8(place, limit), place);
        _mm_store_si128(f + c, _mm_or_si128(_mm_and_si128(mask, moved), _mm_andnot_si128(mask, cur)));
        prev = cur;
    }
#else
    std::memmove(front + 1, front, index);
    front[0] = b;
#endif
    return b;
}

// `run` copies of `b` at `out`, which has kRunSlack bytes of room past them.
inline void fill_run(std::uint8_t* out, std::uint8_t b, std::uint32_t run)
{
#if defined(__x86_64__)
    if (run <= kRunSlack) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_set1_epi8(char(b)));
        return;
    }
#endif
    std::memset(out, b, run);
}

// Entropy stage: the block's last column into d.block, its byte counts into `counts`.
bool read_block(bz2_block_decoder& d, byte_view input, std::uint64_t begin, std::uint64_t end,
                std::uint32_t max_size, std::uint32_t& origin, std::array<std::uint32_t, 256>& counts)
{
    bit_reader br{input.data(), input.size(), begin / 8, 0, 0};
    br.refill();
    br.window <<= begin % 8;
    br.count -= unsigned(begin % 8);

    if (br.get(24) != 0x314159 || br.get(24) != 0x265359)
        return false;
    d.stored_crc = br.get(32);
    if (br.get(1) != 0)
        return false;  // randomised
    origin = br.get(24);
    if (origin > max_size + 10)
        return false;

    std::array<std::uint8_t, 256> values{};  // byte value of each symbol index
    unsigned in_use = 0;
    const std::uint32_t ranges = br.get(16);
    for (unsigned i = 0; i < 16; ++i) {
        if (((ranges >> (15 - i)) & 1) == 0)
            continue;
        const std::uint32_t bits = br.get(16);
        for (unsigned j = 0; j < 16; ++j)
            if ((bits >> (15 - j)) & 1)
                values[in_use++] = std::uint8_t(i * 16 + j);
    }
    if (in_use == 0)
        return false;
    const unsigned alpha = in_use + 2;
    const unsigned groups = br.get(3);
    if (groups < 2 || groups > kMaxGroups)
        return false;
    const unsigned selectors = br.get(15);
    if (selectors < 1 || selectors > kMaxSelectors)
        return false;
    std::array<std::uint8_t, kMaxSelectors> selector;
    {
        std::array<std::uint8_t, kMaxGroups> order{0, 1, 2, 3, 4, 5};
        for (unsigned i = 0; i < selectors; ++i) {
            unsigned j = 0;
            while (br.get(1) != 0)
                if (++j >= groups)
                    return false;
            const std::uint8_t g = order[j];
            for (; j > 0; --j)
                order[j] = order[j - 1];
            order[0] = g;
            selector[i] = g;
        }
    }
    std::array<huffman, kMaxGroups> tables;
    for (unsigned t = 0; t < groups; ++t) {
        std::array<std::uint8_t, kMaxAlpha> lengths;
        int len = int(br.get(5));
        for (unsigned s = 0; s < alpha; ++s) {
            for (;;) {
                if (len < 1 || len > int(kMaxCode))
                    return false;
                if (br.get(1) == 0)
                    break;
                len += br.get(1) == 0 ? 1 : -1;
            }
            lengths[s] = std::uint8_t(len);
        }
        if (!build_huffman(tables[t], lengths.data(), alpha))
            return false;
    }

    std::uint8_t* out = d.block.data();
    alignas(16) std::array<std::uint8_t, 256> front;  // move-to-front list of byte values
    std::copy(values.begin(), values.end(), front.begin());
    counts.fill(0);
    const unsigned end_symbol = in_use + 1;
    std::uint32_t size = 0;
    std::uint32_t run = 0;
    std::uint32_t run_bit = 1;
    unsigned group = 0;
    unsigned left = 0;
    const huffman* table = nullptr;
    for (;;) {
        if (left == 0) {
            if (group >= selectors || br.position() > end)
                return false;
            table = &tables[selector[group++]];
            left = kGroupSize;
        }
        --left;
        const unsigned sym = decode_symbol(br, *table);
        if (sym <= 1) {
            if (run_bit >= kMaxRun)
                return false;
            run += run_bit << sym;
            run_bit <<= 1;
            continue;
        }
        if (run != 0) {
            if (run > max_size - size)
                return false;
            const std::uint8_t b = front[0];
            counts[b] += run;
            fill_run(out + size, b, run);
            size += run;
            run = 0;
            run_bit = 1;
        }
        if (sym == end_symbol)
            break;
        if (sym > end_symbol || size >= max_size)
            return false;
        const std::uint8_t b = move_to_front(front.data(), sym - 1);
        ++counts[b];
        out[size++] = b;
    }
    if (origin >= size || br.position() != end)
        return false;
    d.size = size;
    return true;
}

// Inverse sort: links from the last column.
void link_rows(bz2_block_decoder& d, const std::array<std::uint32_t, 256>& counts)
{
    std::array<std::uint32_t, 256> next{};
    std::uint32_t sum = 0;
    for (unsigned b = 0; b < 256; ++b) {
        next[b] = sum;
        sum += counts[b];
    }
    const std::uint8_t* column = d.block.data();
    std::uint32_t* tt = d.tt.data();
    const std::uint32_t n = d.size;
    // Each row's link carries the byte of the row it leads to, so that one pass writes it whole
    // and a step of the walk reads one word.
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint8_t b = column[i];
        tt[next[b]++] = i << 8 | b;
    }
    // Then the links are read through once, in order: measured, the walk straight after the
    // scatter alone took a fifth longer than after this read (which costs a few percent of it).
    std::uint32_t read = 0;
    for (std::uint32_t i = 0; i < n; ++i)
        read += tt[i];
    __asm__ volatile("" : : "r"(read));
}

// A stretch of a walk's output: `length` bytes at `at` in the pages, of walk `walk`.
struct stretch {
    std::uint32_t walk;
    std::uint32_t at;
    std::uint32_t length;
};

// The block's bytes into d.block: the walk through n links from the origin row, as libbz2 takes
// it (a step from a row gives the byte of the row it leads to). The rows the walk passes are cut
// at `starts` marked rows into shorter walks, each walked on its own, `lanes` of them side by
// side; their stretches are then put back in the order of the whole walk.
// Where the links close a loop shorter than the block (a block of repeats, or damage), the walk
// goes round it again, as libbz2's does.
void walk_rows(bz2_block_decoder& d, std::uint32_t origin, unsigned lanes)
{
    std::uint32_t* tt = d.tt.data();
    const std::uint32_t n = d.size;

    std::uint32_t wanted = std::clamp<std::uint32_t>(n / kRowsPerStart, 1, kMaxStarts);
    std::array<std::uint32_t, kMaxStarts> start;
    std::uint32_t starts = 0;
    start[starts++] = origin;
    tt[origin] |= kMark;
    for (std::uint32_t j = 1; j < wanted; ++j) {
        const std::uint32_t row = std::uint32_t(std::uint64_t(j) * n / wanted);
        if ((tt[row] & kMark) != 0)
            continue;
        tt[row] |= kMark;
        start[starts++] = row;
    }
    lanes = std::clamp<unsigned>(lanes, 1, std::min<unsigned>(kMaxLanes, starts));

    // The output: every row is walked once at most, so the pages hold n bytes and every lane's
    // part-filled last page.
    std::uint8_t* pages = d.pages.data();
    std::uint32_t pages_taken = 0;
    std::array<stretch, kMaxStretches> stretches_store;
    std::uint32_t stretches = 0;
    std::array<std::uint32_t, kMaxStarts> ends_at;  // the marked row each walk stopped before

    struct lane {
        std::uint32_t row;   // next row to read
        std::uint32_t walk;
        std::uint32_t out;   // where its next byte goes, in the pages
        std::uint32_t room;  // bytes left in its page
        std::uint32_t began; // where its current stretch began
    };
    std::array<lane, kMaxLanes> lane_of;
    std::uint32_t next_walk = 0;
    const auto close_stretch = [&](lane& l) {
        if (l.out != l.began)
            stretches_store[stretches++] = stretch{l.walk, l.began, l.out - l.began};
        l.began = l.out;
    };
    const auto new_page = [&](lane& l) {
        close_stretch(l);
        l.out = std::uint32_t(pages_taken++ * kPage);
        l.room = std::uint32_t(kPage);
        l.began = l.out;
    };
    // The first byte of walk `w`, on lane l, which has room for it.
    const auto begin_walk = [&](lane& l, std::uint32_t w) {
        l.walk = w;
        l.began = l.out;
        const std::uint32_t t = tt[start[w]];
        pages[l.out++] = std::uint8_t(t);
        --l.room;
        l.row = (t & ~kMark) >> 8;
    };
    unsigned active = lanes;
    for (unsigned j = 0; j < active; ++j) {
        lane_of[j].out = 0;
        lane_of[j].began = 0;
        new_page(lane_of[j]);
        begin_walk(lane_of[j], next_walk++);
    }
    while (active != 0) {
        // A round: as many steps as every lane has room for, each lane writing one byte a step
        // at most.
        std::uint32_t steps = 256;
        for (unsigned j = 0; j < active; ++j) {
            if (lane_of[j].room == 0)
                new_page(lane_of[j]);
            steps = std::min(steps, lane_of[j].room);
        }
        for (std::uint32_t s = 0; s < steps && active != 0; ++s) {
            for (unsigned j = 0; j < active; ++j) {
                lane& l = lane_of[j];
                const std::uint32_t t = tt[l.row];
                if ((t & kMark) == 0) {
                    pages[l.out++] = std::uint8_t(t);
                    --l.room;
                    l.row = t >> 8;
                    continue;
                }
                // The walk reached the start of another one (or its own): it ends here.
                close_stretch(l);
                ends_at[l.walk] = l.row;
                if (next_walk < starts) {
                    begin_walk(l, next_walk++);
                    continue;
                }
                lane_of[j] = lane_of[active - 1];
                --active;
                --j;  // the lane moved here takes its step now
            }
        }
    }

    std::array<std::uint32_t, kMaxStarts> length{};  // bytes of each walk
    for (std::uint32_t i = 0; i < stretches; ++i)
        length[stretches_store[i].walk] += stretches_store[i].length;

    // The order of the walks: from the first, each to the one that starts where it stopped.
    std::array<std::uint32_t, kMaxStarts> by_row;  // walks sorted by start row
    for (std::uint32_t w = 0; w < starts; ++w)
        by_row[w] = w;
    std::sort(by_row.begin(), by_row.begin() + starts,
              [&](std::uint32_t a, std::uint32_t b) { return start[a] < start[b]; });
    const auto walk_at = [&](std::uint32_t row) {
        const auto it = std::lower_bound(by_row.begin(), by_row.begin() + starts, row,
                                         [&](std::uint32_t w, std::uint32_t r) { return start[w] < r; });
        return *it;  // every row a walk stops before is a start
    };
    std::array<std::uint32_t, kMaxStarts> order;
    std::uint32_t walks = 0;
    std::uint32_t loop = 0;
    for (std::uint32_t w = 0;;) {
        order[walks++] = w;
        loop += length[w];
        w = walk_at(ends_at[w]);
        if (w == 0 || walks == starts)
            break;
    }
    // Stretches grouped by walk, in the order written.
    std::array<std::uint32_t, kMaxStarts + 1> first_stretch{};
    for (std::uint32_t i = 0; i < stretches; ++i)
        ++first_stretch[stretches_store[i].walk + 1];
    for (std::uint32_t w = 0; w < starts; ++w)
        first_stretch[w + 1] += first_stretch[w];
    std::array<std::uint32_t, kMaxStretches> sorted_stretches;
    {
        std::array<std::uint32_t, kMaxStarts> fill{};
        for (std::uint32_t i = 0; i < stretches; ++i) {
            const std::uint32_t w = stretches_store[i].walk;
            sorted_stretches[first_stretch[w] + fill[w]++] = i;
        }
    }
    std::uint8_t* out = d.block.data();
    std::uint32_t at = 0;
    for (std::uint32_t k = 0; k < walks; ++k) {
        const std::uint32_t w = order[k];
        for (std::uint32_t p = first_stretch[w]; p < first_stretch[w + 1]; ++p) {
            const stretch& st = stretches_store[sorted_stretches[p]];
            std::memcpy(out + at, pages + st.at, st.length);
            at += st.length;
        }
    }
    // Round the loop again until the block is full.
    for (std::uint32_t i = loop; i < n; ++i)
        out[i] = out[i - loop];
}

}  // namespace

std::uint32_t bz2_crc_update_by_tables(std::uint32_t crc, const std::uint8_t* p, std::uint64_t n)
{
    while (n >= 8) {
        const std::uint32_t a = crc ^ (std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 |
                                       std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]));
        crc = kCrc[7][a >> 24] ^ kCrc[6][(a >> 16) & 0xff] ^ kCrc[5][(a >> 8) & 0xff] ^ kCrc[4][a & 0xff] ^
              kCrc[3][p[4]] ^ kCrc[2][p[5]] ^ kCrc[1][p[6]] ^ kCrc[0][p[7]];
        p += 8;
        n -= 8;
    }
    while (n-- > 0)
        crc = (crc << 8) ^ kCrc[0][(crc >> 24) ^ *p++];
    return crc;
}

std::uint32_t bz2_crc_update(std::uint32_t crc, const std::uint8_t* p, std::uint64_t n)
{
#if defined(__x86_64__)
    if (n >= 64 && kHasClmul)
        return crc_update_clmul(crc, p, n);
#endif
    return bz2_crc_update_by_tables(crc, p, n);
}

bool bz2_decode_start(bz2_block_decoder& d, byte_view input, std::uint64_t begin, std::uint64_t end,
                      char level, unsigned lanes)
{
    if (level < '1' || level > '9' || end < begin)
        return false;
    const std::uint32_t max_size = std::uint32_t(level - '0') * 100000;
    // The format's fixed maxima, whatever the block says.
    if (d.block.size() < max_size + kRunSlack) {
        d.block.resize(max_size + kRunSlack);
        d.tt.resize(max_size);
        d.pages.resize(((max_size + kPage - 1) / kPage + kMaxLanes) * kPage);
    }
    std::uint32_t origin = 0;
    std::array<std::uint32_t, 256> counts;
    if (!read_block(d, input, begin, end, max_size, origin, counts))
        return false;
    link_rows(d, counts);
    walk_rows(d, origin, lanes);
    d.at = 0;
    d.crc = 0xffffffffu;
    d.pending = 0;
    d.previous = 0;
    d.same = 0;
    return true;
}

std::uint64_t bz2_decode_output(bz2_block_decoder& d, std::uint8_t* out, std::uint64_t room)
{
    std::uint64_t done = 0;
    const std::uint8_t* block = d.block.data();
    while (done < room) {
        if (d.pending != 0) {
            const std::uint64_t take = std::min<std::uint64_t>(d.pending, room - done);
            std::memset(out + done, d.previous, take);
            done += take;
            d.pending -= std::uint32_t(take);
            continue;
        }
        if (d.at == d.size)
            break;
        // Bytes as they stand until a count, or until the room is used up.
        std::uint32_t at = d.at;
        std::uint8_t previous = d.previous;
        unsigned same = d.same;
        const std::uint32_t stop = std::uint32_t(std::min<std::uint64_t>(d.size, at + (room - done)));
        std::uint8_t* o = out + done;
        while (at < stop) {
            const std::uint8_t b = block[at++];
            if (same == 4) {
                same = 0;
                d.pending = b;
                break;
            }
            *o++ = b;
            same = b == previous ? same + 1 : 1;
            previous = b;
        }
        done = std::uint64_t(o - out);
        d.at = at;
        d.previous = previous;
        d.same = std::uint8_t(same);
    }
    d.crc = bz2_crc_update(d.crc, out, done);
    return done;
}

bool bz2_decode_finish(const bz2_block_decoder& d)
{
    return d.at == d.size && d.pending == 0 && d.same != 4 && ~d.crc == d.stored_crc;
}

}  // namespace engine
