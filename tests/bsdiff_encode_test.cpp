/*
 * Checks the delta encoder from its finished output down to its parts. Deltas from make_delta are
 * applied by both the engine and bspatch and must restore the new bytes exactly; their size,
 * header and independence from the thread count are tested too. Below that, the suffix index is
 * held against a plain comparison sort and a brute-force search, and the block-wise bzip2 writer
 * against libbz2 compressing the same input in one call. Inputs come from fixed seeds and
 * patterns, and SCOPED_TRACE names the case that failed.
 */
#include "tools/corvane_patch/bsdiff_encode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <bzlib.h>

#include "tools/corvane_patch/bsdiff_encode_bz2.hpp"
#include "tools/corvane_patch/bsdiff_encode_index.hpp"

#include "engine/streams/bsdiff.hpp"
#include "tests/support/bsdiff_tool.hpp"
#include "tests/support/files.hpp"

namespace {

using testing_support::buffer;
using testing_support::random_bytes;

buffer as_buffer(const engine::bytes& data)
{
    return buffer(data.begin(), data.end());
}

// `data` with every `step`-th byte changed.
buffer with_edits(buffer data, std::size_t step)
{
    // Edits start half a step in: step 5 changes bytes 2, 7, 12 and so on. XOR with a nonzero
    // value always alters the byte. A step of 0 would never end, and data no longer than step / 2
    // stays as it was.
    for (std::size_t i = step / 2; i < data.size(); i += step)
        data[i] = std::uint8_t(data[i] ^ 0x5a);
    return data;
}

// `data` with `inserted` put in at `at` and `removed` bytes taken out further on.
buffer with_insertion(const buffer& data, std::size_t at, const buffer& inserted, std::size_t removed)
{
    buffer out(data.begin(), data.begin() + std::ptrdiff_t(at));
    out.insert(out.end(), inserted.begin(), inserted.end());
    // The removal starts halfway between the insertion and the end, and resume + removed must not
    // pass the end. With 300000 bytes, at = 1000 and removed = 7000, resume is 150500, bytes
    // 150500 to 157499 vanish, and 5000 inserted bytes give 298000 in all.
    const std::size_t resume = at + (data.size() - at) / 2;
    out.insert(out.end(), data.begin() + std::ptrdiff_t(at), data.begin() + std::ptrdiff_t(resume));
    out.insert(out.end(), data.begin() + std::ptrdiff_t(resume + removed), data.end());
    return out;
}

// Text-like bytes with long repeats, the kind of data a translation changes.
buffer text_like(std::size_t size, std::uint32_t seed)
{
    const buffer words = random_bytes(4096, seed);
    buffer out;
    out.reserve(size);
    for (std::size_t i = 0; out.size() < size; ++i) {
        // A byte times 8 is at most 2040, so words start at one of 256 places and the same words
        // keep coming back. With len at most 14, start + k stays well inside the 4096 bytes. Both
        // table indices repeat after 4096 words, so the whole text repeats too, after 61440 bytes
        // at the latest.
        const std::size_t start = words[i % words.size()] * 8u % 4000u;
        const std::size_t len = 3 + words[(i * 7) % words.size()] % 12;
        // The size is checked for each letter and again before the space, so the last word may be
        // cut short but the result has exactly the size asked for.
        for (std::size_t k = 0; k < len && out.size() < size; ++k)
            out.push_back(std::uint8_t('a' + words[start + k] % 26));
        if (out.size() < size)
            out.push_back(' ');
    }
    return out;
}

struct delta_case {
    std::string name;
    buffer old;
    buffer neu;
    std::uint64_t slice = tools::kDeltaSlice;
    // Handed to make_delta unchanged; the cases that ask for a sparser index set it to 2 or 8.
    unsigned step = 0;
};

std::vector<delta_case> delta_cases()
{
    const buffer base = random_bytes(300000, 1);
    const buffer text = text_like(200000, 2);
    std::vector<delta_case> cases;
    cases.push_back({"identical", base, base});
    cases.push_back({"sparse edits", base, with_edits(base, 997)});
    cases.push_back({"dense edits", base, with_edits(base, 5)});
    cases.push_back({"insertion and removal", base, with_insertion(base, 1000, random_bytes(5000, 3), 7000)});
    cases.push_back({"text grows", text, with_insertion(text, 50000, text_like(9000, 4), 100)});
    cases.push_back({"empty old", {}, random_bytes(5000, 5)});
    cases.push_back({"empty new", base, {}});
    cases.push_back({"both empty", {}, {}});
    cases.push_back({"one byte each", {7}, {9}});
    cases.push_back({"unrelated", random_bytes(40000, 6), random_bytes(50000, 7)});
    cases.push_back({"zero runs", buffer(100000, 0), with_edits(buffer(120000, 0), 4099)});
    // Small slices put many slice seams inside matches, insertions and the end of the data.
    cases.push_back({"small slices", base, with_insertion(with_edits(base, 301), 777, random_bytes(3000, 8), 50), 4096});
    // With a slice of 1, each of the seven new bytes is a slice of its own, so no match can run on
    // inside a slice.
    cases.push_back({"slice per byte", {1, 2, 3, 4, 5, 6}, {6, 1, 2, 3, 9, 4, 5}, 1});
    // One old position in eight indexed, as for a whole game: matches are found at any offset.
    cases.push_back({"indexed every 8th byte", base, with_insertion(with_edits(base, 613), 4321, random_bytes(777, 9), 999),
                     tools::kDeltaSlice, 8});
    cases.push_back({"every 8th byte, text", text, with_insertion(text, 333, text_like(5000, 10), 77), 8192, 8});
    // At step 2 the last indexed position in 1001 bytes is 1000, where a single byte is left to
    // compare.
    cases.push_back({"every 2nd byte, tail shorter than a word", random_bytes(1001, 13), random_bytes(1003, 13), 64, 2});
    return cases;
}

TEST(MakeDelta, AppliesExactlyWithBspatchAndTheEngine)
{
    for (const delta_case& c : delta_cases()) {
        SCOPED_TRACE(c.name);
        const engine::bytes delta = tools::make_delta(c.old, c.neu, 3, c.slice, c.step);
        // Two separate readers apply the same delta, so a misreading of the format shared by the
        // encoder and the engine would still show up in bspatch.
        const engine::bytes ours = engine::apply_delta(c.old, delta, 1);
        EXPECT_EQ(as_buffer(ours), c.neu);
        EXPECT_EQ(testing_support::run_bspatch(c.old, as_buffer(delta)), c.neu);
    }
}

TEST(MakeDelta, RandomMegabytesWithMovedBlocks)
{
    // A few MiB whose blocks were shuffled, edited and partly replaced, cut into several slices.
    const buffer old = random_bytes(3 << 20, 11);
    buffer neu;
    const std::size_t block = 64 << 10;
    const buffer fresh = random_bytes(block, 12);
    for (std::size_t b = 0; b < old.size() / block; ++b) {
        // There are 48 blocks, and 17 shares no factor with 48, so the order 0, 17, 34, 3 and so
        // on visits each old block once.
        const std::size_t from = ((b * 17) % (old.size() / block)) * block;
        // This holds for b = 4, 13, 22, 31 and 40. The fresh block is not in the old data, but
        // even five full copies, 320 KiB, stay below the 768 KiB allowed further down.
        if (b % 9 == 4)
            neu.insert(neu.end(), fresh.begin(), fresh.end());
        else
            neu.insert(neu.end(), old.begin() + std::ptrdiff_t(from), old.begin() + std::ptrdiff_t(from + block));
    }
    neu = with_edits(neu, 10007);
    const engine::bytes delta = tools::make_delta(old, neu, 4, 1 << 20);
    EXPECT_LT(delta.size(), neu.size() / 4);  // the moved blocks are found, not sent again
    EXPECT_EQ(as_buffer(engine::apply_delta(old, delta, 1)), neu);
    EXPECT_EQ(testing_support::run_bspatch(old, as_buffer(delta)), neu);
}

TEST(MakeDelta, SameBytesForAnyNumberOfThreads)
{
    const buffer old = random_bytes(200000, 21);
    const buffer neu = with_insertion(with_edits(old, 333), 5000, random_bytes(2000, 22), 3000);
    // Enough new bytes for several windows of slices.
    buffer big_old = text_like(1 << 19, 23);
    const buffer big_old_tail = random_bytes(1 << 19, 24);
    big_old.insert(big_old.end(), big_old_tail.begin(), big_old_tail.end());
    // The new data has 1343576 bytes, which at 16384 per slice makes 83 slices. Half of the old
    // data is repetitive text with many candidate matches, the other half random bytes.
    const buffer big_neu = with_insertion(with_edits(big_old, 1001), 70000, text_like(300000, 25), 5000);
    for (const unsigned step : {1u, 8u}) {
        SCOPED_TRACE(step);
        // The single-threaded result is the reference. The new data has 199000 bytes, or 13
        // slices, so the run with 32 threads has more threads than slices.
        const engine::bytes one = tools::make_delta(old, neu, 1, 16384, step);
        EXPECT_EQ(tools::make_delta(old, neu, 4, 16384, step), one);
        EXPECT_EQ(tools::make_delta(old, neu, 32, 16384, step), one);
        const engine::bytes big = tools::make_delta(big_old, big_neu, 1, 16384, step);
        EXPECT_EQ(tools::make_delta(big_old, big_neu, 5, 16384, step), big);
        EXPECT_EQ(testing_support::run_bspatch(big_old, as_buffer(big)), big_neu);
    }
}

TEST(MakeDelta, HeaderAnnouncesTheStreams)
{
    const buffer old = random_bytes(10000, 31);
    const buffer neu = with_edits(old, 100);
    const engine::bytes delta = tools::make_delta(old, neu, 1);
    ASSERT_GE(delta.size(), 32u);
    EXPECT_EQ(std::string(delta.begin(), delta.begin() + 8), "BSDIFF40");
    // Reads eight bytes, lowest first, by starting at the highest: 10 27 followed by six zero
    // bytes gives 0x2710, which is 10000. The format keeps a sign in the top bit; lengths are not
    // negative, so it needs no handling here.
    const auto field = [&](std::size_t at) {
        std::uint64_t v = 0;
        for (int i = 7; i >= 0; --i)
            v = v << 8 | delta[at + std::size_t(i)];
        return v;
    };
    EXPECT_EQ(field(24), neu.size());
    // Control and diff streams lie where the header says, each a bzip2 stream.
    const std::uint64_t diff_at = 32 + field(8);
    // The header holds no length for the extra stream: it begins where the diff stream ends and
    // runs to the end of the delta.
    const std::uint64_t extra_at = diff_at + field(16);
    ASSERT_LT(extra_at, delta.size());
    for (const std::uint64_t at : {std::uint64_t(32), diff_at, extra_at}) {
        SCOPED_TRACE(at);
        EXPECT_EQ(std::string(delta.begin() + std::ptrdiff_t(at), delta.begin() + std::ptrdiff_t(at + 3)), "BZh");
    }
}

// The sorted suffixes at every step-th position, as a plain comparison sort gives them.
std::vector<std::uint32_t> sorted_by_hand(const buffer& old, unsigned step)
{
    std::vector<std::uint32_t> positions;
    // Entries count steps, not bytes: entry i stands for the suffix at byte i * step, so 6000
    // bytes at step 8 give 750 entries. The product is widened to 64 bits so that it cannot wrap.
    for (std::uint32_t i = 0; std::uint64_t(i) * step < old.size(); ++i)
        positions.push_back(i);
    std::sort(positions.begin(), positions.end(), [&](std::uint32_t a, std::uint32_t b) {
        // A suffix that is the beginning of another sorts before it. In 5000 zero bytes at step 1
        // the shortest suffix therefore comes first, and the order is 4999, 4998, down to 0.
        return std::lexicographical_compare(old.begin() + std::ptrdiff_t(a * step), old.end(),
                                            old.begin() + std::ptrdiff_t(b * step), old.end());
    });
    return positions;
}

TEST(SuffixIndex, SortsAsAComparisonSortDoesAtAnyStepAndThreadCount)
{
    buffer periodic;
    for (std::size_t i = 0; i < 5000; ++i)
        periodic.push_back(std::uint8_t("abcab"[i % 5]));
    buffer zero_tail = random_bytes(3000, 41);
    // Real zero bytes at the end must stay distinct from the end of the data; a sort that pads
    // short suffixes with zeros and stops there would confuse the two.
    zero_tail.resize(4000, 0);
    const std::vector<std::pair<std::string, buffer>> inputs = {
        {"random", random_bytes(6000, 42)},
        {"zeros", buffer(5000, 0)},
        {"period 5", periodic},
        {"ends in zeros", zero_tail},
        {"text", text_like(6000, 43)},
        {"one byte", {7}},
        {"empty", {}},
    };
    for (const auto& [name, old] : inputs)
        for (const unsigned step : {1u, 2u, 4u, 8u})
            for (const unsigned threads : {1u, 4u}) {
                SCOPED_TRACE(name + ", step " + std::to_string(step) + ", " + std::to_string(threads) + " threads");
                const tools::suffix_index index = tools::build_index(old, step, threads);
                // The same expected order serves for one and four threads, so the sort may leave
                // no tie to thread timing.
                EXPECT_EQ(index.sorted, sorted_by_hand(old, step));
                // Every indexed window passes the filter.
                for (std::uint64_t p = 0; p + tools::kFilterWindow <= old.size(); p += step)
                    ASSERT_TRUE(tools::may_match(index, old.data() + p)) << p;
            }
}

TEST(SuffixIndex, SearchFindsTheLongestMatchAtAnIndexedPosition)
{
    const buffer old = text_like(20000, 51);
    for (const unsigned step : {1u, 8u}) {
        const tools::suffix_index index = tools::build_index(old, step, 2);
        // The bound keeps all 64 target bytes inside the old data. At step 8 a target taken at 997
        // starts between indexed positions, so its own place cannot be the answer and the best
        // match may be shorter than 64.
        for (std::size_t at = 0; at + 64 < old.size(); at += 997) {
            SCOPED_TRACE("step " + std::to_string(step) + ", target at " + std::to_string(at));
            const buffer target(old.begin() + std::ptrdiff_t(at), old.begin() + std::ptrdiff_t(at + 64));
            // The reference tries each indexed position in turn and keeps only the length, as
            // several positions may tie for the longest match.
            std::uint64_t best = 0;
            for (std::uint64_t p = 0; p < old.size(); p += step) {
                std::uint64_t n = 0;
                while (n < target.size() && p + n < old.size() && old[p + n] == target[n])
                    ++n;
                best = std::max(best, n);
            }
            std::uint64_t pos = 0;
            const std::uint64_t len = tools::search(index, target, pos);
            EXPECT_EQ(len, best);
            EXPECT_EQ(pos % step, 0u);
            // Any of the tied positions is acceptable, so the bytes at pos are compared rather
            // than pos itself. This also fixes pos as a byte offset, not an entry number.
            EXPECT_TRUE(std::equal(target.begin(), target.begin() + std::ptrdiff_t(len), old.begin() + std::ptrdiff_t(pos)));
        }
    }
}

// libbz2 compressing the whole input at once.
buffer bzip2_whole(const buffer& input, int level)
{
    // Random input grows slightly under bzip2, hence the spare room: 350000 bytes get 358024.
    // libbz2 takes size as the capacity and sets it to the length written, which the resize below
    // relies on.
    unsigned size = unsigned(input.size() + input.size() / 50 + 1024);
    buffer out(size);
    buffer in = input;
    in.reserve(1);  // libbz2 takes no null input, even an empty one
    // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size, reinterpret_cast<char*>(in.data()),
                                       unsigned(in.size()), level, 0, 0),
              BZ_OK);
    out.resize(size);
    return out;
}

