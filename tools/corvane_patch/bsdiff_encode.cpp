#include "tools/corvane_patch/bsdiff_encode.hpp"

#include "engine/streams/bsdiff.hpp"
#include "engine/files/thread_count.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <bzlib.h>
#include <divsufsort.h>
#include <divsufsort64.h>

namespace tools {
namespace {

using engine::byte_view;
using engine::bytes;

// A match must beat the bytes that already line up with the current old offset by more than this
// before a new control entry is worth its 24 bytes.
constexpr std::int64_t kMinGain = 8;
// bzip2 takes at most 4 GiB per call; feed it in slices well under that.
constexpr std::uint64_t kBzSlice = std::uint64_t(1) << 30;

// Length of the common prefix of a and b.
std::uint64_t match_length(const std::uint8_t* a, std::uint64_t alen, const std::uint8_t* b,
                           std::uint64_t blen)
{
    const std::uint64_t limit = std::min(alen, blen);
    std::uint64_t i = 0;
    while (i + 8 <= limit) {
        std::uint64_t x = 0;
        std::uint64_t y = 0;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (x != y)
            return i + std::uint64_t(__builtin_ctzll(x ^ y) / 8);  // little-endian: lowest byte first
        i += 8;
    }
    while (i < limit && a[i] == b[i])
        ++i;
    return i;
}

// Suffix array of the old bytes: 32-bit entries while they are enough, halving its memory.
struct suffix_array {
    std::vector<saidx_t> small;
    std::vector<saidx64_t> large;

