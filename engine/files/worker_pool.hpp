#pragma once
// The engine's worker threads over a list of jobs, in two forms:
// - run_parallel(): the jobs are known before the start, numbered, and taken in turn by a few
//   threads, the caller's among them;
// - worker_pool: the thread that owns the pool hands the jobs over one at a time as it finds them
//   (the tree copy's walk), with a few waiting for each worker at most, so that it never runs far
//   ahead of them. What a job leaves for the owner runs back on the owner's thread, and while the
//   owner waits a tick runs there (its progress to tell, its own reasons to stop).
// Both start their threads through start_threads() and go on with those the system gives, down to
// the caller's alone; the first job that fails stops the handing out, and its exception reaches
// the caller. The bzip2 decoding keeps a pool of its own, bounded by the memory of what it decodes
// ahead.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace engine {

// Runs job(i) for every i in [0, count) on up to `threads` threads (at least 1), the caller's among
// them: with 1, or a single job, all run on the caller's thread and no thread starts. The first
// failure stops the handing out of jobs and is rethrown once the running ones have finished. A
// thread that cannot be started leaves its share to the others.
void run_parallel(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& job);

// What a job leaves to be done on the owner's thread (may be empty); run there in the order the
// jobs finish.
using pool_outcome = std::function<void()>;

// A job of a worker_pool. `stop` is asked when the pool stops while the job runs (the owner gave up
// on a failure of its own): a long job gives up at its next step. A job run on the owner's thread
// (a pool without workers) gets a token that is never asked. A job may run until the pool is
// stopped, after the owner's call has left on a failure: what it uses must outlive the pool.
using pool_job = std::function<pool_outcome(std::stop_token stop)>;

// Jobs that may wait for each worker: enough that none runs dry, few enough to keep the owner
// close behind the workers.
inline constexpr std::size_t kJobsPerWorker = 4;

// How often the owner's tick runs, at least, while it waits for the workers.
inline constexpr std::chrono::milliseconds kPoolTick{100};

// The workers and the queue between them and the owner. Its fields belong to its functions.
struct worker_pool {
    // Runs on the owner's thread while it waits for the workers (may be empty); what it throws
    // leaves the owner's call.
    std::function<void()> tick;

    std::mutex lock;
    std::condition_variable_any wake_workers;
    std::condition_variable_any wake_owner;
    std::deque<pool_job> queued;
    std::vector<pool_outcome> finished;
    std::size_t in_flight = 0;  // queued or running
    std::size_t capacity = 0;   // queued at most
    std::exception_ptr error;   // the first failure of a job
    std::vector<std::jthread> workers;  // last: stopped and joined before the rest goes

    worker_pool() = default;
    worker_pool(const worker_pool&) = delete;
    worker_pool& operator=(const worker_pool&) = delete;
};

// Starts up to `threads` workers (at least 1; 1 starts none): as many as the system gives. Without
// workers every job runs on the owner's thread as it is handed over. Gives the number started.
unsigned start_pool(worker_pool& pool, unsigned threads);

// Hands `job` to the workers, waiting while kJobsPerWorker wait for each and running meanwhile the
// outcomes of the jobs that finish; without workers, runs the job and its outcome at once.
// Rethrows the first failure of a job.
void pool_submit(worker_pool& pool, pool_job job);

// Runs the outcomes of the jobs finished so far; with `all`, waits until every job handed over is
// done and its outcome run. Rethrows the first failure of a job.
void pool_collect(worker_pool& pool, bool all);

// Stops the workers: the jobs running are asked to stop and finish, those waiting are dropped.
// Going out of scope does the same.
void stop_pool(worker_pool& pool);

}  // namespace engine
