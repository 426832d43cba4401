/*
 * Sorts the suffixes of the old bytes and finds the longest match for a target among them.
 * build_index runs the stages in order: sort_initial orders suffixes by their first 8 bytes and
 * passes the ties on as groups, sort_groups splits the groups until none is left, and build_filter
 * hashes the 16-byte windows. The two sorting stages share `rank`, which gives for each position
 * the last sorted entry of its group. Once built, the index is only read: may_match rules out
 * windows cheaply, and search does the full lookup using both the sorted positions and the old
 * bytes.
 */
#include "tools/corvane_patch/bsdiff_encode_index.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "engine/files/worker_pool.hpp"

namespace tools {
namespace {

using engine::byte_view;

// A group of suffixes not yet told apart: entries [first, last] of the sorted positions.
struct group {
    // Both ends are included, and first < last in each stored group, as a suffix that stands alone
    // needs no more sorting.
    std::uint32_t first;
    std::uint32_t last;
};

// Groups are handed out this many at a time: most are a few suffixes long.
constexpr std::size_t kGroupBatch = 256;

// Reads 16 bytes at `p`, which the caller must have; memcpy allows any alignment. The last steps
// mix high bits into low ones, because filter_slot uses both ends of the hash.
std::uint64_t window_hash(const std::uint8_t* p)
{
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + 8, 8);
    std::uint64_t h = a * 0x9e3779b97f4a7c15 ^ (b + 0x632be59bd9b4e019) * 0xc2b2ae3d27d4eb4f;
    h ^= h >> 31;
    h *= 0xd6e8feb86659fd93;
    return h ^ (h >> 29);
}

// The two filter bits of a window: a word, and two bits of it.
std::pair<std::size_t, std::uint64_t> filter_slot(const suffix_index& index, const std::uint8_t* window)
{
    // The top bits of the hash pick the word and the low 12 bits pick two bit numbers. If those
    // are equal, only one bit is set.
    const std::uint64_t h = window_hash(window);
    const std::size_t word = std::size_t(h >> index.filter_shift);
    return {word, (std::uint64_t(1) << (h & 63)) | (std::uint64_t(1) << ((h >> 6) & 63))};
}

void sort_initial(suffix_index& index, std::vector<std::uint32_t>& rank, std::vector<group>& groups,
                  unsigned threads)
{
    const byte_view old = index.old;
    const std::uint64_t step = index.step;
    const std::size_t count = index.sorted.size();

    // Counted and placed by the first two bytes, each thread over its own stretch of positions.
    const unsigned parts = std::max(1u, std::min<unsigned>(threads, unsigned(count / 65536 + 1)));
    // One table for each part, so that threads count without sharing. The second pass must use the
    // same parts, since the tables then hold each part's places in `sorted`.
    std::vector<std::vector<std::uint32_t>> counts(parts, std::vector<std::uint32_t>(65536, 0));
    const auto part_begin = [&](std::size_t t) { return count * t / parts; };
    const auto bucket_of = [&](std::uint64_t i) { return std::size_t(engine::read_be64(old, i * step) >> 48); };
    engine::run_parallel(parts, threads, [&](std::size_t t) {
        for (std::uint64_t i = part_begin(t); i < part_begin(t + 1); ++i)
            ++counts[t][bucket_of(i)];
    });
    // Turns counts into starting places. If a bucket starts at 10 and two parts counted 3 and 2,
    // they write from 10 and 13, and the next bucket starts at 15. No two parts write the same
    // entry.
    std::uint64_t at = 0;
    for (std::size_t b = 0; b < 65536; ++b) {
        index.first_two[b] = std::uint32_t(at);
        for (std::size_t t = 0; t < parts; ++t) {
            const std::uint32_t n = counts[t][b];
            counts[t][b] = std::uint32_t(at);
            at += n;
        }
    }
    // The extra entry gives the last bucket an end, so that b + 1 can be read for every bucket.
    index.first_two[65536] = std::uint32_t(at);
    engine::run_parallel(parts, threads, [&](std::size_t t) {
        for (std::uint64_t i = part_begin(t); i < part_begin(t + 1); ++i)
            index.sorted[counts[t][bucket_of(i)]++] = std::uint32_t(i);
    });
    // Frees the count tables before the sorting below takes memory.
    std::vector<std::vector<std::uint32_t>>().swap(counts);

    // Each bucket sorted by the first 8 bytes; equal ones form the groups of the first round.
    std::mutex lock;
    // Buckets cover separate stretches of `sorted`, and each position lies in one bucket, so only
    // `groups` needs the lock. The order in which groups arrive does not matter, as they do not
    // overlap.
    engine::run_parallel(65536, threads, [&](std::size_t b) {
        const std::uint32_t first = index.first_two[b];
        const std::uint32_t end = index.first_two[b + 1];
        if (first == end)
            return;
        std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed;
        keyed.reserve(end - first);
        for (std::uint32_t x = first; x < end; ++x)
            keyed.emplace_back(engine::read_be64(old, std::uint64_t(index.sorted[x]) * step), index.sorted[x]);
        std::sort(keyed.begin(), keyed.end());
        std::vector<group> found;
        std::uint32_t start = first;
        for (std::uint32_t x = first; x < end; ++x) {
            index.sorted[x] = keyed[x - first].second;
            // Keys 5, 5, 9 from entry 20 on give the group {20, 21}, whose two suffixes get rank
            // 21, while the third gets rank 22 and is finished.
            const bool last = x + 1 == end || keyed[x + 1 - first].first != keyed[x - first].first;
            if (!last)
                continue;
            for (std::uint32_t y = start; y <= x; ++y)
                rank[keyed[y - first].second] = x;
            if (x > start)
                found.push_back({start, x});
            start = x + 1;
        }
        const std::lock_guard<std::mutex> hold(lock);
        groups.insert(groups.end(), found.begin(), found.end());
    });
}

// Doubling rounds until every suffix stands alone. A round sorts each group by the rank of the
// suffix `h` bytes further on (ranks of the round before: the last entry of its group), marks
// where the rank changes, then, once every group is sorted, gives the new groups their ranks.
void sort_groups(suffix_index& index, std::vector<std::uint32_t>& rank, std::vector<group> groups,
                 unsigned threads)
{
    const std::uint64_t size = index.old.size();
    const std::uint64_t step = index.step;
    std::vector<std::uint64_t> starts(index.sorted.size() / 64 + 1, 0);
    // Groups sorted by different threads can have entries in the same 64-bit word, so a plain
    // update could lose a mark.
    const auto mark = [&](std::uint32_t x) {
        std::atomic_ref<std::uint64_t>(starts[x / 64]).fetch_or(std::uint64_t(1) << (x % 64), std::memory_order_relaxed);
    };
    const auto marked = [&](std::uint32_t x) {
        return (std::atomic_ref<std::uint64_t>(starts[x / 64]).load(std::memory_order_relaxed) >> (x % 64)) & 1;
    };
    std::mutex lock;
    // Suffixes in a group agree on `h` bytes, so comparing the ranks at `h` settles 2 * h bytes.
    // `h` starts at 8 because sort_initial compared that many. The rounds end because two suffixes
    // that both run out by then get different keys.
    for (std::uint64_t h = 8; !groups.empty(); h *= 2) {
        const std::size_t batches = (groups.size() + kGroupBatch - 1) / kGroupBatch;
        engine::run_parallel(batches, threads, [&](std::size_t batch) {
            std::vector<std::pair<std::int64_t, std::uint32_t>> keyed;
            const std::size_t end = std::min(groups.size(), (batch + 1) * kGroupBatch);
            for (std::size_t g = batch * kGroupBatch; g < end; ++g) {
                const group gr = groups[g];
                keyed.clear();
                for (std::uint32_t x = gr.first; x <= gr.last; ++x) {
                    // `h` is a multiple of `step` (1, 2, 4 or 8), so `next` is itself an indexed
                    // position and the division below is exact.
                    const std::uint64_t next = std::uint64_t(index.sorted[x]) * step + h;
                    // Past the end: shorter suffixes first.
                    const std::int64_t r = next < size ? std::int64_t(rank[next / step]) : -1 - std::int64_t(next - size);
                    keyed.emplace_back(r, index.sorted[x]);
                }
                std::sort(keyed.begin(), keyed.end());
                for (std::uint32_t x = gr.first; x <= gr.last; ++x) {
                    index.sorted[x] = keyed[x - gr.first].second;
                    // The first entry of the group is never marked; the second pass takes it as a
                    // start anyway.
                    if (x > gr.first && keyed[x - gr.first].first != keyed[x - 1 - gr.first].first)
                        mark(x);
                }
            }
        });
        std::vector<group> next_groups;
        // Ranks change only in this second pass. While groups are being sorted, other threads
        // still read the ranks of the round before, and early changes would mix two rounds.
        engine::run_parallel(batches, threads, [&](std::size_t batch) {
            std::vector<group> found;
            const std::size_t end = std::min(groups.size(), (batch + 1) * kGroupBatch);
            for (std::size_t g = batch * kGroupBatch; g < end; ++g) {
                const group gr = groups[g];
                std::uint32_t start = gr.first;
                for (std::uint32_t x = gr.first; x <= gr.last; ++x) {
                    // In a group of entries 10 to 13 with a mark at 12, entries 10 and 11 get rank
                    // 11, entries 12 and 13 get rank 13, and both pairs go on to the next round.
                    if (x < gr.last && !marked(x + 1))
                        continue;
                    for (std::uint32_t y = start; y <= x; ++y)
                        rank[index.sorted[y]] = x;
                    if (x > start)
                        found.push_back({start, x});
                    start = x + 1;
                }
                // This group's marks lie inside it: clear them for the next round.
                for (std::uint32_t x = gr.first + 1; x <= gr.last; ++x)
                    if (marked(x))
                        std::atomic_ref<std::uint64_t>(starts[x / 64])
                            .fetch_and(~(std::uint64_t(1) << (x % 64)), std::memory_order_relaxed);
            }
            const std::lock_guard<std::mutex> hold(lock);
            next_groups.insert(next_groups.end(), found.begin(), found.end());
        });
        groups = std::move(next_groups);
    }
}

void build_filter(suffix_index& index, unsigned threads)
{
    const byte_view old = index.old;
    // Doubles until there are at least 16 bits for each indexed position: 1000 positions need
    // 16000 bits, so 256 words.
    std::uint64_t words = 64;
    while (words * 64 < index.sorted.size() * 16)
        words *= 2;
    index.filter.assign(words, 0);
    // `words` is a power of two, so the shift leaves just a valid word number: 56 for 256 words.
    index.filter_shift = 64 - unsigned(std::countr_zero(words));
    // No whole window fits, and the subtraction below would wrap. The filter stays all zero, so
    // may_match refuses every window.
    if (old.size() < kFilterWindow)
        return;
    // Later positions have fewer than 16 bytes left. For 100 old bytes and a step of 8 this is 84
    // / 8 = 10, the window at byte 80.
    const std::uint64_t last = (old.size() - kFilterWindow) / index.step;  // last indexed window
    const std::uint64_t parts = std::max<std::uint64_t>(1, std::min<std::uint64_t>(threads * 4, last / 65536 + 1));
    engine::run_parallel(parts, threads, [&](std::size_t t) {
        for (std::uint64_t i = (last + 1) * t / parts; i < (last + 1) * (t + 1) / parts; ++i) {
            const auto [word, bits] = filter_slot(index, old.data() + i * index.step);
            // Windows from different threads can fall in the same word, so the bits are added
            // atomically.
            std::atomic_ref<std::uint64_t>(index.filter[word]).fetch_or(bits, std::memory_order_relaxed);
        }
    });
}

}  // namespace