    std::uint64_t at(std::uint64_t i) const
    {
        return small.empty() ? std::uint64_t(large[i]) : std::uint64_t(small[i]);
    }
};

suffix_array sort_suffixes(byte_view old)
{
    suffix_array sa;
    if (old.empty())
        return sa;
    try {
        if (old.size() < std::uint64_t(std::numeric_limits<saidx_t>::max())) {
            sa.small.resize(old.size());
            if (divsufsort(old.data(), sa.small.data(), saidx_t(old.size())) != 0)
                engine::fail("suffix sorting of " + std::to_string(old.size()) + " old bytes failed");
        } else {
            sa.large.resize(old.size());
            if (divsufsort64(old.data(), sa.large.data(), saidx64_t(old.size())) != 0)
                engine::fail("suffix sorting of " + std::to_string(old.size()) + " old bytes failed");
        }
    } catch (const std::bad_alloc&) {
        engine::fail("not enough memory for the suffix array of " + std::to_string(old.size()) +
                     " old bytes");
    }
    return sa;
}

// The longest match of a prefix of `target` in the old bytes: its length, and in `pos` where it
// starts. Binary search over the sorted suffixes, then the better of the two ends. Every suffix
// between two others shares the prefix that both ends share with the target, so each comparison
// starts past the shorter of the two ends' match lengths instead of at the first byte.
std::uint64_t search(const suffix_array& sa, byte_view old, byte_view target, std::uint64_t& pos)
{
    pos = 0;
    if (old.empty())
        return 0;
    const auto match_from = [&](std::uint64_t start, std::uint64_t known) {
        return known + match_length(old.data() + start + known, old.size() - start - known, target.data() + known,
                                    target.size() - known);
    };
    std::uint64_t lo = 0;
    std::uint64_t hi = old.size() - 1;
    std::uint64_t lo_len = match_from(sa.at(lo), 0);
    std::uint64_t hi_len = match_from(sa.at(hi), 0);
    while (hi - lo >= 2) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        const std::uint64_t start = sa.at(mid);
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
    if (lo_len > hi_len) {
        pos = sa.at(lo);
        return lo_len;
    }
    pos = sa.at(hi);
    return hi_len;
}

// What one piece of the new bytes turns into. The piece is matched as if it were a whole new
// file, starting at old position 0; `end_pos` is the old position that its last entry leaves.
struct piece_delta {
    std::vector<std::int64_t> control;  // triples
    bytes diff;
    bytes extra;
    std::int64_t end_pos = 0;
};

void match_piece(const suffix_array& sa, byte_view old, byte_view neu, piece_delta& out)
{
    const std::int64_t oldsize = std::int64_t(old.size());
    const std::int64_t newsize = std::int64_t(neu.size());
    const auto lines_up = [&](std::int64_t at_new, std::int64_t offset) {
        const std::int64_t at_old = at_new + offset;
        return at_old >= 0 && at_old < oldsize && old[std::size_t(at_old)] == neu[std::size_t(at_new)];
    };

    out.diff.reserve(neu.size());
    std::int64_t scan = 0;
    std::int64_t len = 0;
    std::uint64_t found = 0;
    std::int64_t pos = 0;
    std::int64_t lastscan = 0;
    std::int64_t lastpos = 0;
    std::int64_t lastoffset = 0;
    while (scan < newsize) {
        // Look for the next place where a fresh match does clearly better than carrying on with
        // the current old offset.
        std::int64_t oldscore = 0;
        scan += len;
        std::int64_t scsc = scan;
        for (; scan < newsize; ++scan) {
            len = std::int64_t(search(sa, old, neu.subspan(std::size_t(scan)), found));
            pos = std::int64_t(found);
            for (; scsc < scan + len; ++scsc)
                if (lines_up(scsc, lastoffset))
                    ++oldscore;
            if ((len == oldscore && len != 0) || len > oldscore + kMinGain)
                break;
            if (lines_up(scan, lastoffset))
                --oldscore;
        }
        if (len == oldscore && scan != newsize)
            continue;

        // Grow the previous match forward and this one backward, as far as each stays at least
        // half right, then share out the bytes they both claim.
        std::int64_t lenf = 0;
        {
            std::int64_t s = 0;
            std::int64_t best = 0;
            for (std::int64_t i = 0; lastscan + i < scan && lastpos + i < oldsize;) {
                if (old[std::size_t(lastpos + i)] == neu[std::size_t(lastscan + i)])
                    ++s;
                ++i;
                if (s * 2 - i > best * 2 - lenf) {
                    best = s;
                    lenf = i;
                }
            }
        }
        std::int64_t lenb = 0;
        if (scan < newsize) {
            std::int64_t s = 0;
            std::int64_t best = 0;
            for (std::int64_t i = 1; scan >= lastscan + i && pos >= i; ++i) {
                if (old[std::size_t(pos - i)] == neu[std::size_t(scan - i)])
                    ++s;
                if (s * 2 - i > best * 2 - lenb) {
                    best = s;
                    lenb = i;
                }
            }
        }
        if (lastscan + lenf > scan - lenb) {
            const std::int64_t overlap = (lastscan + lenf) - (scan - lenb);
            std::int64_t s = 0;
            std::int64_t best = 0;
            std::int64_t lens = 0;
            for (std::int64_t i = 0; i < overlap; ++i) {
                if (neu[std::size_t(lastscan + lenf - overlap + i)] ==
                    old[std::size_t(lastpos + lenf - overlap + i)])
                    ++s;
                if (neu[std::size_t(scan - lenb + i)] == old[std::size_t(pos - lenb + i)])
                    --s;
                if (s > best) {
                    best = s;
                    lens = i + 1;
                }
            }
            lenf += lens - overlap;
            lenb -= lens;
        }

        for (std::int64_t i = 0; i < lenf; ++i)
            out.diff.push_back(std::uint8_t(neu[std::size_t(lastscan + i)] - old[std::size_t(lastpos + i)]));
        const std::int64_t extra_len = (scan - lenb) - (lastscan + lenf);
        out.extra.insert(out.extra.end(), neu.begin() + (lastscan + lenf),
                         neu.begin() + (lastscan + lenf + extra_len));
        out.control.push_back(lenf);
        out.control.push_back(extra_len);
        out.control.push_back((pos - lenb) - (lastpos + lenf));

        lastscan = scan - lenb;
        lastpos = pos - lenb;
        lastoffset = pos - scan;
    }
    out.end_pos = lastpos;
}

// One bzip2 stream (block size 900k, as bsdiff writes it) of the parts joined in order.
bytes compress(const std::vector<byte_view>& parts)
{
    bz_stream strm{};
    if (BZ2_bzCompressInit(&strm, 9, 0, 0) != BZ_OK)
        engine::fail("cannot start a bzip2 stream");
    const std::unique_ptr<bz_stream, int (*)(bz_stream*)> guard(&strm, BZ2_bzCompressEnd);

    bytes out;
    std::uint64_t have = 0;
    const auto pump = [&](int action) {
        if (have == out.size())
            out.resize(std::max<std::uint64_t>(out.size() * 2, 1 << 16));
        const std::uint64_t room = std::min<std::uint64_t>(out.size() - have, kBzSlice);
        strm.next_out = reinterpret_cast<char*>(out.data() + have);
        strm.avail_out = unsigned(room);
        const int rc = BZ2_bzCompress(&strm, action);
        have += room - strm.avail_out;
        return rc;
    };
    for (const byte_view part : parts) {
        for (std::uint64_t done = 0; done < part.size();) {
            const std::uint64_t slice = std::min<std::uint64_t>(part.size() - done, kBzSlice);
            strm.next_in = const_cast<char*>(reinterpret_cast<const char*>(part.data() + done));
            strm.avail_in = unsigned(slice);
            while (strm.avail_in > 0)
                if (pump(BZ_RUN) != BZ_RUN_OK)
                    engine::fail("bzip2 compression failed");
            done += slice;
        }
    }
    for (;;) {
        const int rc = pump(BZ_FINISH);
        if (rc == BZ_STREAM_END)
            break;
        if (rc != BZ_FINISH_OK)
            engine::fail("bzip2 compression failed");
    }
    out.resize(have);
    return out;
}

// Runs job(i) for i in [0, count) on up to `threads` threads; rethrows the first failure.
template <typename Job>
void run_parallel(std::size_t count, unsigned threads, const Job& job)
{
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::atomic<bool> failed{false};
    const auto worker = [&] {
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= count || failed.load())
                return;
            try {
                job(i);
            } catch (...) {
                if (!failed.exchange(true))
                    failure = std::current_exception();
                return;
            }
        }
    };
    const std::size_t helpers = std::min<std::size_t>(threads, count) - (count > 0 ? 1 : 0);
    std::vector<std::thread> pool;
    for (std::size_t t = 0; t < helpers; ++t)
        pool.emplace_back(worker);
    worker();
    for (std::thread& t : pool)
        t.join();
    if (failure)
        std::rethrow_exception(failure);
}

}  // namespace

