#include "engine/streams/bz2_reader.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "engine/files/fault_point.hpp"
#include "engine/streams/bz2_blocks.hpp"
#include "engine/streams/bz2_decode.hpp"
#include "engine/streams/bz2_pool.hpp"

namespace engine {
namespace {

// Small enough that the counts handed to libbz2 (unsigned int) never wrap; large enough that the
// per-call overhead does not show beside the decoding itself.
constexpr std::uint64_t kInputWindow = 64 * 1024;
constexpr std::uint64_t kOutputChunk = 1u << 30;

// Segments joined into one block at most, when magics turn up inside it, before the reader goes
// back to the sequential decoder: real data has none in a whole stream, and each try decodes the
// block again.
constexpr std::uint64_t kMaxMerges = 8;

}  // namespace

bz2_reader::~bz2_reader()
{
    if (pool) {
        cancel_bz2_jobs(*pool, flight);
        if (current)
            release_bz2_job(*pool, *current);
        give_back_bz2_decoder(*pool, std::move(own));
    }
    if (open)
        BZ2_bzDecompressEnd(&stream);
}

namespace {

std::uint64_t read_sequential(bz2_reader& reader, std::uint8_t* out, std::uint64_t n);

std::uint64_t total_bits(const bz2_reader& r)
{
    return std::uint64_t(r.input.size()) * 8;
}

// The first magic at or after `from` near enough to end a block that starts at `begin`.
std::optional<bz2_mark> next_mark(const bz2_reader& r, std::uint64_t begin, std::uint64_t from)
{
    const std::uint64_t to = begin + max_bz2_block_bits(r.level) + 1;
    std::optional<bz2_mark> m = find_bz2_mark(r.input, from, to);
    const std::uint64_t false_mark = fault_number("bz2-false-mark");
    if (false_mark != 0 && false_mark >= from && false_mark < to && (!m || false_mark < m->bit))
        m = bz2_mark{false_mark, false};
    return m;
}

// Where the segment from `begin` to the next magic after `from` ends.
struct segment_end {
    std::uint64_t end = 0;
    bool end_magic = false;  // at an end magic
    bool last = false;       // no magic is near: the compressed bytes end, or it is no block
};

segment_end end_of_segment(const bz2_reader& r, std::uint64_t begin, std::uint64_t from)
{
    const std::optional<bz2_mark> m = next_mark(r, begin, from);
    if (m)
        return {m->bit, m->end, false};
    return {std::min(total_bits(r), begin + max_bz2_block_bits(r.level) + 1), false, true};
}

// A job for the segment from `begin` that ends as `e` tells.
std::shared_ptr<bz2_job> job_for(bz2_reader& r, std::uint64_t begin, const segment_end& e)
{
    auto job = std::make_shared<bz2_job>();
    job->input = r.input;
    job->begin = begin;
    job->level = r.level;
    job->name = r.name;
    job->held = &r.held;
    job->end = e.end;
    job->end_magic = e.end_magic;
    job->last = e.last;
    return job;
}

// A job for the segment from `begin` to the next magic after `from`.
std::shared_ptr<bz2_job> segment_job(bz2_reader& r, std::uint64_t begin, std::uint64_t from)
{
    return job_for(r, begin, end_of_segment(r, begin, from));
}

bool held_back(const bz2_reader& r)
{
    return r.pool->held_back && r.pool->held_back->load(std::memory_order_acquire);
}

// Whether the end marker at bit `at` is whole and carries the CRC of the blocks handed on.
bool stream_crc_right(const bz2_reader& r, std::uint64_t at)
{
    return at + 80 <= total_bits(r) && read_bz2_bits(r.input, at + 48, 32) == r.combined;
}

void close_block(bz2_reader& r)
{
    r.in_block = false;
    r.block_started = false;
}

// Opens the segment from `begin` to the next magic after `from` for decoding on this thread;
// `joins` segments before it were no block.
void open_block(bz2_reader& r, std::uint64_t begin, std::uint64_t from, std::uint64_t joins)
{
    close_block(r);
    const segment_end e = end_of_segment(r, begin, from);
    r.block_begin = begin;
    r.block_end = e.end;
    r.block_end_magic = e.end_magic;
    r.block_last = e.last;
    r.block_joins = joins;
    r.block_started = false;
    r.in_block = true;
}

enum class block_state {
    going,    // more bytes to come
    ended,    // the block is whole, its CRC right
    no_block, // the segment is no block, and none of its bytes was handed on
    refused,  // the program's own decoder refuses it, and none of its bytes was handed on
    failed,   // the block went wrong after some of its bytes were handed on
};

// Whether the program's own decoder accepts the open block (decoded with the reader's own
// decoder state: the block stays open from one read to the next, between other readers' blocks).
bool own_start(bz2_reader& r)
{
    try {
        if (!r.own)
            r.own = take_bz2_decoder(*r.pool);
        return bz2_decode_start(*r.own, r.input, r.block_begin, r.block_end, r.level);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Decodes the open block into out[0, n); `given` receives the bytes to hand on.
block_state decode_block(bz2_reader& r, std::uint8_t* out, std::uint64_t n, std::uint64_t& given)
{
    given = 0;
    if (!r.block_started) {
        // The same rule as for a block decoded on the pool: no whole block is that short or that long.
        if (r.block_end <= r.block_begin + 80 || r.block_end - r.block_begin > max_bz2_block_bits(r.level) ||
            r.block_end > total_bits(r))
            return block_state::no_block;
        // The program's own decoder takes the block when it accepts it: it has then read exactly the
        // block's bits, as libbz2 would before its first byte. Nothing of a block it refuses is
        // handed on before libbz2 has decoded it whole: libbz2, given the segment alone, can take
        // some bits of the end marker put after it for the block's last symbols, a block that the
        // stream itself does not hold.
        if (!own_start(r))
            return block_state::refused;
        r.block_started = true;
        fault_point("bz2-block-by-own-decoder");
    }
    given = bz2_decode_output(*r.own, out, n);
    if (given == n)
        return block_state::going;
    // Its CRC (or a run of four left without its count): libbz2 fails there too.
    return bz2_decode_finish(*r.own) ? block_state::ended : block_state::failed;
}

void refill(bz2_reader& r)
{
    std::vector<std::shared_ptr<bz2_job>> jobs;
    while (!r.queued_all && r.flight.size() < r.depth) {
        std::shared_ptr<bz2_job> job = segment_job(r, r.next_begin, r.next_begin + 48);
        r.next_begin = job->end;
        r.queued_all = job->end_magic || job->last;
        r.flight.push_back(job);
        jobs.push_back(std::move(job));
    }
    queue_bz2_jobs(*r.pool, jobs);
}

// Drops every block in flight.
void drop_flight(bz2_reader& r)
{
    cancel_bz2_jobs(*r.pool, r.flight);
}

// Drops the blocks in flight that start before bit `end`, inside a block joined from segments. Those
// after it are kept, decoded or on their way, when they go on from `end`; the next block to queue
// starts there otherwise.
void drop_flight_inside(bz2_reader& r, const bz2_job& joined)
{
    std::deque<std::shared_ptr<bz2_job>> inside;
    while (!r.flight.empty() && r.flight.front()->begin < joined.end) {
        inside.push_back(std::move(r.flight.front()));
        r.flight.pop_front();
    }
    cancel_bz2_jobs(*r.pool, inside);
    if (!r.flight.empty() && r.flight.front()->begin != joined.end)
        drop_flight(r);
    if (r.flight.empty()) {
        r.next_begin = joined.end;
        r.queued_all = joined.end_magic || joined.last;
    }
}

// `job`, decoded whole and its CRC right, becomes the block handed on next.
void start_handing_on(bz2_reader& r, const std::shared_ptr<bz2_job>& job)
{
    r.current = job;
    r.run = 0;
    r.offset = 0;
    r.combined = ((r.combined << 1) | (r.combined >> 31)) ^ read_bz2_bits(r.input, job->begin + 48, 32);
}

// Decodes `job` on this thread, as the next block needed.
void decode_here(bz2_reader& r, bz2_job& job)
{
    job.head = true;
    decode_bz2_job(*r.pool, job, {});
}

// A segment that is no block: joined with the segments after it, for a magic found inside it was no
// real one. Returns the joined block, or null when none is one. A segment damaged within its own
// bits is not joined: no longer one would be a block, and the sequential decoder tells the failure.
std::shared_ptr<bz2_job> join_segments(bz2_reader& r, const bz2_job& failed)
{
    const std::uint64_t begin = failed.begin;
    std::uint64_t end = failed.end;
    bool last = failed.last || failed.result.damaged;
    for (std::uint64_t tries = 0; tries < kMaxMerges && !last; ++tries) {
        std::shared_ptr<bz2_job> job = segment_job(r, begin, end + 1);
        decode_here(r, *job);
        if (job->error)
            std::rethrow_exception(job->error);
        if (job->result.ok) {
            fault_point("bz2-joined-block");
            drop_flight_inside(r, *job);
            return job;
        }
        release_bz2_job(*r.pool, *job);
        end = job->end;
        last = job->last || job->result.damaged;
    }
    return nullptr;
}

// Back to the sequential decoder over the whole stream, skipping what earlier reads handed on; it
// decodes this read again from its start, and takes over every later one. This read is decoded
// whole, as the sequential decoder would have decoded it: libbz2 counts the bytes it gives before
// a failure by the room it was given (a block whose last run lacks its count fails without
// counting the bytes it wrote in that call), so the failure's message stays the same only if the
// read is not cut where the bytes handed on so far end.
std::uint64_t fall_back(bz2_reader& r, std::uint8_t* out, std::uint64_t n, std::uint64_t done)
{
    close_block(r);
    drop_flight(r);
    if (r.current) {
        release_bz2_job(*r.pool, *r.current);
        r.current.reset();
    }
    give_back_bz2_decoder(*r.pool, std::move(r.own));
    r.pool = nullptr;
    const std::uint64_t target = r.given - done;
    r.given = 0;
    // The bytes skipped go to the caller's buffer, whose bytes this read writes again, or to a
    // small one of this thread's when the read is smaller.
    std::uint8_t small[16384];
    std::uint8_t* const skip = n >= sizeof small ? out : small;
    const std::uint64_t room = n >= sizeof small ? n : sizeof small;
    while (r.given < target && !r.ended)
        read_sequential(r, skip, std::min(room, target - r.given));
    if (r.ended)
        return 0;
    return read_sequential(r, out, n);
}

std::uint64_t read_parallel(bz2_reader& r, std::uint8_t* out, std::uint64_t n)
{
    std::uint64_t done = 0;
    while (done < n && !r.ended) {
        if (r.current) {
            const std::vector<bz2_run>& runs = r.current->result.runs;
            while (r.run < runs.size() && done < n) {
                const bz2_run& run = runs[r.run];
                std::uint64_t take = 0;
                if (r.offset < run.zeros) {
                    take = std::min(run.zeros - r.offset, n - done);
                    std::memset(out + done, 0, take);
                } else {
                    const std::uint64_t at = r.offset - run.zeros;
                    take = std::min<std::uint64_t>(run.data.size() - at, n - done);
                    std::memcpy(out + done, run.data.data() + at, take);
                }
                done += take;
                r.given += take;
                r.offset += take;
                if (r.offset == run.zeros + run.data.size()) {
                    ++r.run;
                    r.offset = 0;
                }
            }
            if (done == n)
                break;
            const std::shared_ptr<bz2_job> finished = std::move(r.current);
            r.current.reset();
            release_bz2_job(*r.pool, *finished);
            if (finished->end_magic) {
                // The end marker, then the stream CRC over every block.
                if (!stream_crc_right(r, finished->end))
                    return fall_back(r, out, n, done);
                r.ended = true;
                return done;
            }
            if (finished->last)
                return fall_back(r, out, n, done);
        }

        if (r.in_block) {
            std::uint64_t given = 0;
            const block_state state = decode_block(r, out + done, n - done, given);
            done += given;
            r.given += given;
            if (state == block_state::going)
                continue;
            bool damaged = false;
            if (state == block_state::refused) {
                // Decoded whole on this thread as a pool's block, then handed on from there.
                const std::shared_ptr<bz2_job> job =
                    job_for(r, r.block_begin, {r.block_end, r.block_end_magic, r.block_last});
                decode_here(r, *job);
                if (job->error)
                    std::rethrow_exception(job->error);
                if (job->result.ok) {
                    if (r.block_joins != 0)
                        fault_point("bz2-joined-block");
                    fault_point("bz2-block-on-caller");
                    close_block(r);
                    r.next_begin = job->end;
                    r.queued_all = job->end_magic || job->last;
                    start_handing_on(r, job);
                    continue;
                }
                release_bz2_job(*r.pool, *job);
                damaged = job->result.damaged;
            }
            if ((state == block_state::no_block || state == block_state::refused) && !damaged && !r.block_last &&
                r.block_joins < kMaxMerges) {
                open_block(r, r.block_begin, r.block_end + 1, r.block_joins + 1);
                continue;
            }
            if (state != block_state::ended)
                return fall_back(r, out, n, done);
            if (r.block_joins != 0)
                fault_point("bz2-joined-block");
            fault_point("bz2-block-on-caller");
            r.combined = ((r.combined << 1) | (r.combined >> 31)) ^ read_bz2_bits(r.input, r.block_begin + 48, 32);
            r.next_begin = r.block_end;
            r.queued_all = r.block_end_magic || r.block_last;
            close_block(r);
            if (r.block_end_magic) {
                if (!stream_crc_right(r, r.block_end))
                    return fall_back(r, out, n, done);
                r.ended = true;
                return done;
            }
            if (r.block_last)
                return fall_back(r, out, n, done);
            continue;
        }
        if (r.flight.empty() && !r.queued_all && (held_back(r) || r.pool->workers.empty())) {
            open_block(r, r.next_begin, r.next_begin + 48, 0);
            continue;
        }

        refill(r);
        if (r.flight.empty())
            return fall_back(r, out, n, done);
        std::shared_ptr<bz2_job> job = r.flight.front();
        r.flight.pop_front();
        refill(r);
        wait_bz2_job(*r.pool, *job);
        if (job->error) {
            drop_flight(r);
            std::rethrow_exception(job->error);
        }
        if (job->result.cancelled) {
            // Stopped with its worker (the pool is being stopped): this one is still needed.
            release_bz2_job(*r.pool, *job);
            auto again = std::make_shared<bz2_job>();
            again->input = job->input;
            again->begin = job->begin;
            again->end = job->end;
            again->level = job->level;
            again->name = job->name;
            again->end_magic = job->end_magic;
            again->last = job->last;
            again->held = job->held;
            decode_here(r, *again);
            if (again->error)
                std::rethrow_exception(again->error);
            job = again;
        }
        if (!job->result.ok) {
            release_bz2_job(*r.pool, *job);
            job = join_segments(r, *job);
            if (!job)
                return fall_back(r, out, n, done);
        }
        start_handing_on(r, job);
    }
    return done;
}

}  // namespace

bool bz2_has_many_blocks(byte_view input)
{
    // A stream header, a first block right after it and a second block after that: anything
    // else is read as it always was.
    if (input.size() < 4 || std::memcmp(input.data(), "BZh", 3) != 0 || input[3] < '1' || input[3] > '9')
        return false;
    const std::optional<bz2_mark> first = find_bz2_mark(input, 32, 33);
    if (!first || first->end)
        return false;
    bz2_reader probe;
    probe.input = input;
    probe.level = char(input[3]);
    const std::optional<bz2_mark> second = next_mark(probe, 32, 32 + 48);
    return second && !second->end;
}

void open_bz2_reader(bz2_reader& reader, byte_view input, const std::string& name, bz2_pool* pool)
{
    reader.input = input;
    reader.name = name;
    const int ret = start_bz2_decompress(reader.stream);
    if (ret != BZ_OK)
        fail("cannot start decoding the " + name + " (bzip2 " + bz2_error_text(ret) + ")");
    reader.open = true;

    if (!pool || !bz2_has_many_blocks(input))
        return;
    reader.level = char(input[3]);
    reader.pool = pool;
    // One block ahead per worker and a few more keep the workers busy; every block in flight beyond
    // that only holds decoded bytes longer (at 4 workers, 2 per worker cost 30 MiB more at the peak).
    reader.depth = pool->workers.size() + 8;
    reader.next_begin = 32;
    // Without workers the blocks are decoded one by one on this thread, straight into the caller's
    // buffer, as while the pool is held back.
    if (!held_back(reader) && !pool->workers.empty())
        refill(reader);  // the workers start on it now, before the first read
}

std::uint64_t read_bz2(bz2_reader& reader, std::uint8_t* out, std::uint64_t n)
{
    if (reader.pool)
        return read_parallel(reader, out, n);
    return read_sequential(reader, out, n);
}

namespace {

std::uint64_t read_sequential(bz2_reader& reader, std::uint8_t* out, std::uint64_t n)
{
    bz_stream& s = reader.stream;
    std::uint64_t done = 0;
    while (done < n && !reader.ended) {
        if (s.avail_in == 0 && reader.fed < reader.input.size()) {
            const std::uint64_t window = std::min(kInputWindow, reader.input.size() - reader.fed);
            // libbz2 only reads through next_in; the pointer is non-const for its own reasons.
            s.next_in = const_cast<char*>(reinterpret_cast<const char*>(reader.input.data() + reader.fed));
            s.avail_in = static_cast<unsigned int>(window);
            reader.fed += window;
        }
        const std::uint64_t chunk = std::min(kOutputChunk, n - done);
        s.next_out = reinterpret_cast<char*>(out + done);
        s.avail_out = static_cast<unsigned int>(chunk);
        const unsigned int in_before = s.avail_in;

        const int ret = BZ2_bzDecompress(&s);

        const std::uint64_t produced = chunk - s.avail_out;
        done += produced;
        reader.given += produced;
        if (ret == BZ_STREAM_END) {
            reader.ended = true;
            break;
        }
        if (ret != BZ_OK)
            fail(reader.name + " is corrupt (bzip2 " + bz2_error_text(ret) + " after " +
                 std::to_string(reader.given) + " decoded bytes)");
        // No progress with the input used up: the compressed bytes end inside the stream.
        if (produced == 0 && s.avail_in == in_before && s.avail_in == 0 &&
            reader.fed == reader.input.size())
            fail(reader.name + " is truncated (its " + std::to_string(reader.input.size()) +
                 " compressed bytes end inside it, after " + std::to_string(reader.given) +
                 " decoded bytes)");
        // No progress with input at hand would mean a decoder that stalls; never loop on it.
        if (produced == 0 && s.avail_in == in_before && s.avail_in != 0)
            fail(reader.name + " is corrupt (the decoder stops after " +
                 std::to_string(reader.given) + " decoded bytes)");
    }
    return done;
}

}  // namespace

void check_bz2_tail(bz2_reader& reader)
{
    std::uint8_t spare = 0;
    const std::uint64_t given = reader.given;
    read_bz2(reader, &spare, 1);
    reader.given = given;
}

}  // namespace engine
