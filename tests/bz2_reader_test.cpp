// The bzip2 reader on streams of many blocks: the same bytes and the same failures on the
// caller's thread alone and on pools of several threads, whatever the sizes of the reads.

#include <bzlib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/files/fault_point.hpp"
#include "engine/streams/bz2_blocks.hpp"
#include "engine/streams/bz2_pool.hpp"
#include "engine/streams/bz2_reader.hpp"
#include "tests/support/files.hpp"

namespace {

using testing_support::buffer;
using testing_support::random_bytes;

// Text, noise and runs, about 1.3 MB: a dozen blocks at block size 1 (100k).
buffer mixed_data()
{
    buffer data;
    for (int i = 0; i < 12; ++i) {
        std::string text;
        for (int j = 0; j < 900; ++j)
            text += "ligne " + std::to_string(i * 1000 + j) + " : le chevalier trouve une carte\n";
        data.insert(data.end(), text.begin(), text.end());
        const buffer noise = random_bytes(40000 + 3000 * i, 20 + i);
        data.insert(data.end(), noise.begin(), noise.end());
        data.insert(data.end(), 5000 + 700 * i, std::uint8_t(i));
    }
    return data;
}

buffer bzip2(const buffer& plain, int level)
{
    buffer packed(plain.size() + plain.size() / 100 + 600);
    unsigned int size = static_cast<unsigned int>(packed.size());
    const int ret = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(packed.data()), &size,
                                             const_cast<char*>(reinterpret_cast<const char*>(plain.data())),
                                             static_cast<unsigned int>(plain.size()), level, 0, 0);
    if (ret != BZ_OK)
        throw std::runtime_error("bzip2 compression failed: " + std::to_string(ret));
    packed.resize(size);
    return packed;
}

// Bit offsets of every magic in a stream made by bzip2 (which has no false ones in these tests).
std::vector<engine::bz2_mark> marks(const buffer& stream)
{
    std::vector<engine::bz2_mark> found;
    std::uint64_t from = 32;
    while (const std::optional<engine::bz2_mark> m = engine::find_bz2_mark(stream, from, UINT64_MAX)) {
        found.push_back(*m);
        if (m->end)
            break;
        from = m->bit + 1;
    }
    return found;
}

void flip_bit(buffer& b, std::uint64_t bit)
{
    b[bit / 8] = std::uint8_t(b[bit / 8] ^ (0x80 >> (bit % 8)));
}

struct read_outcome {
    buffer bytes;
    std::string error;  // empty when the stream was read to its end
    bool pooled = false;
    std::uint64_t merges = 0;     // blocks joined from segments split by false magics
    std::uint64_t peak_held = 0;  // the most memory counted for the reader's blocks, seen between reads
    std::uint64_t peak_kept = 0;  // the most memory their decoded runs really held then
    std::uint64_t streamed = 0;   // blocks decoded on the caller's thread while the pool was held back
    std::uint64_t streamed_own = 0;  // of which by the program's own decoder
    bool queued_while_held = false;  // a block was given to the pool during the hold
    bool fell_back = false;       // the reader went back to the sequential decoder
};

// The memory the runs of a decoded job hold.
std::uint64_t kept(const engine::bz2_job& job)
{
    std::uint64_t n = 0;
    for (const engine::bz2_run& run : job.result.runs)
        n += run.data.capacity();
    return n;
}

// The reader's fault points seen during one read_all.
std::atomic<std::uint64_t> g_joined_blocks{0};
std::atomic<std::uint64_t> g_blocks_on_caller{0};
std::atomic<std::uint64_t> g_blocks_by_own_decoder{0};

void count_points(const char* step)
{
    if (std::strcmp(step, "bz2-joined-block") == 0)
        ++g_joined_blocks;
    else if (std::strcmp(step, "bz2-block-on-caller") == 0)
        ++g_blocks_on_caller;
    else if (std::strcmp(step, "bz2-block-by-own-decoder") == 0)
        ++g_blocks_by_own_decoder;
}

// The bit that the reader takes for one more magic, through the fault number it asks for; 0 for none.
std::uint64_t g_false_mark = 0;

std::uint64_t false_mark_hook(const char* name)
{
    return std::string(name) == "bz2-false-mark" ? g_false_mark : 0;
}