// The input split as the encoder splits it, fed `feed` bytes at a time, each block compressed
// alone, the stream assembled from them.
buffer bzip2_by_blocks(const buffer& input, int level, std::size_t feed)
{
    // The splitter, the block compressor and the writer must all get the same level, since it sets
    // the block size that the stream header announces.
    tools::bz2_splitter splitter = tools::start_split(level);
    std::vector<engine::bytes> blocks;
    for (std::size_t at = 0; at < input.size(); at += feed)
        tools::split_bz2(splitter, engine::byte_view(input).subspan(at, std::min(feed, input.size() - at)), blocks);
    // Has to follow the last feed, as it hands over what the splitter still holds. For empty input
    // the loop above never runs and this is the only splitter call.
    tools::finish_split(splitter, blocks);
    tools::bz2_writer writer = tools::start_bz2(level);
    // Blocks go in input order: both the decoded data and the checksum over the whole stream
    // depend on it.
    for (const engine::bytes& block : blocks)
        tools::append_bz2(writer, tools::compress_bz2_block(block, level));
    return as_buffer(tools::finish_bz2(writer));
}

TEST(Bz2Blocks, StreamIsLibbz2sOwnWhateverTheFeed)
{
    // Runs of every length around the coded sizes' steps (4 and 255), long zero runs that put
    // megabytes in a block, and runs that cross the point where a block fills.
    buffer runs;
    // Lengths run from 1 to 300 and start over. Neighbouring runs get different byte values, also
    // at the wrap (300 gives 52, 1 gives 7), so they never merge into a longer run.
    for (std::size_t len = 1; runs.size() < 700000; len = len % 300 + 1)
        runs.insert(runs.end(), len, std::uint8_t(len * 7));
    // Up to 255 equal bytes are coded as five, so these 3 MiB shrink to about 62000 bytes and fit
    // in one block even at level 1.
    buffer zeros(3 << 20, 0);
    for (std::size_t i = 0; i < zeros.size(); i += 65521)
        zeros[i] = 1;
    // Four equal bytes are followed by a count even when it is zero, so each run takes five bytes
    // and 400000 bytes grow to about 500000 before sorting.
    buffer fours;
    for (std::size_t i = 0; fours.size() < 400000; ++i)
        fours.insert(fours.end(), 4, std::uint8_t(i));
    const std::vector<std::pair<std::string, buffer>> inputs = {
        {"empty", {}},
        {"one byte", {42}},
        {"random", random_bytes(350000, 61)},
        {"runs of 1 to 300", runs},
        {"runs of four", fours},
        {"zeros with a few ones", zeros},
        {"text", text_like(300000, 62)},
    };
    for (const auto& [name, input] : inputs)
        for (const int level : {1, 9})
            for (const std::size_t feed : {std::size_t(1) << 30, std::size_t(4093)}) {
                // Of the inputs above only the zeros exceed a million bytes, so the others are fed
                // both whole and in pieces of 4093.
                if (feed < 65536 && input.size() > 1000000)
                    continue;  // the long input once, whole
                SCOPED_TRACE(name + ", level " + std::to_string(level) + ", fed " + std::to_string(feed));
                const buffer ours = bzip2_by_blocks(input, level, feed);
                // Byte equality asks more than a correct round trip: the block boundaries have to
                // fall exactly where libbz2 puts them.
                EXPECT_EQ(ours, bzip2_whole(input, level));
            }
    // A feed of one byte at a time crosses every check of the splitter.
    EXPECT_EQ(bzip2_by_blocks(runs, 1, 1), bzip2_whole(runs, 1));
}

}  // namespace