unsigned index_step(std::uint64_t old_size)
{
    // Doubles while more than 2^25 positions would be indexed: 100 million bytes give 4, for 25
    // million positions. The result is a power of two up to 8, which sort_groups relies on.
    unsigned step = 1;
    while (step < 8 && old_size / step > (std::uint64_t(1) << 25))
        step *= 2;
    return step;
}

suffix_index build_index(byte_view old, unsigned step, unsigned threads)
{
    suffix_index index;
    index.old = old;
    index.step = step;
    // Rounded up, since position 0 counts too: 10 bytes with a step of 4 have positions 0, 4 and
    // 8.
    const std::uint64_t count = (old.size() + step - 1) / step;
    // The strict limit also keeps x + 1 and the inclusive loops over 32-bit entry numbers from
    // wrapping.
    if (count >= std::numeric_limits<std::uint32_t>::max())
        engine::fail("the old file of " + std::to_string(old.size()) + " bytes is larger than the encoder handles (" +
                     std::to_string(std::uint64_t(std::numeric_limits<std::uint32_t>::max() - 1) * step) + " bytes)");
    try {
        index.sorted.resize(count);
        index.first_two.assign(65537, 0);
        {
            // Needed only for sorting; the inner scope frees both before the filter is allocated.
            std::vector<std::uint32_t> rank(count);
            std::vector<group> groups;
            sort_initial(index, rank, groups, threads);
            sort_groups(index, rank, std::move(groups), threads);
        }
        build_filter(index, threads);
    } catch (const std::bad_alloc&) {
        engine::fail("not enough memory for the suffix index of " + std::to_string(old.size()) + " old bytes");
    }
    return index;
}