// Reads `stream` to its end in reads of `step` bytes, then checks its tail, as the apply loop does;
// 0 threads is libbz2's sequential decoder alone (no pool), the reference. With `held_for`, the
// pool is held back for that many reads.
read_outcome read_all(const buffer& stream, unsigned threads, std::uint64_t step,
                      std::uint64_t budget = std::uint64_t(64) << 20, std::uint64_t false_mark = 0,
                      std::optional<std::uint64_t> held_for = std::nullopt)
{
    engine::bz2_pool pool;
    std::atomic<bool> hold{held_for.has_value()};
    if (held_for)
        pool.held_back = &hold;
    engine::start_bz2_pool(pool, std::max(threads, 1u), budget);
    read_outcome outcome;
    engine::bz2_reader reader;
    try {
        g_false_mark = false_mark;
        engine::set_fault_number_hook(false_mark != 0 ? false_mark_hook : nullptr);
        g_joined_blocks = 0;
        g_blocks_on_caller = 0;
        g_blocks_by_own_decoder = 0;
        engine::set_fault_hook(count_points);
        engine::open_bz2_reader(reader, stream, "test stream", threads == 0 ? nullptr : &pool);
        outcome.pooled = reader.pool != nullptr;
        buffer chunk(step);
        for (std::uint64_t reads = 1;; ++reads) {
            const std::uint64_t got = engine::read_bz2(reader, chunk.data(), step);
            outcome.bytes.insert(outcome.bytes.end(), chunk.begin(), chunk.begin() + std::ptrdiff_t(got));
            {
                const std::lock_guard lock(pool.mutex);
                if (hold && (!reader.flight.empty() || !pool.queue.empty()))
                    outcome.queued_while_held = true;
                if (held_for && reads >= *held_for)
                    hold = false;
                outcome.peak_held = std::max(outcome.peak_held, reader.held);
                std::uint64_t held = reader.current ? kept(*reader.current) : 0;
                for (const std::shared_ptr<engine::bz2_job>& job : reader.flight)
                    if (job->at == engine::bz2_job::stage::done)
                        held += kept(*job);
                outcome.peak_kept = std::max(outcome.peak_kept, held);
            }
            if (got < step)
                break;
        }
        engine::check_bz2_tail(reader);
    } catch (const std::runtime_error& e) {
        outcome.error = e.what();
    }
    engine::set_fault_number_hook(nullptr);
    engine::set_fault_hook(nullptr);
    outcome.merges = g_joined_blocks;
    outcome.streamed = g_blocks_on_caller;
    outcome.streamed_own = g_blocks_by_own_decoder;
    outcome.fell_back = outcome.pooled && !reader.pool;
    return outcome;
}

struct pool_shape {
    unsigned threads;
    std::uint64_t budget;
    std::optional<std::uint64_t> held_for = std::nullopt;  // reads the pool is held back for
};

// The caller's thread alone, a roomy budget, and one so small that every worker waits for the
// reader at each chunk; a pool held back for the whole stream, and one whose hold ends after a few
// reads.
const std::vector<pool_shape> kShapes = {{1, 64 << 20}, {2, 64 << 20}, {4, 64 << 20}, {8, 64 << 20}, {4, 1},
                                         {4, 64 << 20, UINT64_MAX}, {4, 64 << 20, 3}, {8, 1, 1}};

std::string shape_text(const pool_shape& shape)
{
    return std::to_string(shape.threads) + " threads, budget " + std::to_string(shape.budget) +
           (shape.held_for ? ", held back for " + std::to_string(*shape.held_for) + " reads" : "");
}

