#include "tools/corvane_patch/bsdiff_encode.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/files/thread_count.hpp"
#include "engine/files/worker_pool.hpp"
#include "engine/formats/delta_format.hpp"
#include "engine/streams/bsdiff.hpp"
#include "tools/corvane_patch/bsdiff_encode_bz2.hpp"
#include "tools/corvane_patch/bsdiff_encode_index.hpp"

namespace tools {
namespace {

using engine::byte_view;
using engine::bytes;

// A match must beat the bytes that already line up with the current old offset by more than this
// before a new control entry is worth its 24 bytes.
constexpr std::int64_t kMinGain = 8;
// bsdiff writes its streams with bzip2's largest blocks.
constexpr int kBzLevel = 9;

// What one slice of the new bytes turns into. The slice is matched as if it were a whole new
// file, starting at old position 0; `end_pos` is the old position that its last entry leaves.
struct slice_delta {
    std::vector<std::int64_t> control;  // triples
    bytes diff;
    bytes extra;
    std::int64_t end_pos = 0;
};

// The longest match of a prefix of neu[scan...]: the one the index finds, or the current old
// offset carried on when that is at least as long. Carrying on is checked directly, so a long
// stretch of unchanged bytes is crossed in one step whether or not its old bytes are indexed; the
// index is asked only where the filter says a match may start.
std::uint64_t find_match(const suffix_index& index, byte_view old, byte_view neu, std::int64_t scan,
                         std::int64_t lastoffset, std::int64_t& pos)
{
    const byte_view target = neu.subspan(std::size_t(scan));
    // Where no match is found the next call is for the next byte: its filter word is fetched
    // meanwhile.
    if (target.size() >= kFilterWindow + 4)
        prefetch_filter(index, target.data() + 4);
    std::uint64_t len = 0;
    std::uint64_t found = 0;
    if (target.size() < kFilterWindow || may_match(index, target.data()))
        len = search(index, target, found);
    const std::int64_t carried = scan + lastoffset;
    if (carried >= 0 && std::uint64_t(carried) < old.size()) {
        const std::uint64_t same = common_prefix(old.data() + carried, old.size() - std::uint64_t(carried),
                                                 target.data(), target.size());
        if (same >= len && same > 0) {
            pos = carried;
            return same;
        }
    }
    pos = std::int64_t(found);
    return len;
}

void match_slice(const suffix_index& index, byte_view neu, slice_delta& out)
{
    const byte_view old = index.old;
    const std::int64_t oldsize = std::int64_t(old.size());
    const std::int64_t newsize = std::int64_t(neu.size());
    const auto lines_up = [&](std::int64_t at_new, std::int64_t offset) {
        const std::int64_t at_old = at_new + offset;
        return at_old >= 0 && at_old < oldsize && old[std::size_t(at_old)] == neu[std::size_t(at_new)];
    };

    out.diff.reserve(neu.size());
    std::int64_t scan = 0;
    std::int64_t len = 0;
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
            len = std::int64_t(find_match(index, old, neu, scan, lastoffset, pos));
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


// One of the delta's three streams, compressed as it is made.
struct stream_maker {
    bz2_splitter splitter = start_split(kBzLevel);
    bz2_writer writer = start_bz2(kBzLevel);
    std::vector<bytes> blocks;  // cut, waiting to be compressed
};

// Compresses the blocks waiting in every stream, on `threads` threads beside `more` (further jobs,
// numbered from 0), and adds them to their streams in order.
template <typename More>
void compress_waiting(std::vector<stream_maker>& streams, unsigned threads, std::size_t more_jobs, const More& more)
{
    std::vector<std::pair<std::size_t, std::size_t>> jobs;  // stream, block
    for (std::size_t s = 0; s < streams.size(); ++s)
        for (std::size_t b = 0; b < streams[s].blocks.size(); ++b)
            jobs.emplace_back(s, b);
    std::vector<bz2_block> done(jobs.size());
    // The blocks go first: they hold the most memory.
    engine::run_parallel(jobs.size() + more_jobs, threads, [&](std::size_t i) {
        if (i < jobs.size()) {
            bytes& input = streams[jobs[i].first].blocks[jobs[i].second];
            done[i] = compress_bz2_block(input, kBzLevel);
            bytes().swap(input);
        } else {
            more(i - jobs.size());
        }
    });
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        append_bz2(streams[jobs[i].first].writer, done[i]);
        bz2_block().stream.swap(done[i].stream);
    }
    for (stream_maker& s : streams)
        s.blocks.clear();
}

}  // namespace

bytes make_delta(byte_view old, byte_view neu, unsigned threads, std::uint64_t slice, unsigned step)
{
    engine::require_threads(threads);
    slice = std::max<std::uint64_t>(slice, 1);
    if (step == 0)
        step = index_step(old.size());

    const suffix_index index = build_index(old, step, threads);

    // The new bytes go through in windows of a few slices per thread: a window's slices are
    // matched while the blocks cut from the window before are compressed; then its slices are cut
    // into blocks in order. Memory stays a few slices per thread whatever the sizes.
    const std::uint64_t count = (neu.size() + slice - 1) / slice;
    const std::uint64_t window = std::max<std::uint64_t>(4, std::uint64_t(threads) * 4);
    std::vector<stream_maker> streams(3);
    std::vector<slice_delta> slices;
    for (std::uint64_t first = 0;; first += window) {
        const std::uint64_t last = std::min(count, first + window);
        slices.assign(std::size_t(last > first ? last - first : 0), slice_delta{});
        compress_waiting(streams, threads, slices.size(), [&](std::size_t k) {
            const std::uint64_t begin = (first + k) * slice;
            const std::uint64_t size = std::min<std::uint64_t>(slice, neu.size() - begin);
            match_slice(index, neu.subspan(begin, size), slices[k]);
        });
        if (slices.empty())
            break;
        for (std::size_t k = 0; k < slices.size(); ++k) {
            slice_delta& p = slices[k];
            // Each slice was matched from old position 0: the last seek of the slice before it
            // takes the old position back there.
            if (first + k + 1 < count)
                p.control.back() -= p.end_pos;
            bytes control(p.control.size() * 8);
            for (std::size_t v = 0; v < p.control.size(); ++v)
                engine::write_offset(control.data() + v * 8, p.control[v]);
            split_bz2(streams[0].splitter, control, streams[0].blocks);
            split_bz2(streams[1].splitter, p.diff, streams[1].blocks);
            split_bz2(streams[2].splitter, p.extra, streams[2].blocks);
            p = slice_delta{};
        }
    }
    for (stream_maker& s : streams)
        finish_split(s.splitter, s.blocks);
    compress_waiting(streams, threads, 0, [](std::size_t) {});

    std::vector<bytes> made;
    for (stream_maker& s : streams)
        made.push_back(finish_bz2(s.writer));
    bytes delta(engine::kDeltaHeaderSize + made[0].size() + made[1].size() + made[2].size());
    engine::write_delta_header(delta.data(), {std::int64_t(made[0].size()), std::int64_t(made[1].size()),
                                              std::int64_t(neu.size())});
    std::uint64_t off = engine::kDeltaHeaderSize;
    for (const bytes& s : made) {
        if (!s.empty())
            std::memcpy(delta.data() + off, s.data(), s.size());
        off += s.size();
    }
    return delta;
}

}  // namespace tools
