// The bsdiff 4 applier against Debian's bsdiff/bspatch, and on deltas built by hand to go wrong.

#include <bzlib.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/bsdiff.hpp"
#include "tests/support/bsdiff_tool.hpp"
#include "tests/support/files.hpp"

namespace {

using testing_support::buffer;
using testing_support::message_of;
using testing_support::random_bytes;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The streams are decoded on the caller's thread alone and on pools: same bytes, same failures.
const unsigned kThreadCounts[] = {1, 2, 4, 8};

buffer to_buffer(const engine::bytes& b)
{
    return buffer(b.begin(), b.end());
}

buffer concat(std::initializer_list<buffer> parts)
{
    buffer all;
    for (const buffer& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

buffer text(const std::string& s)
{
    return buffer(s.begin(), s.end());
}

// Sign-magnitude 64-bit little-endian, as the delta stores every number.
void put_offset(buffer& out, std::int64_t v)
{
    std::uint64_t m = v < 0 ? std::uint64_t(0) - std::uint64_t(v) : std::uint64_t(v);
    if (v < 0)
        m |= std::uint64_t(1) << 63;
    for (int i = 0; i < 8; ++i)
        out.push_back(std::uint8_t(m >> (8 * i)));
}

buffer bzip2(const buffer& plain, int level = 9)
{
    buffer packed(plain.size() + plain.size() / 100 + 600);
    unsigned int size = static_cast<unsigned int>(packed.size());
    char none = 0;  // libbz2 refuses a null source, even for no bytes
    const int ret = BZ2_bzBuffToBuffCompress(
        reinterpret_cast<char*>(packed.data()), &size,
        plain.empty() ? &none : const_cast<char*>(reinterpret_cast<const char*>(plain.data())),
        static_cast<unsigned int>(plain.size()), level, 0, 0);
    if (ret != BZ_OK)
        throw std::runtime_error("bzip2 compression failed: " + std::to_string(ret));
    packed.resize(size);
    return packed;
}

struct entry {
    std::int64_t diff;
    std::int64_t extra;
    std::int64_t seek;
};

buffer control_bytes(const std::vector<entry>& entries)
{
    buffer c;
    for (const entry& e : entries) {
        put_offset(c, e.diff);
        put_offset(c, e.extra);
        put_offset(c, e.seek);
    }
    return c;
}

// A delta assembled from its parts; the header lengths are those of the packed streams unless
// chosen, and the packed streams can be replaced by raw bytes.
struct delta_writer {
    std::vector<entry> entries;
    buffer diff;
    buffer extra;
    std::optional<std::int64_t> newsize;  // by default the bytes the entries produce
    std::optional<std::int64_t> ctrllen;
    std::optional<std::int64_t> difflen;
    std::optional<buffer> packed_control;
    std::optional<buffer> packed_diff;
    std::optional<buffer> packed_extra;
    std::string magic = "BSDIFF40";
    buffer trailer;
};

buffer write_delta(const delta_writer& w)
{
    const buffer c = w.packed_control ? *w.packed_control : bzip2(control_bytes(w.entries));
    const buffer d = w.packed_diff ? *w.packed_diff : bzip2(w.diff);
    const buffer e = w.packed_extra ? *w.packed_extra : bzip2(w.extra);
    std::int64_t newsize = 0;
    if (w.newsize)
        newsize = *w.newsize;
    else
        for (const entry& en : w.entries)
            newsize += en.diff + en.extra;
    buffer out(w.magic.begin(), w.magic.end());
    put_offset(out, w.ctrllen.value_or(std::int64_t(c.size())));
    put_offset(out, w.difflen.value_or(std::int64_t(d.size())));
    put_offset(out, newsize);
    return concat({out, c, d, e, w.trailer});
}

// Old and new data with the kinds of change a game update makes.
struct pair_case {
    std::string name;
    buffer old;
    buffer neu;
};

std::vector<pair_case> bsdiff_cases()
{
    const buffer base = random_bytes(40000, 1);
    std::vector<pair_case> cases;
    cases.push_back({"identical", base, base});

    buffer edited = base;
    for (std::size_t i = 100; i < edited.size(); i += 997)
        edited[i] = std::uint8_t(edited[i] ^ 0x5a);
    cases.push_back({"small edits", base, edited});

    buffer inserted = base;
    const buffer insert = random_bytes(3000, 2);
    inserted.insert(inserted.begin() + 12345, insert.begin(), insert.end());
    cases.push_back({"insertion", base, inserted});

    cases.push_back({"growth", base, concat({base, random_bytes(25000, 3), base})});
    cases.push_back({"shrinking", base, buffer(base.begin() + 5000, base.begin() + 21000)});
    cases.push_back({"unrelated", base, random_bytes(30000, 4)});
    cases.push_back({"one byte each", text("a"), text("b")});

    // A few MB of mixed data: random runs, text, zero runs, then moved blocks and local edits.
    buffer mixed;
    for (int i = 0; i < 24; ++i) {
        const buffer chunk = random_bytes(60000 + 1000 * i, 10 + i);
        mixed.insert(mixed.end(), chunk.begin(), chunk.end());
        std::string line;
        for (int j = 0; j < 800; ++j)
            line += "entry " + std::to_string(i * 1000 + j) + " = valeur;\n";
        mixed.insert(mixed.end(), line.begin(), line.end());
        mixed.insert(mixed.end(), 20000 + 500 * i, 0);
    }
    buffer remixed(mixed.begin() + mixed.size() / 2, mixed.end());
    remixed.insert(remixed.end(), mixed.begin(), mixed.begin() + mixed.size() / 2);
    for (std::size_t i = 777; i < remixed.size(); i += 40009)
        remixed[i] = std::uint8_t(remixed[i] + 1);
    const buffer tail = random_bytes(150000, 99);
    remixed.insert(remixed.begin() + 1000000, tail.begin(), tail.end());
    cases.push_back({"mixed megabytes", mixed, remixed});
    return cases;
}

TEST(ApplyDelta, MatchesBspatchOnDeltasMadeByBsdiff)
{
    for (const pair_case& c : bsdiff_cases()) {
        SCOPED_TRACE(c.name);
        const buffer delta = testing_support::run_bsdiff(c.old, c.neu);
        const buffer reference = testing_support::run_bspatch(c.old, delta);
        ASSERT_EQ(reference, c.neu);
        const engine::bytes out = engine::apply_delta(c.old, delta);
        EXPECT_EQ(to_buffer(out), reference);
        EXPECT_EQ(out.capacity(), out.size()) << "the output was reserved twice";
        for (const unsigned threads : kThreadCounts) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            EXPECT_EQ(to_buffer(engine::apply_delta(c.old, delta, threads)), reference);
        }
    }
}

// Valid deltas that bsdiff does not write (its mmap refuses empty files) or that use the format's
// corners: each one gives what bspatch gives.
TEST(ApplyDelta, MatchesBspatchOnHandBuiltDeltas)
{
    const buffer old = text("The quick brown fox jumps over the lazy dog");
    struct valid_case {
        std::string name;
        buffer old;
        delta_writer delta;
    };
    std::vector<valid_case> cases;

    delta_writer from_nothing;
    from_nothing.entries = {{0, 6, 0}};
    from_nothing.extra = text("bonjour");  // one byte left over in the stream: ignored
    cases.push_back({"empty old", {}, from_nothing});

    delta_writer to_nothing;
    cases.push_back({"empty new", old, to_nothing});

    delta_writer empty_both;
    cases.push_back({"empty old and new", {}, empty_both});

    // Diff bytes over old positions before the start and past the end count the old byte as 0.
    delta_writer outside;
    outside.entries = {{10, 2, -15}, {10, 0, 1000}, {5, 0, kMax - 2000}, {4, 0, -kMax}};
    outside.diff = random_bytes(29, 5);
    outside.extra = text("++");
    cases.push_back({"reads outside the old bytes", old, outside});

    // Entries past the new size, bytes left in the streams and after the extra stream are ignored.
    delta_writer leftovers;
    leftovers.entries = {{20, 3, 4}, {5, 0, 0}, {999, 999, 999}};
    leftovers.diff = buffer(40, 1);
    leftovers.extra = text("xyzw");
    leftovers.newsize = 28;
    leftovers.trailer = text("trailing garbage");
    cases.push_back({"trailing control entries and garbage", old, leftovers});

    // Sign-magnitude numbers have a negative zero; it means 0.
    delta_writer negative_zero;
    negative_zero.entries = {{0, 3, 0}, {2, 0, 0}};
    buffer control = control_bytes(negative_zero.entries);
    control[7] |= 0x80;
    control[23] |= 0x80;
    negative_zero.packed_control = bzip2(control);
    negative_zero.diff = text("\x05\x06");
    negative_zero.extra = text("abc");
    cases.push_back({"negative zero", old, negative_zero});

    // Entries that produce nothing, up to the cap.
    delta_writer idle;
    idle.entries.assign(std::size_t(1) << 20, entry{0, 0, 0});
    idle.entries.push_back({3, 0, 0});
    idle.diff = text("\x01\x01\x01");
    cases.push_back({"idle entries up to the cap", old, idle});

    // Streams of many blocks (100k each), which the pools decode a block per thread.
    delta_writer blocks;
    const buffer big_old = random_bytes(900000, 11);
    blocks.entries = {{700000, 300000, 100000}, {200000, 250000, -500000}};
    blocks.diff = random_bytes(900000, 12);
    for (std::size_t i = 0; i < blocks.diff.size(); i += 3)
        blocks.diff[i] = 0;
    blocks.extra = random_bytes(550000, 13);
    blocks.packed_control = bzip2(control_bytes(blocks.entries), 1);
    blocks.packed_diff = bzip2(blocks.diff, 1);
    blocks.packed_extra = bzip2(blocks.extra, 1);
    cases.push_back({"streams of many blocks", big_old, blocks});

    for (const valid_case& c : cases) {
        SCOPED_TRACE(c.name);
        const buffer delta = write_delta(c.delta);
        const buffer reference = testing_support::run_bspatch(c.old, delta);
        for (const unsigned threads : kThreadCounts) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            EXPECT_EQ(to_buffer(engine::apply_delta(c.old, delta, threads)), reference);
        }
    }
}

// The old position may go to either end of its 64-bit range (bspatch itself crashes there); reads
// keep to the old bytes and count the old byte as 0 outside them.
TEST(ApplyDelta, SeeksToTheFarEndsReadZeros)
{
    const buffer old = text("The quick brown fox");
    delta_writer w;
    w.entries = {{0, 0, -kMax}, {8, 0, kMax}, {8, 0, kMax - 24}, {8, 0, -kMax}, {3, 0, 0}};
    w.diff = random_bytes(27, 6);
    buffer expected = w.diff;
    for (int i = 0; i < 8; ++i)
        expected[8 + i] = std::uint8_t(expected[8 + i] + old[8 + i]);
    for (int i = 0; i < 3; ++i)
        expected[24 + i] = std::uint8_t(expected[24 + i] + old[i]);
    EXPECT_EQ(to_buffer(engine::apply_delta(old, write_delta(w))), expected);
}

// Deltas that do not fit: each fails with a message naming what disagreed, never crashes, reads
// out of bounds (the sanitizer build watches) or reserves the declared size.
TEST(ApplyDelta, RejectsHostileDeltas)
{
    const buffer old = random_bytes(5000, 7);
    delta_writer good;
    good.entries = {{3000, 100, 500}, {1000, 50, -4000}};
    good.diff = random_bytes(4000, 8);
    good.extra = random_bytes(150, 9);
    const buffer good_delta = write_delta(good);
    ASSERT_EQ(to_buffer(engine::apply_delta(old, good_delta)),
              testing_support::run_bspatch(old, good_delta));

    struct hostile_case {
        std::string name;
        buffer delta;
        std::string message;
    };
    std::vector<hostile_case> cases;
    auto with = [&](auto change) {
        delta_writer w = good;
        change(w);
        return write_delta(w);
    };

    cases.push_back({"empty", {}, "delta is empty"});
    cases.push_back({"header cut short", buffer(good_delta.begin(), good_delta.begin() + 31),
                     "cut short in its header (31 of 32"});
    cases.push_back({"bad magic", with([](delta_writer& w) { w.magic = "BSDIFF41"; }),
                     "does not start with BSDIFF40"});
    cases.push_back({"header alone", buffer(good_delta.begin(), good_delta.begin() + 32),
                     "control stream runs past the delta"});
    buffer bare_header = text("BSDIFF40");
    bare_header.resize(32, 0);
    cases.push_back({"header alone with zero lengths", bare_header, "control stream is truncated"});
    cases.push_back({"negative control length", with([](delta_writer& w) { w.ctrllen = -1; }),
                     "negative length (control -1"});
    cases.push_back({"negative diff length", with([](delta_writer& w) { w.difflen = -kMax; }),
                     "diff -9223372036854775807"});
    cases.push_back({"negative new size", with([](delta_writer& w) { w.newsize = -1 - kMax / 2; }),
                     "new size -4611686018427387904"});
    cases.push_back({"control length past the delta", with([](delta_writer& w) { w.ctrllen = kMax; }),
                     "control stream runs past the delta (9223372036854775807 bytes"});
    cases.push_back({"diff length past the delta", with([](delta_writer& w) { w.difflen = kMax; }),
                     "diff stream runs past the delta (9223372036854775807 bytes"});
    cases.push_back({"diff length one past the delta",
                     with([&](delta_writer& w) {
                         w.difflen = std::int64_t(good_delta.size() - 32 - bzip2(control_bytes(good.entries)).size() + 1);
                     }),
                     "diff stream runs past the delta"});
    cases.push_back({"entry with negative diff length",
                     with([](delta_writer& w) { w.entries[1].diff = -5; w.newsize = 4250; }),
                     "entry 1 has a negative length (diff -5"});
    cases.push_back({"entry with negative extra length",
                     with([](delta_writer& w) { w.entries[0].extra = -kMax; w.newsize = 4250; }),
                     "entry 0 has a negative length (diff 3000, extra -9223372036854775807"});
    cases.push_back({"diff past the new size",
                     with([](delta_writer& w) { w.entries[1].diff = 2000; w.newsize = 4250; }),
                     "entry 1 runs past the new size (newpos 3100 + diff 2000 > 4250)"});
    cases.push_back({"extra past the new size",
                     with([](delta_writer& w) { w.entries[1].extra = 51; w.newsize = 4150; }),
                     "entry 1 runs past the new size (newpos 3100 + diff 1000 + extra 51 > 4150)"});
    cases.push_back({"oversized diff length",
                     with([](delta_writer& w) {
                         w.entries = {{std::int64_t(1) << 30, 0, 0}};
                         w.newsize = std::int64_t(1) << 30;
                     }),
                     "diff stream ends early (entry 0 needs 1073741824 more bytes at new position 0, "
                     "the stream has 4000)"});
    cases.push_back({"huge new size the streams do not fill",
                     with([](delta_writer& w) { w.newsize = std::int64_t(1) << 30; }),
                     "control stream ends at new position 4150 of new size 1073741824"});
    cases.push_back({"new size beyond any memory",
                     with([](delta_writer& w) { w.newsize = std::int64_t(1) << 60; }),
                     "new size of 1152921504606846976 bytes, more than this machine's memory"});
    cases.push_back({"new size the streams do not fill",
                     with([](delta_writer& w) { w.newsize = 4151; }),
                     "control stream ends at new position 4150 of new size 4151"});
    cases.push_back({"diff stream ends early",
                     with([](delta_writer& w) { w.diff.resize(3999); }),
                     "diff stream ends early (entry 1 needs 1000 more bytes at new position 3100, "
                     "the stream has 999)"});
    cases.push_back({"extra stream ends early",
                     with([](delta_writer& w) { w.extra.resize(120); }),
                     "extra stream ends early (entry 1 needs 50 more bytes at new position 4100"});
    cases.push_back({"control entry cut short",
                     with([](delta_writer& w) {
                         buffer c = control_bytes(w.entries);
                         c.resize(40);
                         w.packed_control = bzip2(c);
                     }),
                     "entry 1 has 16 of 24 bytes"});
    cases.push_back({"seek past the top of the old position",
                     with([](delta_writer& w) { w.entries[0].seek = kMax - 3000; }),
                     "entry 1 takes the old position out of range (oldpos 9223372036854775807 + 1000)"});
    cases.push_back({"seek past the bottom of the old position",
                     with([](delta_writer& w) {
                         w.entries = {{10, 0, -kMax}, {0, 0, -kMax}, {10, 0, 0}};
                         w.diff.resize(20);
                     }),
                     "entry 1 takes the old position out of range (oldpos -9223372036854775797 + "
                     "-9223372036854775807)"});

    // Damaged bzip2 streams.
    const buffer packed_diff = bzip2(good.diff);
    cases.push_back({"control stream not bzip2",
                     with([](delta_writer& w) { w.packed_control = text("not a bzip2 stream at all"); }),
                     "control stream is corrupt (bzip2 not a bzip2 stream"});
    cases.push_back({"diff stream with damaged data",
                     with([&](delta_writer& w) {
                         buffer d = packed_diff;
                         for (std::size_t i = 60; i < d.size() - 20; i += 50)
                             d[i] = std::uint8_t(d[i] ^ 0xff);
                         w.packed_diff = d;
                     }),
                     "diff stream is corrupt"});
    cases.push_back({"diff stream with a wrong block CRC",
                     with([&](delta_writer& w) {
                         buffer d = packed_diff;
                         d[10] = std::uint8_t(d[10] ^ 1);  // after "BZh9" and the block magic
                         w.packed_diff = d;
                     }),
                     "diff stream is corrupt (bzip2 data error"});
    cases.push_back({"diff stream truncated",
                     with([&](delta_writer& w) {
                         w.packed_diff = buffer(packed_diff.begin(), packed_diff.end() - 30);
                     }),
                     "diff stream is truncated"});
    cases.push_back({"diff stream without its end marker",
                     with([&](delta_writer& w) {
                         w.packed_diff = buffer(packed_diff.begin(), packed_diff.end() - 4);
                     }),
                     "diff stream is truncated"});
    cases.push_back({"extra stream missing",
                     buffer(good_delta.begin(), good_delta.end() - std::ptrdiff_t(bzip2(good.extra).size())),
                     "extra stream is truncated"});
    cases.push_back({"unused extra stream that is garbage",
                     with([](delta_writer& w) {
                         w.entries = {{4000, 0, 0}};
                         w.packed_extra = text("garbage");
                     }),
                     "extra stream is corrupt"});

    // Entries that produce nothing cost work but no bytes: their number is capped.
    cases.push_back({"too many idle entries",
                     with([](delta_writer& w) {
                         w.entries.insert(w.entries.begin() + 1, (std::size_t(1) << 20) + 1, entry{0, 0, 0});
                     }),
                     "more than 1048576 control entries that produce no bytes (entry 1048577)"});

    for (const hostile_case& c : cases) {
        for (const unsigned threads : kThreadCounts) {
            SCOPED_TRACE(c.name + ", " + std::to_string(threads) + " threads");
            try {
                engine::apply_delta(old, c.delta, threads);
                ADD_FAILURE() << "no failure";
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            }
        }
    }
}

// A delta that declares far more than it carries and fills its streams with a run of zeros: the
// output grows as bytes arrive and the failure comes when the streams run dry.
TEST(ApplyDelta, HugeDeclaredSizeFailsWhenTheStreamsRunDry)
{
    delta_writer w;
    w.entries = {{std::int64_t(1) << 30, 0, 0}};
    w.diff = buffer(20 << 20, 0);
    w.newsize = std::int64_t(1) << 30;
    const buffer delta = write_delta(w);
    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        try {
            engine::apply_delta(random_bytes(1000, 3), delta, threads);
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("diff stream ends early (entry 0 needs 1052770304 more bytes at "
                                                  "new position 20971520, the stream has 0)"),
                      std::string::npos) << e.what();
        }
    }
}

}  // namespace