TEST(Bz2Reader, ManyBlocksGiveTheSameBytesOnAnyNumberOfThreads)
{
    const buffer plain = mixed_data();
    const buffer stream = bzip2(plain, 1);
    ASSERT_GT(marks(stream).size(), 10u);
    for (const std::uint64_t step : {std::uint64_t(1) << 22, std::uint64_t(1) << 20, std::uint64_t(100000),
                                     std::uint64_t(65536), std::uint64_t(4093), std::uint64_t(24)}) {
        const read_outcome alone = read_all(stream, 0, step);
        EXPECT_FALSE(alone.pooled);
        EXPECT_EQ(alone.error, "");
        EXPECT_EQ(alone.bytes, plain);
        for (const pool_shape& shape : kShapes) {
            SCOPED_TRACE("step " + std::to_string(step) + ", " + shape_text(shape));
            const read_outcome pooled = read_all(stream, shape.threads, step, shape.budget, 0, shape.held_for);
            EXPECT_TRUE(pooled.pooled);
            EXPECT_FALSE(pooled.fell_back);
            EXPECT_EQ(pooled.error, "");
            EXPECT_EQ(pooled.bytes, plain);
            // Held back (or with no workers), the reader gives the pool no block and holds no
            // decoded bytes ahead.
            EXPECT_FALSE(pooled.queued_while_held);
            // Every block bzip2 wrote is one that the program's own decoder takes.
            EXPECT_EQ(pooled.streamed_own, pooled.streamed);
            if (shape.held_for == UINT64_MAX || shape.threads == 1) {
                EXPECT_EQ(pooled.streamed, marks(stream).size() - 1);
                EXPECT_EQ(pooled.peak_held, 0u);
            } else if (shape.held_for) {
                // Once the hold ends, the pool takes over from the next block.
                EXPECT_GE(pooled.streamed, 1u);
                if (step * *shape.held_for < plain.size() / 2) {
                    EXPECT_LT(pooled.streamed, marks(stream).size() - 1);
                }
            } else {
                EXPECT_EQ(pooled.streamed, 0u);
            }
        }
    }
}

TEST(Bz2Reader, OneBlockStreamIsReadOnTheCallersThread)
{
    const buffer plain = random_bytes(50000, 3);
    const read_outcome outcome = read_all(bzip2(plain, 9), 8, 4096);
    EXPECT_FALSE(outcome.pooled);
    EXPECT_EQ(outcome.bytes, plain);
    EXPECT_EQ(outcome.error, "");
}

// A magic that bzip2 never wrote, inside a block: the segment before it does not decode, is joined
// with the next one, and the bytes are those of the stream.
TEST(Bz2Reader, FalseMagicInsideABlockIsJoinedWithTheNextSegment)
{
    const buffer plain = mixed_data();
    const buffer stream = bzip2(plain, 1);
    const std::vector<engine::bz2_mark> m = marks(stream);
    ASSERT_GT(m.size(), 5u);
    const std::vector<std::uint64_t> false_marks = {
        m[2].bit + 1000,                   // inside a middle block
        m[0].bit + 81,                     // right after the first block's CRC
        m[m.size() - 2].bit + 5000,        // inside the last block, before the end marker
    };
    for (const std::uint64_t false_mark : false_marks) {
        for (const pool_shape& shape : kShapes) {
            SCOPED_TRACE("false magic at bit " + std::to_string(false_mark) + ", " + shape_text(shape));
            const read_outcome outcome = read_all(stream, shape.threads, 65536, shape.budget, false_mark, shape.held_for);
            EXPECT_EQ(outcome.error, "");
            EXPECT_EQ(outcome.bytes, plain);
            EXPECT_EQ(outcome.merges, 1u);
        }
    }
}

// Long stretches of zeros cut by single bytes and pages of data at and off the 4 KiB marks, a
// few blocks of about 5 MB each at block size 1.
buffer zeros_and_data()
{
    buffer data;
    const buffer noise = random_bytes(300000, 41);
    std::uint64_t taken = 0;
    auto add_noise = [&](std::uint64_t n) {
        data.insert(data.end(), noise.begin() + std::ptrdiff_t(taken), noise.begin() + std::ptrdiff_t(taken + n));
        taken += n;
    };
    for (int i = 0; i < 3; ++i) {
        data.insert(data.end(), 3 * 1024 * 1024 + 4096 * i, 0);
        data.push_back(std::uint8_t(1 + i));         // one byte between zero pages
        data.insert(data.end(), 4095, 0);
        add_noise(5000);                             // data across a page mark
        data.insert(data.end(), 1024 * 1024 + 3, 0);
        add_noise(4096);
        data.insert(data.end(), 8192 - 1, 0);
        data.push_back(0xff);                        // the last byte of a page
        data.insert(data.end(), 2 * 1024 * 1024, std::uint8_t(7));  // a run of another byte
        data.insert(data.end(), 12345, 0);
    }
    add_noise(70000);
    return data;
}

