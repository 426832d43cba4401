#include "engine/files/worker_pool.hpp"

#include <utility>

#include "engine/files/thread_count.hpp"

namespace engine {
namespace {

void work(std::stop_token stop, worker_pool& pool)
{
    for (;;) {
        pool_job job;
        {
            std::unique_lock held(pool.lock);
            pool.wake_workers.wait(held, stop, [&] { return !pool.queued.empty() || pool.error; });
            if (stop.stop_requested() || pool.error || pool.queued.empty())
                return;
            job = std::move(pool.queued.front());
            pool.queued.pop_front();
        }
        pool.wake_caller.notify_one();  // room in the queue
        pool_outcome outcome;
        std::exception_ptr error;
        try {
            outcome = job();
            job = nullptr;  // what it holds goes here, on the worker
        } catch (...) {
            error = std::current_exception();
        }
        {
            const std::lock_guard held(pool.lock);
            --pool.in_flight;
            if (!error && outcome) {
                try {
                    pool.finished.push_back(std::move(outcome));
                } catch (...) {
                    error = std::current_exception();
                }
            }
            if (error && !pool.error)
                pool.error = error;
        }
        pool.wake_caller.notify_one();
        if (error)
            pool.wake_workers.notify_all();
    }
}

// Runs the finished outcomes outside the lock: they may take long, and the workers go on.
void run_finished(worker_pool& pool, std::unique_lock<std::mutex>& held)
{
    std::vector<pool_outcome> done;
    done.swap(pool.finished);
    held.unlock();
    for (pool_outcome& outcome : done)
        outcome();
    held.lock();
}

}  // namespace

unsigned start_worker_pool(worker_pool& pool, unsigned threads, std::size_t waiting_per_worker)
{
    require_threads(threads);
    if (threads == 1)
        return 0;
    start_threads(pool.workers, threads, [&pool](std::stop_token stop) { work(stop, pool); });
    const std::lock_guard held(pool.lock);
    pool.capacity = waiting_per_worker * pool.workers.size();
    return unsigned(pool.workers.size());
}

void submit_job(worker_pool& pool, pool_job job)
{
    if (pool.workers.empty()) {
        const pool_outcome outcome = job();
        if (outcome)
            outcome();
        return;
    }
    std::unique_lock held(pool.lock);
    for (;;) {
        pool.wake_caller.wait(held, [&] {
            return pool.queued.size() < pool.capacity || !pool.finished.empty() || pool.error;
        });
        if (pool.error)
            std::rethrow_exception(pool.error);
        if (!pool.finished.empty()) {
            run_finished(pool, held);
            continue;
        }
        pool.queued.push_back(std::move(job));
        ++pool.in_flight;
        pool.wake_workers.notify_one();
        return;
    }
}

void collect_jobs(worker_pool& pool, bool all)
{
    if (pool.workers.empty())
        return;
    std::unique_lock held(pool.lock);
    for (;;) {
        if (pool.error)
            std::rethrow_exception(pool.error);
        if (!pool.finished.empty()) {
            run_finished(pool, held);
            continue;
        }
        if (!all || pool.in_flight == 0)
            return;
        pool.wake_caller.wait(held, [&] { return !pool.finished.empty() || pool.error; });
    }
}

}  // namespace engine