std::uint64_t common_prefix(const std::uint8_t* a, std::uint64_t alen, const std::uint8_t* b, std::uint64_t blen)
{
    const std::uint64_t limit = std::min(alen, blen);
    std::uint64_t i = 0;
    while (i + 8 <= limit) {
        std::uint64_t x = 0;
        std::uint64_t y = 0;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        // The lowest differing bit lies in the first differing byte: bit 19 means 2 equal bytes.
        // `x != y` also keeps zero, for which the count is undefined, away from the builtin.
        if (x != y)
            return i + std::uint64_t(__builtin_ctzll(x ^ y) / 8);  // little-endian: lowest byte first
        i += 8;
    }
    while (i < limit && a[i] == b[i])
        ++i;
    return i;
}

// Both bits must be set. Other windows may have set them, so a true answer still needs a search.
// `window` must have 16 readable bytes.
bool may_match(const suffix_index& index, const std::uint8_t* window)
{
    const auto [word, bits] = filter_slot(index, window);
    return (index.filter[word] & bits) == bits;
}

void prefetch_filter(const suffix_index& index, const std::uint8_t* window)
{
    __builtin_prefetch(&index.filter[filter_slot(index, window).first]);
}

// Binary search over the sorted suffixes, then the better of the two ends. Every suffix between
// two others shares the prefix that both ends share with the target, so each comparison starts
// past the shorter of the two ends' match lengths instead of at the first byte.
std::uint64_t search(const suffix_index& index, byte_view target, std::uint64_t& pos)
{
    // Set first, so that `pos` has a value even when nothing matches.
    pos = 0;
    const byte_view old = index.old;
    if (index.sorted.empty() || target.empty())
        return 0;
    std::uint64_t lo = 0;
    std::uint64_t hi = index.sorted.size() - 1;
    if (target.size() >= 2) {
        const std::size_t b = std::size_t(target[0]) << 8 | target[1];
        // Suffixes outside the target's bucket share at most one byte with it, so a bucket that is
        // not empty holds the best match. With an empty bucket the whole array is searched.
        if (index.first_two[b] < index.first_two[b + 1]) {
            lo = index.first_two[b];
            hi = index.first_two[b + 1] - 1;
        }
    }
    const auto at = [&](std::uint64_t i) { return std::uint64_t(index.sorted[i]) * index.step; };
    // `known` must be a length already proved to match at `start`; those bytes are not compared
    // again.
    const auto match_from = [&](std::uint64_t start, std::uint64_t known) {
        return known + common_prefix(old.data() + start + known, old.size() - start - known, target.data() + known,
                                    target.size() - known);
    };
    std::uint64_t lo_len = match_from(at(lo), 0);
    std::uint64_t hi_len = match_from(at(hi), 0);
    while (hi - lo >= 2) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        const std::uint64_t start = at(mid);
        // With end matches of 12 and 9 bytes, the comparison starts at byte 9.
        const std::uint64_t len = match_from(start, std::min(lo_len, hi_len));
        // A suffix that is a prefix of the target, or the target of it, counts as not smaller.
        const bool whole = len == std::min<std::uint64_t>(old.size() - start, target.size());
        if (!whole && old[start + len] < target[len]) {
            lo = mid;
            lo_len = len;
        } else {
            hi = mid;
            hi_len = len;
        }
    }
    // The ends are now neighbours, or the same entry, and the best match is one of them. Equal
    // lengths go to `hi`.
    if (lo_len > hi_len) {
        pos = at(lo);
        return lo_len;
    }
    pos = at(hi);
    return hi_len;
}

}  // namespace tools