TEST(Bz2Reader, ZeroRunsMixedWithDataGiveTheSameBytes)
{
    const buffer plain = zeros_and_data();
    const buffer stream = bzip2(plain, 1);
    ASSERT_GT(marks(stream).size(), 4u);
    for (const std::uint64_t step : {std::uint64_t(1) << 22, std::uint64_t(65536), std::uint64_t(4093)}) {
        const read_outcome alone = read_all(stream, 0, step);
        EXPECT_EQ(alone.error, "");
        EXPECT_EQ(alone.bytes, plain);
        for (const pool_shape& shape : kShapes) {
            SCOPED_TRACE("step " + std::to_string(step) + ", " + shape_text(shape));
            const read_outcome pooled = read_all(stream, shape.threads, step, shape.budget, 0, shape.held_for);
            EXPECT_TRUE(pooled.pooled);
            EXPECT_EQ(pooled.error, "");
            EXPECT_EQ(pooled.bytes, plain);
        }
    }
}

// A block of zeros holds almost no memory once decoded; a block of anything else holds all of it,
// however well it packs.
TEST(Bz2Blocks, DecodedMemoryCountsAllButPagesOfZeros)
{
    struct memory_case {
        std::string name;
        buffer plain;
        std::uint64_t at_least;  // memory counted, in bytes
        std::uint64_t at_most;
    };
    buffer half(2 * 1024 * 1024, 0);
    std::fill(half.begin(), half.begin() + 1024 * 1024, std::uint8_t(9));
    const std::vector<memory_case> cases = {
        {"zeros", buffer(4 * 1024 * 1024, 0), 0, 4 * engine::kBz2RunCost},
        {"a run of ones", buffer(4 * 1024 * 1024, 1), 4 * 1024 * 1024, 4 * (engine::kBz2PoolChunk + engine::kBz2RunCost)},
        {"noise", random_bytes(600000, 5), 600000, engine::kBz2PoolChunk + engine::kBz2RunCost},
        {"small noise", random_bytes(30000, 6), 30000, 30000 + engine::kBz2RunCost},
        {"half ones, half zeros", half, 1024 * 1024, 1024 * 1024 + 4 * engine::kBz2RunCost},
    };
    for (const memory_case& c : cases) {
        SCOPED_TRACE(c.name);
        const buffer stream = bzip2(c.plain, 9);
        const std::vector<engine::bz2_mark> m = marks(stream);
        ASSERT_EQ(m.size(), 2u);
        ASSERT_TRUE(m[1].end);
        const engine::bz2_block_result r = engine::decode_bz2_block(
            stream, m[0].bit, m[1].bit, '9', engine::kBz2PoolChunk, [](std::uint64_t, engine::bytes&) { return true; },
            "test stream");
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.size, c.plain.size());
        buffer joined;
        for (const engine::bz2_run& run : r.runs) {
            joined.insert(joined.end(), run.zeros, 0);
            joined.insert(joined.end(), run.data.begin(), run.data.end());
        }
        EXPECT_EQ(joined, c.plain);
        EXPECT_GE(r.memory, c.at_least);
        EXPECT_LE(r.memory, c.at_most);
    }
}