bytes make_delta(byte_view old, byte_view neu, unsigned threads, std::uint64_t piece)
{
    engine::require_threads(threads);
    piece = std::max<std::uint64_t>(piece, 1);

    const suffix_array sa = sort_suffixes(old);

    const std::size_t count = std::size_t((neu.size() + piece - 1) / piece);
    std::vector<piece_delta> pieces(count);
    run_parallel(count, threads, [&](std::size_t i) {
        const std::uint64_t begin = std::uint64_t(i) * piece;
        const std::uint64_t size = std::min<std::uint64_t>(piece, neu.size() - begin);
        match_piece(sa, old, neu.subspan(begin, size), pieces[i]);
    });

    // Each piece was matched from old position 0: the last seek of the piece before it takes the
    // old position back there.
    bytes control;
    std::size_t triples = 0;
    for (const piece_delta& p : pieces)
        triples += p.control.size() / 3;
    control.resize(triples * 24);
    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::vector<std::int64_t>& c = pieces[i].control;
        if (i + 1 < count)
            c.back() -= pieces[i].end_pos;
        for (const std::int64_t value : c) {
            engine::write_offset(control.data() + at, value);
            at += 8;
        }
    }

    std::vector<byte_view> diff_parts;
    std::vector<byte_view> extra_parts;
    for (const piece_delta& p : pieces) {
        diff_parts.emplace_back(p.diff);
        extra_parts.emplace_back(p.extra);
    }
    std::vector<bytes> streams(3);
    run_parallel(3, threads, [&](std::size_t i) {
        if (i == 0)
            streams[0] = compress({byte_view(control)});
        else
            streams[i] = compress(i == 1 ? diff_parts : extra_parts);
    });

    bytes delta;
    delta.resize(engine::kDeltaHeaderSize + streams[0].size() + streams[1].size() + streams[2].size());
    engine::write_delta_header(delta.data(), {std::int64_t(streams[0].size()),
                                              std::int64_t(streams[1].size()), std::int64_t(neu.size())});
    std::uint64_t off = engine::kDeltaHeaderSize;
    for (const bytes& s : streams) {
        if (!s.empty())
            std::memcpy(delta.data() + off, s.data(), s.size());
        off += s.size();
    }
    return delta;
}

}  // namespace tools
