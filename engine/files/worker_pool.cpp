/*
 * Spreads jobs over threads, either by a shared counter or through a queue. In the pool, a
 * submitted job goes from the queue to a worker, and its outcome goes to the finished list, which
 * the owner empties while submitting or collecting. One mutex guards the queue, the finished list,
 * the count in flight and the first error; jobs, outcomes and ticks run with it released. An error
 * wakes both sides: workers leave, and the owner rethrows it. A pool without workers bypasses the
 * queue and runs each job within the submit call.
 */
#include "engine/files/worker_pool.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "engine/files/thread_count.hpp"

namespace engine {

void run_parallel(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& job)
{
    require_threads(threads);
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::atomic<bool> failed{false};
    const auto take_jobs = [&] {
        for (;;) {
            // The atomic increment gives each index to one thread only; an index taken after a
            // failure is dropped unrun.
            const std::size_t i = next.fetch_add(1);
            if (i >= count || failed.load())
                return;
            try {
                job(i);
            } catch (...) {
                // The exchange lets just one thread see false, so failure has a single writer and
                // needs no lock.
                if (!failed.exchange(true))
                    failure = std::current_exception();
                return;
            }
        }
    };
    {
        // The caller takes jobs too, so 3 jobs on 8 threads need only 2 helpers. The test for 0
        // keeps the subtraction from wrapping.
        const std::size_t helpers = count == 0 ? 0 : std::min<std::size_t>(threads, count) - 1;
        // Leaving this block joins the helpers, so failure is read below only after every job has
        // ended.
        std::vector<std::jthread> started;
        start_threads(started, unsigned(helpers), [&](std::stop_token) { take_jobs(); });
        take_jobs();
    }
    if (failure)
        std::rethrow_exception(failure);
}

namespace {

void work(std::stop_token stop, worker_pool& pool)
{
    for (;;) {
        pool_job job;
        {
            std::unique_lock<std::mutex> held(pool.lock);
            pool.wake_workers.wait(held, stop, [&] { return !pool.queued.empty() || pool.error; });
            // The wait also returns on a stop request, possibly with an empty queue, so front() is
            // reached only after this test.
            if (stop.stop_requested() || pool.error || pool.queued.empty())
                return;
            job = std::move(pool.queued.front());
            pool.queued.pop_front();
        }
        pool.wake_owner.notify_one();  // room in the queue
        pool_outcome outcome;
        std::exception_ptr error;
        try {
            outcome = job(stop);
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> held(pool.lock);
            // The count drops under the same lock that publishes the outcome, so the owner cannot
            // see 0 in flight while an outcome is still on its way.
            --pool.in_flight;
            if (!error && outcome) {
                try {
                    pool.finished.push_back(std::move(outcome));
                } catch (...) {
                    // A failure to store the outcome counts as a failure of the job; otherwise the
                    // outcome would be lost silently.
                    error = std::current_exception();
                }
            }
            if (error && !pool.error)
                pool.error = error;
        }
        pool.wake_owner.notify_one();
        if (error)
            pool.wake_workers.notify_all();
    }
}

// Waits for `ready` under `held`, running the tick meanwhile.
template <typename Ready>
void wait_ticking(worker_pool& pool, std::unique_lock<std::mutex>& held, Ready ready)
{
    while (!pool.wake_owner.wait_for(held, kPoolTick, ready)) {
        if (!pool.tick)
            continue;
        // The tick runs unlocked so that workers can go on, and an exception from it leaves with
        // the mutex free.
        held.unlock();
        pool.tick();
        held.lock();
    }
}

// Runs the outcomes finished so far, out of the lock: they may take their time, and the workers
// go on meanwhile.
void run_finished(worker_pool& pool, std::unique_lock<std::mutex>& held)
{
    std::vector<pool_outcome> done;
    // Swapping under the lock takes the whole batch at once; outcomes that arrive later go into
    // the emptied list for the next round.
    done.swap(pool.finished);
    held.unlock();
    for (pool_outcome& outcome : done)
        outcome();
    held.lock();
}

}  // namespace

unsigned start_pool(worker_pool& pool, unsigned threads)
{
    require_threads(threads);
    const unsigned started =
        threads == 1 ? 0 : start_threads(pool.workers, threads, [&pool](std::stop_token stop) { work(stop, pool); });
    // With 3 workers started, 12 jobs may wait; the running ones are not counted.
    pool.capacity = kJobsPerWorker * started;
    return started;
}

void pool_submit(worker_pool& pool, pool_job job)
{
    if (pool.workers.empty()) {
        if (pool.error)
            std::rethrow_exception(pool.error);
        pool_outcome outcome;
        try {
            outcome = job(std::stop_token{});
        } catch (...) {
            // Kept so that later submit and collect calls rethrow it too, as they do with workers.
            pool.error = std::current_exception();
            throw;
        }
        if (outcome)
            outcome();
        return;
    }
    std::unique_lock<std::mutex> held(pool.lock);
    for (;;) {
        wait_ticking(pool, held, [&] {
            return pool.queued.size() < pool.capacity || !pool.finished.empty() || pool.error;
        });
        if (pool.error)
            std::rethrow_exception(pool.error);
        if (!pool.finished.empty()) {
            run_finished(pool, held);
            // The lock was released while the outcomes ran, so error, room and new outcomes must
            // all be checked again before queuing.
            continue;
        }
        pool.queued.push_back(std::move(job));
        ++pool.in_flight;
        pool.wake_workers.notify_one();
        return;
    }
}

void pool_collect(worker_pool& pool, bool all)
{
    if (pool.workers.empty()) {
        if (pool.error)
            std::rethrow_exception(pool.error);
        return;
    }
    std::unique_lock<std::mutex> held(pool.lock);
    for (;;) {
        // Tested before the finished list: once a job has failed, outcomes still waiting there are
        // not run.
        if (pool.error)
            std::rethrow_exception(pool.error);
        if (!pool.finished.empty()) {
            run_finished(pool, held);
            continue;
        }
        if (!all || pool.in_flight == 0)
            return;
        // The zero count must end the wait as well, since a job with an empty outcome adds nothing
        // to finished.
        wait_ticking(pool, held, [&] { return !pool.finished.empty() || pool.error || pool.in_flight == 0; });
    }
}

void stop_pool(worker_pool& pool)
{
    // Joining comes first: after it no worker can touch the fields cleared below, which is why no
    // lock is taken.
    pool.workers.clear();  // each asked to stop, then joined
    pool.queued.clear();
    pool.finished.clear();
    pool.in_flight = 0;
}

}  // namespace engine
