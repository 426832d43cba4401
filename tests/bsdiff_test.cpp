// The bsdiff 4 applier against Debian's bsdiff/bspatch, and on deltas built by hand to go wrong.

#include <bzlib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "engine/files/atomic_file.hpp"
#include "engine/formats/delta_format.hpp"
#include "engine/streams/bsdiff.hpp"
#include "tests/support/bsdiff_tool.hpp"
#include "tests/support/thread_refusal.hpp"
#include "tests/support/files.hpp"
#include "tests/support/full_disk.hpp"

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
        const engine::bytes out = engine::apply_delta(c.old, delta, 1);
        EXPECT_EQ(to_buffer(out), reference);
        EXPECT_EQ(out.capacity(), out.size()) << "the output was reserved twice";
        for (const unsigned threads : kThreadCounts) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            EXPECT_EQ(to_buffer(engine::apply_delta(c.old, delta, threads)), reference);
        }
    }
}

// Streams of many blocks (100k each), which the pools decode a block per thread.
buffer many_blocks_old()
{
    return random_bytes(900000, 11);
}

delta_writer many_blocks_delta()
{
    delta_writer blocks;
    blocks.entries = {{700000, 300000, 100000}, {200000, 250000, -500000}};
    blocks.diff = random_bytes(900000, 12);
    for (std::size_t i = 0; i < blocks.diff.size(); i += 3)
        blocks.diff[i] = 0;
    blocks.extra = random_bytes(550000, 13);
    blocks.packed_control = bzip2(control_bytes(blocks.entries), 1);
    blocks.packed_diff = bzip2(blocks.diff, 1);
    blocks.packed_extra = bzip2(blocks.extra, 1);
    return blocks;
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

    cases.push_back({"streams of many blocks", many_blocks_old(), many_blocks_delta()});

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

// The address space of this process now, in bytes.
std::uint64_t address_space_now()
{
    std::uint64_t pages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%lu", &pages) != 1)
            pages = 0;
        std::fclose(statm);
    }
    return pages * std::uint64_t(::sysconf(_SC_PAGESIZE));
}

// Under an address-space limit that one thread's work fits in, but not the stacks, malloc arenas
// and decoders of the threads asked for, the apply goes on with the threads there is room for and
// makes the same bytes (the whole program under `prlimit --as` does the same). The limits leave a
// child, above what it holds when it starts, room for no worker, for one, and for a few.
TEST(ApplyDelta, AnAddressSpaceLimitMeansFewerThreadsNotAFailure)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' shadow memory takes more address space than the limit";
#endif
    const buffer old = many_blocks_old();
    const buffer delta = write_delta(many_blocks_delta());
    const buffer reference = to_buffer(engine::apply_delta(old, delta, 1));
    for (const std::uint64_t room_mib : {32u, 160u, 400u}) {
        for (const unsigned threads : {8u, 64u}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(room_mib) + " MiB of room");
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                const rlim_t room = address_space_now() + (room_mib << 20);
                const struct rlimit limit {room, room};
                if (::setrlimit(RLIMIT_AS, &limit) != 0)
                    ::_exit(10);
                int code = 0;
                try {
                    code = to_buffer(engine::apply_delta(old, delta, threads)) == reference ? 0 : 11;
                } catch (const std::bad_alloc&) {
                    code = 12;
                } catch (...) {
                    code = 13;
                }
                ::_exit(code);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no limit, 11: other bytes, 12: out of memory, 13: failed";
        }
    }
}

// Threads that the system will not start (a full address space, a thread limit) leave the work to
// the threads there are, down to the caller's alone: the same bytes, in memory and streamed, and a
// failing sink still gives its own failure.
TEST(ApplyDelta, GoesOnWithTheThreadsTheSystemGives)
{
    const buffer old = many_blocks_old();
    const buffer delta = write_delta(many_blocks_delta());
    const buffer reference = to_buffer(engine::apply_delta(old, delta, 1));
    for (const int allowed : {0, 1, 3}) {
        SCOPED_TRACE(std::to_string(allowed) + " threads allowed");
        const testing_support::thread_refusal refusal(allowed);
        EXPECT_EQ(to_buffer(engine::apply_delta(old, delta, 8)), reference);
        buffer streamed;
        engine::apply_delta_stream(engine::memory_source(old), delta,
                                   [&](engine::byte_view chunk) { streamed.insert(streamed.end(), chunk.begin(), chunk.end()); },
                                   8);
        EXPECT_EQ(streamed, reference);
        EXPECT_EQ(message_of([&] {
                      engine::apply_delta_stream(engine::memory_source(old), delta,
                                                 [](engine::byte_view) { throw std::runtime_error("disk full"); }, 8);
                  }),
                  "disk full");
    }
}

