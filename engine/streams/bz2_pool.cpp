#include "engine/streams/bz2_pool.hpp"

#include <algorithm>
#include <new>

#include "engine/files/thread_count.hpp"

namespace engine {
namespace {

constexpr std::uint64_t kChunk = kBz2PoolChunk;

// A decoded chunk holds at most this much memory (see decode_bz2_block).
constexpr std::uint64_t kChunkCost = kChunk + kBz2RunCost;

// Chunk buffers kept for reuse at most, whatever the budget.
constexpr std::uint64_t kMaxSpares = 1024;

// Keeps `buffer` for reuse when it is a chunk buffer and there is room among the spares (a budget's
// worth, or one for each thread that decodes when the budget is smaller: memory stays as the budget
// and the threads bound it); frees it otherwise.
void keep_spare(bz2_pool& pool, bytes& buffer)
{
    if (buffer.capacity() == kChunk && pool.spare.size() < pool.spare.capacity())
        pool.spare.push_back(std::move(buffer));
    buffer = bytes();
}

// Wakes the threads that room given back may let on: those decoding that wait before a chunk, and
// an idle worker when jobs are queued (the worker that takes one wakes the next, see work).
void made_room(bz2_pool& pool)
{
    pool.room.notify_all();
    if (!pool.queue.empty())
        pool.wake.notify_one();
}

// Counts what `job`'s runs hold now in place of what was set aside for them; wakes the threads
// waiting for room when some was given back.
void settle(bz2_pool& pool, bz2_job& job, std::uint64_t memory)
{
    const bool freed = memory < job.reserved;
    *job.held = *job.held - job.reserved + memory;
    job.reserved = memory;
    if (freed)
        made_room(pool);
}

// The queued job to decode next: a reader's next block first, then the first one queued whose
// reader has room for a chunk; none when every reader is full.
std::deque<std::shared_ptr<bz2_job>>::iterator pick(bz2_pool& pool)
{
    auto best = pool.queue.end();
    for (auto it = pool.queue.begin(); it != pool.queue.end(); ++it) {
        const bz2_job& job = **it;
        if (job.head)
            return it;
        if (best == pool.queue.end() && *job.held + kChunkCost <= pool.budget)
            best = it;
    }
    return best;
}

// Keeps the failure of `job` for its reader, which gives up on the blocks after it once it
// reaches it.
bool keep_failure(bz2_job& job)
{
    job.error = std::current_exception();
    return true;
}

bool decode_job(bz2_pool& pool, bz2_job& job, std::stop_token thread_stop, bool on_worker);

void work(std::stop_token token, bz2_pool& pool)
{
    std::unique_lock lock(pool.mutex);
    for (;;) {
        auto it = pool.queue.end();
        if (!pool.wake.wait(lock, token, [&] { return (it = pick(pool)) != pool.queue.end(); }))
            return;
        const std::shared_ptr<bz2_job> job = *it;
        pool.queue.erase(it);
        job->at = bz2_job::stage::running;
        // One worker woken at a time: this one hands on to the next while there is more to take.
        if (pick(pool) != pool.queue.end())
            pool.wake.notify_one();
        lock.unlock();
        const bool decoded = decode_job(pool, *job, token, true);
        lock.lock();
        if (!decoded) {
            // No memory for this worker's decoder: the block goes back to the front of the queue,
            // for another worker or its reader, and the pool goes on with one worker fewer.
            job->at = bz2_job::stage::queued;
            pool.queue.push_front(job);
            pool.wake.notify_one();
            pool.settled.notify_all();
            return;
        }
        job->at = bz2_job::stage::done;
        pool.settled.notify_all();
    }
}

// Decodes `job`; false (its output dropped, its budget given back) when a worker could not have
// the memory for it, which is that worker's failure alone: the block is decoded again elsewhere.
bool decode_job(bz2_pool& pool, bz2_job& job, std::stop_token thread_stop, bool on_worker)
{
    const std::stop_token job_stop = job.stop.get_token();
    const auto next_chunk = [&](std::uint64_t memory, bytes& scratch) {
        std::unique_lock lock(pool.mutex);
        settle(pool, job, memory);
        pool.room.wait(lock, thread_stop, [&] {
            return job.head || *job.held + kChunkCost <= pool.budget || job_stop.stop_requested();
        });
        if (thread_stop.stop_requested() || job_stop.stop_requested())
            return false;
        *job.held += kChunkCost;
        job.reserved += kChunkCost;
        if (scratch.empty() && !pool.spare.empty()) {
            scratch = std::move(pool.spare.back());
            pool.spare.pop_back();
        }
        return true;
    };
    try {
        job.result = decode_bz2_block(job.input, job.begin, job.end, job.level, kChunk, next_chunk, job.name);
        const std::lock_guard lock(pool.mutex);
        settle(pool, job, job.result.memory);
        keep_spare(pool, job.result.scratch);
        return true;
    } catch (const std::bad_alloc&) {
        if (!on_worker)
            return keep_failure(job);
        job.result = bz2_block_result();
        const std::lock_guard lock(pool.mutex);
        settle(pool, job, 0);
        return false;
    } catch (...) {
        return keep_failure(job);
    }
}

}  // namespace

unsigned start_bz2_pool(bz2_pool& pool, unsigned threads, std::uint64_t budget)
{
    require_threads(threads);
    pool.budget = budget;
    // Room for the spares up front, so that keeping one never allocates. Every thread that decodes
    // (the workers and the caller's) holds one chunk buffer while it decodes, whatever the budget:
    // those are kept too, or a small budget would cost a fresh buffer for every block.
    pool.spare.reserve(std::min<std::uint64_t>(std::max<std::uint64_t>(budget / kChunk, threads + 1), kMaxSpares));
    if (threads == 1)
        return 0;
    return start_threads(pool.workers, threads, [&pool](std::stop_token token) { work(token, pool); });
}

void queue_bz2_jobs(bz2_pool& pool, const std::vector<std::shared_ptr<bz2_job>>& jobs)
{
    if (jobs.empty())
        return;
    {
        const std::lock_guard lock(pool.mutex);
        pool.queue.insert(pool.queue.end(), jobs.begin(), jobs.end());
    }
    // Woken once the mutex is free, the worker does not stop again at once to wait for it.
    pool.wake.notify_one();
}

void decode_bz2_job(bz2_pool& pool, bz2_job& job, std::stop_token thread_stop)
{
    (void)decode_job(pool, job, thread_stop, false);
}

void wait_bz2_job(bz2_pool& pool, bz2_job& job)
{
    std::unique_lock lock(pool.mutex);
    job.head = true;
    // Its worker may wait for room, which the next block of a reader never does; a job still
    // queued is decoded here, and one done needs nobody.
    if (job.at == bz2_job::stage::running)
        pool.room.notify_all();
    // A worker may give the job back (no memory for its decoder): it is then decoded here.
    pool.settled.wait(lock, [&] { return job.at != bz2_job::stage::running; });
    if (job.at == bz2_job::stage::queued) {
        const auto it = std::find_if(pool.queue.begin(), pool.queue.end(),
                                     [&](const std::shared_ptr<bz2_job>& j) { return j.get() == &job; });
        if (it != pool.queue.end())
            pool.queue.erase(it);
        job.at = bz2_job::stage::running;
        lock.unlock();
        decode_bz2_job(pool, job, {});
        lock.lock();
        job.at = bz2_job::stage::done;
    }
}

void release_bz2_job(bz2_pool& pool, bz2_job& job)
{
    const std::lock_guard lock(pool.mutex);
    const bool freed = job.reserved != 0;
    *job.held -= job.reserved;
    job.reserved = 0;
    for (bz2_run& run : job.result.runs)
        keep_spare(pool, run.data);
    job.result.runs.clear();
    keep_spare(pool, job.result.scratch);
    if (freed)
        made_room(pool);
}

void cancel_bz2_jobs(bz2_pool& pool, std::deque<std::shared_ptr<bz2_job>>& jobs)
{
    if (jobs.empty())
        return;
    for (const std::shared_ptr<bz2_job>& job : jobs)
        job->stop.request_stop();
    {
        std::unique_lock lock(pool.mutex);
        for (const std::shared_ptr<bz2_job>& job : jobs) {
            if (job->at != bz2_job::stage::queued)
                continue;
            const auto it = std::find(pool.queue.begin(), pool.queue.end(), job);
            if (it != pool.queue.end())
                pool.queue.erase(it);
            job->at = bz2_job::stage::done;
            job->result.cancelled = true;
        }
        pool.room.notify_all();
        pool.settled.wait(lock, [&] {
            return std::all_of(jobs.begin(), jobs.end(),
                               [](const std::shared_ptr<bz2_job>& j) { return j->at == bz2_job::stage::done; });
        });
    }
    for (const std::shared_ptr<bz2_job>& job : jobs)
        release_bz2_job(pool, *job);
    jobs.clear();
}

std::unique_ptr<bz2_block_decoder> take_bz2_decoder(bz2_pool& pool)
{
    {
        const std::lock_guard lock(pool.mutex);
        if (!pool.decoders.empty()) {
            std::unique_ptr<bz2_block_decoder> d = std::move(pool.decoders.back());
            pool.decoders.pop_back();
            return d;
        }
    }
    return std::make_unique<bz2_block_decoder>();
}

void give_back_bz2_decoder(bz2_pool& pool, std::unique_ptr<bz2_block_decoder> decoder)
{
    if (!decoder)
        return;
    const std::lock_guard lock(pool.mutex);
    // From a reader's destructor: without the memory to keep it, the decoder goes.
    try {
        pool.decoders.push_back(std::move(decoder));
    } catch (const std::bad_alloc&) {
    }
}

}  // namespace engine