TEST(DeltaHeader, NumbersAreSignMagnitudeBothWays)
{
    for (const std::int64_t v : {std::int64_t(0), std::int64_t(1), std::int64_t(-1), std::int64_t(255),
                                 std::int64_t(256), std::int64_t(-300), std::int64_t(1) << 40, kMax,
                                 -kMax}) {
        SCOPED_TRACE(v);
        buffer expected;
        put_offset(expected, v);
        std::uint8_t got[8] = {};
        engine::write_offset(got, v);
        EXPECT_EQ(buffer(got, got + 8), expected);
        EXPECT_EQ(engine::read_offset(expected.data()), v);
    }
    // Minus zero, which no encoder writes, reads as zero.
    const std::uint8_t minus_zero[8] = {0, 0, 0, 0, 0, 0, 0, 0x80};
    EXPECT_EQ(engine::read_offset(minus_zero), 0);
}

TEST(DeltaHeader, ReadsAndWritesTheThirtyTwoBytes)
{
    buffer hand = text("BSDIFF40");
    put_offset(hand, 14);
    put_offset(hand, 0);
    put_offset(hand, -5);
    std::uint8_t written[engine::kDeltaHeaderSize] = {};
    engine::write_delta_header(written, {14, 0, -5});
    EXPECT_EQ(buffer(written, written + sizeof written), hand);
    const engine::delta_header read = engine::read_delta_header(concat({hand, text("streams")}));
    EXPECT_EQ(read.ctrllen, 14);
    EXPECT_EQ(read.difflen, 0);
    EXPECT_EQ(read.newsize, -5);

    struct row {
        const char* name;
        buffer delta;
        const char* words;
    };
    buffer wrong_magic = hand;
    wrong_magic[7] = '3';
    const row rows[] = {
        {"empty", {}, "delta is empty"},
        {"cut short", buffer(hand.begin(), hand.end() - 1), "cut short in its header (31 of 32 bytes)"},
        {"wrong magic", wrong_magic, "does not start with BSDIFF40"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string m = message_of([&] { engine::read_delta_header(r.delta); });
        EXPECT_NE(m.find(r.words), std::string::npos) << m;
        // The applier fails on the header the same way.
        EXPECT_EQ(message_of([&] { engine::apply_delta({}, r.delta); }), m);
    }
}