// A hold on the decoding threads (a check beside the apply that has not passed yet) changes no
// byte: held for the whole apply, or lifted part way through it, at every thread count.
TEST(ApplyDeltaStream, HoldOnTheThreadsChangesNoByte)
{
    const buffer old = many_blocks_old();
    const buffer delta = write_delta(many_blocks_delta());
    const buffer reference = to_buffer(engine::apply_delta(old, delta, 1));
    for (const unsigned threads : kThreadCounts) {
        for (const int lifted_at : {0, 1, 3}) {  // the old bytes' view that lifts it; 0: none
            SCOPED_TRACE(std::to_string(threads) + " threads, hold lifted at view " + std::to_string(lifted_at));
            std::atomic<bool> hold{true};
            engine::byte_source source = engine::memory_source(old);
            int views = 0;
            source.view = [&, view = source.view](std::uint64_t at, std::uint64_t n) {
                if (++views == lifted_at)
                    hold = false;
                return view(at, n);
            };
            buffer streamed;
            engine::apply_delta_stream(
                source, delta, [&](engine::byte_view chunk) { streamed.insert(streamed.end(), chunk.begin(), chunk.end()); },
                threads, {}, &hold);
            EXPECT_EQ(streamed, reference);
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
    EXPECT_EQ(to_buffer(engine::apply_delta(old, write_delta(w), 1)), expected);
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
    ASSERT_EQ(to_buffer(engine::apply_delta(old, good_delta, 1)),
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
        EXPECT_EQ(message_of([&] { engine::apply_delta({}, r.delta, 1); }), m);
    }
}

// ---- The streamed form: old bytes read by position, new bytes handed on in chunks ----------

namespace {

namespace fs = std::filesystem;
using testing_support::scratch_dir;
using testing_support::write_bytes;

engine::byte_view view_of(const buffer& b)
{
    return {b.data(), b.size()};
}

// What a streamed apply handed on: the new bytes, the size of each chunk and the counts that
// `made` heard.
struct streamed {
    buffer bytes;
    std::vector<std::uint64_t> chunks;
    std::vector<std::uint64_t> made;
};

streamed stream_apply(const engine::byte_source& old, const buffer& delta, unsigned threads)
{
    streamed s;
    const std::uint64_t size = engine::apply_delta_stream(
        old, view_of(delta),
        [&](engine::byte_view chunk) {
            s.bytes.insert(s.bytes.end(), chunk.begin(), chunk.end());
            s.chunks.push_back(chunk.size());
        },
        threads, [&](std::uint64_t made) { s.made.push_back(made); });
    EXPECT_EQ(size, s.bytes.size());
    return s;
}

// A delta of about 11 MB made by hand from a 3 MB old file: runs of old bytes with edits, moved
// back and forth, extra bytes between them, so that the new bytes take several chunks.
struct large_case {
    buffer old;
    buffer delta;
};

// `declared_more`: new bytes declared beyond those that the entries make, for a control stream
// that ends too early, once every new byte but those is made.
large_case large_delta(std::int64_t declared_more = 0)
{
    large_case c;
    c.old = random_bytes(3 * 1024 * 1024, 21);
    delta_writer w;
    std::int64_t made = 0;
    for (int i = 0; i < 12; ++i) {
        const std::int64_t run = 700000 + 13 * i;
        w.entries.push_back({run, 1000 + i, i % 2 == 0 ? -200000 : 400000 - run});
        for (std::int64_t k = 0; k < run; ++k)
            w.diff.push_back(k % 4099 == 0 ? std::uint8_t(k) : 0);
        const buffer extra = random_bytes(std::size_t(1000 + i), 30 + i);
        w.extra.insert(w.extra.end(), extra.begin(), extra.end());
        made += run + 1000 + i;
    }
    if (declared_more != 0)
        w.newsize = made + declared_more;
    c.delta = write_delta(w);
    return c;
}

// The old bytes written into a file between bytes that are not theirs; gives the range's offset.
std::uint64_t write_inside(const fs::path& file, const buffer& old)
{
    const buffer before = random_bytes(777, 5);
    write_bytes(file, concat({before, old, random_bytes(999, 6)}));
    return before.size();
}

}  // namespace

// From memory and from a range of a file, the streamed form gives the in-memory form's bytes (and
// bspatch's, for the deltas bsdiff made), at every thread count, in chunks of at most 4 MiB with
// the bytes made told after each.
TEST(ApplyDeltaStream, SameBytesAsTheInMemoryFormAndBspatch)
{
    struct one_case {
        std::string name;
        buffer old;
        buffer delta;
        std::optional<buffer> reference;
    };
    std::vector<one_case> cases;
    for (const pair_case& c : bsdiff_cases()) {
        if (c.name != "insertion" && c.name != "mixed megabytes" && c.name != "one byte each")
            continue;
        const buffer delta = testing_support::run_bsdiff(c.old, c.neu);
        cases.push_back({c.name, c.old, delta, c.neu});
    }
    const large_case large = large_delta();
    cases.push_back({"several chunks", large.old, large.delta, testing_support::run_bspatch(large.old, large.delta)});

    scratch_dir dir;
    for (const one_case& c : cases) {
        const fs::path file = dir.path / "old";
        const std::uint64_t at = write_inside(file, c.old);
        const engine::unique_fd fd = engine::open_input(file, "old file");
        const buffer in_memory = to_buffer(engine::apply_delta(view_of(c.old), view_of(c.delta), 1));
        if (c.reference) {
            EXPECT_EQ(in_memory, *c.reference) << c.name;
        }
        for (const unsigned threads : kThreadCounts) {
            SCOPED_TRACE(c.name + ", " + std::to_string(threads) + " threads");
            for (const bool from_file : {false, true}) {
                const streamed s = stream_apply(
                    from_file ? engine::file_source(fd.fd, at, c.old.size(), file, "old file")
                              : engine::memory_source(view_of(c.old)),
                    c.delta, threads);
                EXPECT_EQ(s.bytes, in_memory);
                std::uint64_t sum = 0;
                for (std::size_t i = 0; i < s.chunks.size(); ++i) {
                    EXPECT_LE(s.chunks[i], 4u << 20);
                    EXPECT_GT(s.chunks[i], 0u);
                    sum += s.chunks[i];
                    ASSERT_LT(i, s.made.size());
                    EXPECT_EQ(s.made[i], sum);
                }
                EXPECT_EQ(s.made.size(), s.chunks.size());
            }
        }
    }
    EXPECT_GT(stream_apply(engine::memory_source(view_of(large.old)), large.delta, 4).chunks.size(), 2u);
}

// Seeks before the old range and past it add nothing, and the bytes of the file around the range
// are never read into the new bytes.
TEST(ApplyDeltaStream, BytesOutsideTheOldRangeAddNothing)
{
    const buffer old = random_bytes(5000, 7);
    delta_writer w;
    w.entries = {{1000, 0, -3000}, {2500, 10, 100000}, {900, 0, -kMax / 2}, {300, 0, 0}};
    w.diff = random_bytes(4700, 8);
    w.extra = random_bytes(10, 9);
    const buffer delta = write_delta(w);
    const buffer expected = to_buffer(engine::apply_delta(view_of(old), view_of(delta), 1));
    scratch_dir dir;
    const std::uint64_t at = write_inside(dir.path / "old", old);
    const engine::unique_fd fd = engine::open_input(dir.path / "old", "old file");
    for (const unsigned threads : kThreadCounts) {
        SCOPED_TRACE(threads);
        EXPECT_EQ(stream_apply(engine::file_source(fd.fd, at, old.size(), dir.path / "old", "old file"), delta,
                               threads)
                      .bytes,
                  expected);
    }
}

// An old file that ends before its range does, from the start or because it is cut while it is
// read, fails with a message that names it; so does one that cannot be read at all.
TEST(ApplyDeltaStream, OldFileCutShortFailsCleanly)
{
    const large_case large = large_delta();
    scratch_dir dir;
    const fs::path file = dir.path / "jeu.cia";
    for (const unsigned threads : kThreadCounts) {
        SCOPED_TRACE(threads);
        write_bytes(file, large.old);
        {
            const engine::unique_fd fd = engine::open_input(file, "CIA file");
            const std::string m = message_of([&] {
                stream_apply(engine::file_source(fd.fd, 0, large.old.size() + 10, file, "CIA file"), large.delta,
                             threads);
            });
            EXPECT_EQ(m.rfind("CIA file " + file.string() + " was cut short while it was read", 0), 0u) << m;
        }
        {
            // The file is read a window at a time: one that sweeps more windows than are kept is cut
            // after its first bytes were read, and the apply runs on into the part cut off.
            const buffer old = random_bytes((engine::kSourceWindows + 2) * engine::kSourceWindow, 12);
            delta_writer w;
            w.entries = {{std::int64_t(old.size()), 0, 0}};
            w.diff.assign(old.size(), 0);
            write_bytes(file, old);
            const engine::unique_fd fd = engine::open_input(file, "CIA file");
            engine::byte_source source = engine::file_source(fd.fd, 0, old.size(), file, "CIA file");
            int reads = 0;
            source.view = [&, view = source.view](std::uint64_t at, std::uint64_t n) {
                if (++reads == 3)
                    fs::resize_file(file, old.size() / 2);
                return view(at, n);
            };
            const std::string m = message_of([&] { stream_apply(source, write_delta(w), threads); });
            EXPECT_EQ(m.rfind("CIA file " + file.string() + " was cut short while it was read", 0), 0u) << m;
        }
        {
            const engine::unique_fd folder(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            const std::string m = message_of([&] {
                stream_apply(engine::file_source(folder.fd, 0, 100, dir.path, "CIA file"), large.delta, threads);
            });
            EXPECT_EQ(m, "cannot read CIA file " + dir.path.string() + ": " + engine::errno_text(EISDIR));
        }
    }
}

// A sink that fails gives its own failure, even when the delta would fail further on: the new
// bytes before the delta's fault come first, as on one thread.
TEST(ApplyDeltaStream, SinkFailureIsTheOneThrown)
{
    const large_case large = large_delta();
    const buffer cut = large_delta(100).delta;  // the control stream ends 100 bytes short
    for (const buffer* delta : {&large.delta, static_cast<const buffer*>(&cut)}) {
        for (const unsigned threads : kThreadCounts) {
            SCOPED_TRACE(std::to_string(threads) + (delta == &cut ? " threads, cut delta" : " threads"));
            int calls = 0;
            const std::string m = message_of([&] {
                engine::apply_delta_stream(engine::memory_source(view_of(large.old)), view_of(*delta),
                                           [&](engine::byte_view) {
                                               if (++calls == 2)
                                                   engine::fail("disk full");
                                           },
                                           threads);
            });
            EXPECT_EQ(m, "disk full");
            EXPECT_EQ(calls, 2);
        }
        // Without a failing sink, the cut delta fails on its own terms.
        if (delta == &cut) {
            EXPECT_EQ(message_of([&] { stream_apply(engine::memory_source(view_of(large.old)), cut, 4); }),
                      message_of([&] { engine::apply_delta(view_of(large.old), view_of(cut), 1); }));
        }
    }
}

// A full disk while the new bytes go into an atomic output leaves nothing under the final name
// and no temporary file beside it.
TEST(ApplyDeltaStream, FullDiskLeavesNothingUnderTheFinalName)
{
    const large_case large = large_delta();
    scratch_dir dir;
    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        const fs::path target = dir.path / "sortie.bin";
        EXPECT_EQ(testing_support::run_under_file_size_limit(1 << 20, [&] {
                      engine::atomic_output out(target);
                      engine::apply_delta_stream(engine::memory_source(view_of(large.old)), view_of(large.delta),
                                                 [&](engine::byte_view chunk) { out.append(chunk); }, threads);
                      out.commit();
                  }),
                  1);
        EXPECT_TRUE(fs::is_empty(dir.path));
    }
}