// Magics planted at every shift, overlapping, at the edges of the buffer and of the range looked in:
// the first one found is the first a plain bit-by-bit search finds.
TEST(Bz2Blocks, MarkSearchFindsTheFirstMagicAtAnyShift)
{
    const auto plain_search = [](const buffer& b, std::uint64_t from, std::uint64_t to) -> std::optional<engine::bz2_mark> {
        const auto bits48 = [&](std::uint64_t at) {
            std::uint64_t v = 0;
            for (std::uint64_t k = 0; k < 48; ++k)
                v = v << 1 | ((b[(at + k) / 8] >> (7 - (at + k) % 8)) & 1);
            return v;
        };
        for (std::uint64_t at = from; at < to && at + 48 <= b.size() * 8; ++at) {
            const std::uint64_t v = bits48(at);
            if (v == engine::kBz2BlockMagic || v == engine::kBz2EndMagic)
                return engine::bz2_mark{at, v == engine::kBz2EndMagic};
        }
        return std::nullopt;
    };
    const auto plant = [](buffer& b, std::uint64_t at, std::uint64_t magic) {
        for (std::uint64_t k = 0; k < 48; ++k) {
            const std::uint8_t mask = std::uint8_t(0x80 >> ((at + k) % 8));
            if ((magic >> (47 - k)) & 1)
                b[(at + k) / 8] = std::uint8_t(b[(at + k) / 8] | mask);
            else
                b[(at + k) / 8] = std::uint8_t(b[(at + k) / 8] & ~mask);
        }
    };
    std::uint64_t state = 12345;
    const auto next = [&](std::uint64_t n) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return (state >> 33) % n;
    };
    for (int round = 0; round < 300; ++round) {
        buffer b = random_bytes(6 + next(90), std::uint32_t(round));
        const std::uint64_t bits = b.size() * 8;
        for (std::uint64_t k = next(4); k-- > 0;) {
            const std::uint64_t at = k == 0 ? bits - 48 : next(bits - 47);  // one at the very end now and then
            plant(b, at, next(2) != 0 ? engine::kBz2BlockMagic : engine::kBz2EndMagic);
        }
        for (int look = 0; look < 20; ++look) {
            const std::uint64_t from = next(bits + 2);
            const std::uint64_t to = look % 5 == 0 ? UINT64_MAX : from + next(bits + 2 - from + 1);
            SCOPED_TRACE("round " + std::to_string(round) + ", bits [" + std::to_string(from) + ", " +
                         std::to_string(to) + ") of " + std::to_string(bits));
            const std::optional<engine::bz2_mark> want = plain_search(b, from, to);
            const std::optional<engine::bz2_mark> got = engine::find_bz2_mark(b, from, to);
            ASSERT_EQ(got.has_value(), want.has_value());
            if (want) {
                EXPECT_EQ(got->bit, want->bit);
                EXPECT_EQ(got->end, want->end);
            }
        }
    }
}

// A segment whose end lies past the stream's bytes (a false mark near the end of a cut stream)
// fails as a cut block does, reading nothing past the input.
TEST(Bz2Reader, SegmentRunningPastTheInputFailsWithoutReadingPastIt)
{
    const buffer packed = bzip2(random_bytes(5000, 8), 9);
    const buffer stream(packed.begin(), packed.end());  // no spare capacity after its last byte
    const std::vector<engine::bz2_mark> m = marks(stream);
    ASSERT_EQ(m.size(), 2u);
    for (const std::uint64_t past : {std::uint64_t(1), std::uint64_t(7), std::uint64_t(8), std::uint64_t(496)}) {
        SCOPED_TRACE(past);
        const std::uint64_t end = std::uint64_t(stream.size()) * 8 + past;
        for (const std::uint64_t begin : {m[0].bit, std::uint64_t(stream.size()) * 8, end - 81}) {
            const engine::bz2_block_result r = engine::decode_bz2_block(
                stream, begin, end, '9', engine::kBz2PoolChunk, [](std::uint64_t, engine::bytes&) { return true; },
                "test stream");
            EXPECT_FALSE(r.ok);
        }
    }
}

// Under a budget smaller than a block, only the block the reader needs next is decoded beyond it:
// blocks of zeros take next to nothing, and blocks that pack as well but are not zeros count in full.
TEST(Bz2Reader, SmallBudgetHoldsNoMoreThanTheNextBlock)
{
    const std::uint64_t budget = std::uint64_t(2) << 20;
    const std::uint64_t block = engine::max_bz2_block_output('1');
    const std::uint64_t chunk = engine::kBz2PoolChunk + engine::kBz2RunCost;
    struct budget_case {
        std::string name;
        buffer plain;
        std::uint64_t at_most;
    };
    const std::vector<budget_case> cases = {
        {"zeros", buffer(30 * 1024 * 1024, 0), budget + chunk},
        {"a run of ones", buffer(30 * 1024 * 1024, 1), budget + block + 2 * chunk},
    };
    for (const budget_case& c : cases) {
        const buffer stream = bzip2(c.plain, 1);
        ASSERT_GT(marks(stream).size(), 5u);
        for (const unsigned threads : {2u, 8u}) {
            SCOPED_TRACE(c.name + ", " + std::to_string(threads) + " threads");
            const read_outcome outcome = read_all(stream, threads, 65536, budget);
            EXPECT_EQ(outcome.error, "");
            EXPECT_EQ(outcome.bytes, c.plain);
            EXPECT_LE(outcome.peak_held, c.at_most);
            EXPECT_LE(outcome.peak_kept, c.at_most);
        }
    }
}

