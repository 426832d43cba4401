#pragma once
// The worker threads that decode bzip2 blocks for the readers of one caller.
//
// Blocks are decoded out of order but reach each reader in stream order; every reader keeps a
// bounded number of blocks in flight, and the memory their decoded bytes hold stays within a
// budget: a worker whose block is not the next one its reader needs waits before each chunk of
// output until there is room for a whole chunk. Once a chunk is decoded only the memory it really
// holds is counted (pages of zeros hold none), so blocks of zeros are decoded ahead side by side
// while a block of anything else counts in full. The next block of every reader is never held
// back, and a reader that finds its next block still queued decodes it itself, so the readers
// always move on.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "engine/streams/bz2_blocks.hpp"
#include "engine/streams/bz2_decode.hpp"
#include "engine/files/bytes.hpp"

namespace engine {

// One block to decode: bits [begin, end) of `input`.
struct bz2_job {
    // Set before the job is queued, only read afterwards.
    byte_view input;
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    char level = '9';
    std::string name;
    std::stop_source stop;  // its own: its reader gave up on it, or it failed
    bool end_magic = false; // the segment stops at an end magic
    bool last = false;      // no segment follows it: the compressed bytes end, or no magic is near

    // Under the pool's mutex.
    enum class stage { queued, running, done };
    stage at = stage::queued;
    bool head = false;          // the next block its reader needs: never waits for the budget
    std::uint64_t reserved = 0; // budget taken by its output: what it holds, and room for the chunk being decoded
    std::uint64_t* held = nullptr;  // its reader's decoded bytes held, against the pool's budget

    // Written by the thread that decodes it, read once it is done.
    bz2_block_result result;
    std::exception_ptr error;
};

// Output is decoded and counted against the budget in chunks of this size.
inline constexpr std::uint64_t kBz2PoolChunk = std::uint64_t(1) << 20;

struct bz2_pool {
    std::uint64_t budget = 0;  // memory each reader's decoded bytes may hold, in jobs not handed on
    // While it reads true, the readers give the pool no block: each decodes its own on the
    // caller's thread (see bz2_reader). Null: never held back. Set before the readers open.
    const std::atomic<bool>* held_back = nullptr;
    std::mutex mutex;
    // Each wakes only the threads that can use what happened: a worker that wakes for nothing
    // costs a switch of the processor, more than a small block takes to decode.
    std::condition_variable_any wake;     // idle workers: a job they may take was queued or got room
    std::condition_variable_any room;     // threads decoding: room was made, a head moved, a stop came
    std::condition_variable_any settled;  // readers: a job is done
    std::deque<std::shared_ptr<bz2_job>> queue;
    std::vector<bytes> spare;  // chunk buffers handed on, kept for reuse: no page faults, no unmapping
    // The decoders of the readers' blocks decoded on the caller's thread, handed back by readers
    // that are done with theirs: the next reader's first block costs no fresh megabytes.
    std::vector<std::unique_ptr<bz2_block_decoder>> decoders;
    // Last, so that the threads are stopped and joined before anything they use goes.
    std::vector<std::jthread> workers;
};

// Starts `threads` workers (at least 1); with 1 there are none, and the readers decode their
// blocks on the caller's thread, one at a time as they are needed. Fewer start when the system refuses threads, and
// a worker that cannot have the memory for a block gives the block back and ends: the work goes
// on with the threads there are, down to the caller's. `budget` bounds the memory each reader's
// decoded bytes hold ahead (one reader's large blocks never starve another's). Returns the
// workers started.
unsigned start_bz2_pool(bz2_pool& pool, unsigned threads, std::uint64_t budget);

// Queues `jobs`, in order, for the workers.
void queue_bz2_jobs(bz2_pool& pool, const std::vector<std::shared_ptr<bz2_job>>& jobs);

// Marks `job` as the next its reader needs and waits until it is decoded; a job still queued is
// taken off the queue and decoded on this thread.
void wait_bz2_job(bz2_pool& pool, bz2_job& job);

// Returns the budget taken by a job's output and drops the output.
void release_bz2_job(bz2_pool& pool, bz2_job& job);

// Gives up on `jobs` (of one reader): drops those still queued, waits for those running to stop,
// and returns their budget.
void cancel_bz2_jobs(bz2_pool& pool, std::deque<std::shared_ptr<bz2_job>>& jobs);

// Decodes `job` on the calling thread, outside any pool.
void decode_bz2_job(bz2_pool& pool, bz2_job& job, std::stop_token thread_stop);

// A decoder for a reader's blocks on the caller's thread: one handed back before, or a new one.
std::unique_ptr<bz2_block_decoder> take_bz2_decoder(bz2_pool& pool);

// Keeps a reader's decoder for the next reader.
void give_back_bz2_decoder(bz2_pool& pool, std::unique_ptr<bz2_block_decoder> decoder);

}  // namespace engine
