#include "engine/streams/bsdiff.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "engine/files/buffer_ring.hpp"
#include "engine/files/thread_count.hpp"
#include "engine/formats/delta_format.hpp"
#include "engine/streams/bz2_pool.hpp"
#include "engine/streams/bz2_reader.hpp"

#include <sys/sysinfo.h>

namespace engine {
namespace {

// Control entries that produce no byte (diff and extra lengths both 0) cost 24 bytes of control
// stream each, and 24 zero bytes compress to almost nothing: without a limit a delta of a few
// kilobytes could keep the loop busy for hours. bsdiff never writes more than a handful of them,
// so a limit on their total over the whole delta (not on a run, which one-byte entries in between
// would reset) refuses nothing real and keeps the work proportional to the bytes produced.
constexpr std::uint64_t kMaxIdleEntries = std::uint64_t(1) << 20;

// The output is reserved up front from what the input can really produce, never from the declared
// new size alone: the new file of a real delta is about the old one plus the extra bytes, and those
// compress a few times at most; a declared size beyond that only grows the buffer as bytes arrive.
constexpr std::uint64_t kExtraExpansion = 32;
constexpr std::uint64_t kReserveSlack = std::uint64_t(1) << 20;

// Diff bytes are decoded and have the old bytes added a step at a time, while they are in cache.
constexpr std::uint64_t kApplyStep = 256 * 1024;
static_assert(kApplyStep <= kSourceViewMax);

// The new bytes reach the sink in chunks of this size (the last one shorter). With a writer thread
// a few more chunks wait for it, so that the decoding runs on while a chunk is written: the memory
// of the apply is these chunks, the old bytes of one step and the decoders' budget.
constexpr std::uint64_t kOutChunk = std::uint64_t(4) << 20;
constexpr std::size_t kChunksWaiting = 3;

// Decoded bytes that each stream decoder may hold ahead of the apply loop. A block of a diff
// stream that is mostly zeros decodes to up to 46 MB, and a worker that has no room waits, so the
// room decides how many workers really run; each worker also holds a decoder and a chunk of its
// own, so the room shrinks as the threads grow, keeping the whole apply under 300 MiB.
constexpr std::uint64_t kDecodedAheadBase = std::uint64_t(224) << 20;
constexpr std::uint64_t kDecodedAheadPerThread = std::uint64_t(6) << 20;
constexpr std::uint64_t kDecodedAheadMin = std::uint64_t(128) << 20;

std::uint64_t decoded_ahead(unsigned threads)
{
    const std::uint64_t cost = std::uint64_t(threads) * kDecodedAheadPerThread;
    return cost + kDecodedAheadMin >= kDecodedAheadBase ? kDecodedAheadMin : kDecodedAheadBase - cost;
}

constexpr std::int64_t kMaxPos = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinPos = std::numeric_limits<std::int64_t>::min();

// Memory and swap of the machine in bytes, 0 when unknown.
std::uint64_t memory_room()
{
    struct sysinfo info {};
    if (::sysinfo(&info) != 0)
        return 0;
    return (std::uint64_t(info.totalram) + std::uint64_t(info.totalswap)) * std::uint64_t(info.mem_unit);
}

std::string num(std::int64_t v)
{
    return std::to_string(v);
}

std::string num(std::uint64_t v)
{
    return std::to_string(v);
}

// Makes room for the output up to `need` bytes, growing by half again at least (so the copies of a
// long growth stay linear) but never past the declared new size.
void grow_output(bytes& out, std::uint64_t need, std::uint64_t newsize)
{
    if (need <= out.size())
        return;
    if (need > out.capacity()) {
        const std::uint64_t cap = out.capacity();
        out.reserve(std::min(newsize, std::max(need, cap + cap / 2)));
    }
    out.resize(need);
}

// Adds old[oldpos + i] to out[i] for i < n, where the old byte counts as 0 outside the old bytes.
// oldpos may be anywhere in the 64-bit range: the overlap is found by subtraction only.
void add_old(std::uint8_t* out, std::uint64_t n, std::int64_t oldpos, const byte_source& old)
{
    const std::uint64_t oldsize = old.size;
    std::uint64_t skip = 0;  // output bytes before the overlap starts
    std::uint64_t from = 0;  // old index where the overlap starts
    if (oldpos < 0) {
        skip = std::uint64_t(0) - std::uint64_t(oldpos);  // |oldpos|, fine for INT64_MIN
        if (skip >= n)
            return;
    } else {
        from = std::uint64_t(oldpos);
        if (from >= oldsize)
            return;
    }
    const std::uint64_t count = std::min(n - skip, oldsize - from);
    const std::uint8_t* in = old.view(from, count);
    std::uint8_t* o = out + skip;
    for (std::uint64_t i = 0; i < count; ++i)
        o[i] = std::uint8_t(o[i] + in[i]);
}

// The apply loop's output: chunks of kOutChunk bytes, filled in place and handed to the sink
// inline (one thread) or, through a ring of buffers, to a writer thread that hands them to the
// sink in order. A failure of the sink on the writer thread is thrown by the apply loop at its
// next hand-on; chunks still waiting then are dropped. While `held_back` reads true the sink is
// called inline too, and the writer starts with the first chunk after the hold: on two threads a
// check that runs beside the apply then shares the processors with one thread of it, not two.
struct chunk_output {
    const delta_sink& sink;
    const std::atomic<bool>* held_back;
    bytes own;                 // the one chunk, without a writer
    buffer_ring ring;
    bytes* chunk = &own;
    std::uint64_t fill = 0;
    std::uint64_t size = kOutChunk;  // of a full chunk: no more than the new file, for a small one
    bool wants_writer = false;  // threaded, and its writer not started yet
    std::jthread writer;       // last: stopped and joined before the ring goes