// Damaged, cut and padded streams: on a pool, the same bytes and the same failure as on the
// caller's thread, which reads them as libbz2 always has.
TEST(Bz2Reader, DamagedStreamsFailAsOnTheCallersThread)
{
    const buffer plain = mixed_data();
    const buffer stream = bzip2(plain, 1);
    const std::vector<engine::bz2_mark> m = marks(stream);
    ASSERT_TRUE(m.back().end);
    const std::uint64_t end_bit = m.back().bit;

    struct damage_case {
        std::string name;
        buffer stream;
        std::string message;  // empty: the stream reads to its end
        bool whole = false;   // every byte of the stream comes out
    };
    std::vector<damage_case> cases;
    {
        buffer b = stream;
        flip_bit(b, m[3].bit + 48 + 5);
        cases.push_back({"wrong block CRC", b, "test stream is corrupt (bzip2 data error after "});
    }
    {
        buffer b = stream;
        flip_bit(b, m.back().bit + 48 + 7);
        cases.push_back({"wrong stream CRC", b, "test stream is corrupt (bzip2 data error after " +
                                                    std::to_string(plain.size()) + " decoded bytes)"});
    }
    {
        buffer b = stream;
        for (std::uint64_t bit = m[4].bit + 2000; bit < m[4].bit + 2400; bit += 7)
            flip_bit(b, bit);
        cases.push_back({"damaged block data", b, "test stream is corrupt"});
    }
    {
        buffer b = stream;
        for (std::uint64_t bit = m[0].bit + 3000; bit < m[0].bit + 3100; bit += 3)
            flip_bit(b, bit);
        cases.push_back({"damaged first block", b, "test stream is corrupt"});
    }
    cases.push_back({"cut inside a block", buffer(stream.begin(), stream.begin() + std::ptrdiff_t(m[5].bit / 8 - 100)),
                     "test stream is truncated"});
    cases.push_back({"cut before the end marker", buffer(stream.begin(), stream.begin() + std::ptrdiff_t(end_bit / 8)),
                     "test stream is truncated"});
    cases.push_back({"cut inside the stream CRC",
                     buffer(stream.begin(), stream.begin() + std::ptrdiff_t((end_bit + 48) / 8 + 2)),
                     "test stream is truncated"});
    {
        buffer b = stream;
        const buffer garbage = random_bytes(3000, 9);
        b.insert(b.end(), garbage.begin(), garbage.end());
        cases.push_back({"garbage after the end marker", b, "", true});
    }
    {
        buffer b = stream;
        const buffer second = bzip2(random_bytes(300000, 10), 1);
        b.insert(b.end(), second.begin(), second.end());
        cases.push_back({"a second stream after the end marker", b, "", true});
    }
    {
        buffer b = stream;
        flip_bit(b, m[6].bit + 10);  // the magic itself: bzip2 finds garbage where a block starts
        cases.push_back({"damaged block magic", b, "test stream is corrupt (bzip2 data error after "});
    }

    for (const damage_case& c : cases) {
        for (const std::uint64_t step : {std::uint64_t(1) << 22, std::uint64_t(4093)}) {
            const read_outcome alone = read_all(c.stream, 0, step);
            SCOPED_TRACE(c.name + ", reads of " + std::to_string(step));
            if (c.message.empty()) {
                EXPECT_EQ(alone.error, "");
            } else {
                EXPECT_NE(alone.error.find(c.message), std::string::npos) << alone.error;
            }
            if (c.whole) {
                EXPECT_EQ(alone.bytes, plain);
            }
            for (const pool_shape& shape : kShapes) {
                SCOPED_TRACE(shape_text(shape));
                const read_outcome pooled = read_all(c.stream, shape.threads, step, shape.budget, 0, shape.held_for);
                EXPECT_EQ(pooled.error, alone.error);
                EXPECT_EQ(pooled.bytes, alone.bytes);
            }
        }
    }
}

}  // namespace
