#pragma once
// A bounded pool of worker threads for one caller. The caller hands on jobs; a worker runs each
// and gives back its outcome, which runs on the caller's thread, in the order the jobs finish, so
// that whatever the outcomes touch is the caller's alone. At most `capacity` jobs wait, so the
// caller never runs far ahead of the work and memory stays bounded. A job that throws stops the
// pool: the caller gets that failure at its next step. A pool without workers (one thread asked,
// or none that the system would start) runs each job and its outcome on the caller's thread at
// once, with the same results.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace engine {

// What a job leaves for the caller's thread to do; may be empty.
using pool_outcome = std::function<void()>;
// The work of one job, run on a worker.
using pool_job = std::function<pool_outcome()>;

struct worker_pool {
    std::mutex lock;
    std::condition_variable_any wake_workers;
    std::condition_variable_any wake_caller;
    std::deque<pool_job> queued;
    std::vector<pool_outcome> finished;
    std::size_t in_flight = 0;  // queued or running
    std::size_t capacity = 0;   // jobs that may wait
    std::exception_ptr error;
    std::vector<std::jthread> workers;  // last: stopped and joined before the rest goes

    worker_pool() = default;
    worker_pool(const worker_pool&) = delete;
    worker_pool& operator=(const worker_pool&) = delete;
};

// Starts the workers of `threads` (at least 1; 1 starts none, the caller's thread does the work),
// fewer when the system refuses some, with room for `waiting_per_worker` jobs per worker in the
// queue. Returns the workers started.
unsigned start_worker_pool(worker_pool& pool, unsigned threads, std::size_t waiting_per_worker);

// Hands `job` on, once there is room, running the outcomes of finished jobs while it waits.
// Throws the failure of a job that failed, or of an outcome.
void submit_job(worker_pool& pool, pool_job job);

// Runs the outcomes of the jobs finished so far; with `all`, waits for every job handed on.
void collect_jobs(worker_pool& pool, bool all);

}  // namespace engine