    chunk_output(const delta_sink& s, bool threaded, std::uint64_t newsize, const std::atomic<bool>* hold)
        : sink(s), held_back(hold), size(std::max<std::uint64_t>(1, std::min(kOutChunk, newsize))),
          wants_writer(threaded)
    {
        start_writer();
        start();
    }

    // One chunk filled while the others wait for the writer or are being written. Without a
    // thread for it, the sink is called inline.
    void start_writer()
    {
        if (!wants_writer || (held_back && held_back->load()))
            return;
        wants_writer = false;
        start_buffer_ring(ring, kChunksWaiting + 1, size);
        if (!start_thread(writer, [this](std::stop_token stop) { write_chunks(stop); }))
            ring.slots.clear();
    }

    void write_chunks(std::stop_token stop)
    {
        while (bytes* ready = ring_full_slot(ring, stop)) {
            try {
                sink(*ready);
            } catch (...) {
                ring_abandon(ring, std::current_exception());
                return;
            }
            ring_pop(ring);
        }
    }

    void start()
    {
        if (writer.joinable()) {
            chunk = ring_empty_slot(ring);
            bytes().swap(own);  // filled inline before the writer started
        }
        chunk->resize(size);
        fill = 0;
    }

    // Room for up to `n` more bytes at the end of the chunk.
    std::uint64_t room(std::uint64_t n) const { return std::min(n, size - fill); }
    std::uint8_t* at() { return chunk->data() + fill; }

    // Hands the chunk on when it is full, or whatever it holds when `last`.
    bool advance(std::uint64_t n, bool last = false)
    {
        fill += n;
        if (fill < size && !last)
            return false;
        if (fill == 0)
            return false;
        chunk->resize(fill);
        if (writer.joinable()) {
            ring_push(ring);
        } else {
            sink(*chunk);
            if (!last)
                start_writer();
        }
        if (!last)
            start();
        return true;
    }

    // Waits for the writer; the first failure in new-byte order is the one thrown.
    void finish()
    {
        if (!writer.joinable())
            return;
        ring_close(ring);
        ring_drain(ring);
    }
};

// oldpos + by, failing where the 64-bit old position would leave its range.
std::int64_t move_oldpos(std::int64_t oldpos, std::int64_t by, std::uint64_t entry)
{
    if ((by > 0 && oldpos > kMaxPos - by) || (by < 0 && oldpos < kMinPos - by))
        fail({failure_kind::damaged_patch, {}}, "delta control entry " + num(entry) + " takes the old position out of range (oldpos " +
             num(oldpos) + " + " + num(by) + ")");
    return oldpos + by;
}

}  // namespace

namespace {

// The one apply loop. `held_whole`: the caller keeps all the new bytes in memory.
std::uint64_t run_apply(const byte_source& old, byte_view delta, const delta_sink& sink,
                        unsigned threads, const std::function<void(std::uint64_t)>& made,
                        bool held_whole, const std::atomic<bool>* held_back)
{
    const delta_header header = check_delta_header(delta);
    const std::uint64_t newsize = std::uint64_t(header.newsize);
    // A run of equal bytes packs a million times over in bzip2, so a delta of a few megabytes can
    // really fill terabytes; new bytes held whole at a size the machine cannot hold would end with
    // the kernel killing the program, not with an error.
    if (held_whole) {
        const std::uint64_t room = memory_room();
        if (room != 0 && newsize > room)
            fail({failure_kind::damaged_patch, {}}, "delta declares a new size of " + num(newsize) + " bytes, more than this machine's " +
                 "memory and swap (" + num(room) + " bytes)");
    }

    // Threads only for streams of many blocks (a small delta, such as most Steam files, starts
    // none); the pool outlives the readers that use it.
    const delta_streams packed = delta_streams_of(delta, header);
    const byte_view control_packed = packed.control;
    const byte_view diff_packed = packed.diff;
    const byte_view extra_packed = packed.extra;
    require_threads(threads);
    if (!bz2_has_many_blocks(control_packed) && !bz2_has_many_blocks(diff_packed) &&
        !bz2_has_many_blocks(extra_packed))
        threads = 1;
    bz2_pool pool;
    pool.held_back = held_back;
    // Under an address-space limit the blocks decoded ahead keep to a part of what is left, so that
    // the loop's own buffers and the block it decodes itself always find room.
    start_bz2_pool(pool, threads, std::min(decoded_ahead(threads), address_space_left() / 4));
    bz2_reader control;
    bz2_reader diff;
    bz2_reader extra;
    open_bz2_reader(control, control_packed, "delta control stream", &pool);
    open_bz2_reader(diff, diff_packed, "delta diff stream", &pool);
    open_bz2_reader(extra, extra_packed, "delta extra stream", &pool);

    // On more threads the hold leaves a processor to the writer as well.
    chunk_output out(sink, threads > 1, newsize, threads > 2 ? nullptr : held_back);
    std::uint64_t newpos = 0;
    const auto hand_on = [&](std::uint64_t n, bool last = false) {
        newpos += n;
        if (out.advance(n, last) && made)
            made(newpos);
    };

    try {
        std::int64_t oldpos = 0;
        std::uint64_t entry = 0;
        std::uint64_t idle_entries = 0;
        while (newpos < newsize) {
            std::uint8_t triple[kDeltaEntrySize];
            const std::uint64_t got = read_bz2(control, triple, sizeof triple);
            if (got < sizeof triple)
                fail({failure_kind::damaged_patch, {}}, "delta control stream ends at new position " + num(newpos) + " of new size " +
                     num(newsize) + " (entry " + num(entry) + " has " + num(got) + " of 24 bytes)");
            const delta_entry e = read_delta_entry(triple);
            const std::int64_t difflength = e.diff;
            const std::int64_t extralength = e.extra;
            const std::int64_t seek = e.seek;
            if (difflength < 0 || extralength < 0)
                fail({failure_kind::damaged_patch, {}}, "delta control entry " + num(entry) + " has a negative length (diff " +
                     num(difflength) + ", extra " + num(extralength) + ")");
            if (std::uint64_t(difflength) > newsize - newpos)
                fail({failure_kind::damaged_patch, {}}, "delta control entry " + num(entry) + " runs past the new size (newpos " +
                     num(newpos) + " + diff " + num(difflength) + " > " + num(newsize) + ")");
            if (std::uint64_t(extralength) > newsize - newpos - std::uint64_t(difflength))
                fail({failure_kind::damaged_patch, {}}, "delta control entry " + num(entry) + " runs past the new size (newpos " +
                     num(newpos) + " + diff " + num(difflength) + " + extra " + num(extralength) +
                     " > " + num(newsize) + ")");
            if (difflength == 0 && extralength == 0 && ++idle_entries > kMaxIdleEntries)
                fail({failure_kind::damaged_patch, {}}, "delta has more than " + num(kMaxIdleEntries) +
                     " control entries that produce no bytes (entry " + num(entry) + ")");

            // Diff bytes, decoded in place, with the old bytes under them added.
            for (std::uint64_t left = std::uint64_t(difflength); left > 0;) {
                const std::uint64_t step = out.room(std::min(left, kApplyStep));
                const std::uint64_t got_diff = read_bz2(diff, out.at(), step);
                if (got_diff < step)
                    fail({failure_kind::damaged_patch, {}}, "delta diff stream ends early (entry " + num(entry) + " needs " +
                         num(left) + " more bytes at new position " + num(newpos) +
                         ", the stream has " + num(got_diff) + ")");
                add_old(out.at(), step, oldpos, old);
                oldpos = move_oldpos(oldpos, std::int64_t(step), entry);
                left -= step;
                hand_on(step);
            }

            // Extra bytes, copied as they stand.
            for (std::uint64_t left = std::uint64_t(extralength); left > 0;) {
                const std::uint64_t step = out.room(std::min(left, kApplyStep));
                const std::uint64_t got_extra = read_bz2(extra, out.at(), step);
                if (got_extra < step)
                    fail({failure_kind::damaged_patch, {}}, "delta extra stream ends early (entry " + num(entry) + " needs " +
                         num(left) + " more bytes at new position " + num(newpos) +
                         ", the stream has " + num(got_extra) + ")");
                left -= step;
                hand_on(step);
            }

            oldpos = move_oldpos(oldpos, seek, entry);
            ++entry;
        }
        hand_on(0, true);

        check_bz2_tail(control);
        check_bz2_tail(diff);
        check_bz2_tail(extra);
    } catch (...) {
        // New bytes handed on before the failure go first, as they would on one thread: a sink
        // that fails on them gives its own failure.
        out.finish();
        throw;
    }
    out.finish();
    return newsize;
}

}  // namespace

bytes apply_delta(byte_view old, byte_view delta, unsigned threads)
{
    const delta_header header = check_delta_header(delta);
    const std::uint64_t newsize = std::uint64_t(header.newsize);
    bytes out;
    // Reserved from what the input can really produce, never from the declared new size alone.
    const std::uint64_t bound_from_input =
        old.size() + std::min<std::uint64_t>(delta.size(), (std::uint64_t(1) << 40)) * kExtraExpansion +
        kReserveSlack;
    // Reserved at the first chunk, once the delta is known to fit the machine.
    const auto keep = [&](byte_view chunk) {
        if (out.capacity() == 0)
            out.reserve(std::min(newsize, bound_from_input));
        const std::uint64_t at = out.size();
        grow_output(out, at + chunk.size(), newsize);
        std::memcpy(out.data() + at, chunk.data(), chunk.size());
    };
    run_apply(memory_source(old), delta, keep, threads, {}, true, nullptr);
    return out;
}

std::uint64_t apply_delta_stream(const byte_source& old, byte_view delta, const delta_sink& sink,
                                 unsigned threads, const std::function<void(std::uint64_t)>& made,
                                 const std::atomic<bool>* held_back)
{
    try {
        return run_apply(old, delta, sink, threads, made, false, held_back);
    } catch (const failure& e) {
        // What the old bytes' reader and the sink say keeps its cause; the rest is the delta's.
        if (e.cause.kind != failure_kind::other)
            throw;
        fail({failure_kind::damaged_patch, {}}, e.what());
    }
}

}  // namespace engine
