#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/files/worker_pool.hpp"
#include "tests/support/thread_refusal.hpp"

namespace {

struct pool_shape {
    unsigned threads;
    int allowed;        // threads the system gives (-1: all)
    unsigned workers;   // what start_pool should have started
};
constexpr pool_shape kShapes[] = {
    {1, -1, 0}, {2, -1, 2}, {4, -1, 4}, {8, -1, 8}, {4, 0, 0}, {4, 1, 1}, {8, 3, 3},
};

}  // namespace

// Every job runs once, its outcome on the owner's thread; the owner never runs more than a few
// jobs per worker ahead of them; without workers each job and its outcome run as it is handed over.
TEST(WorkerPool, RunsEveryJobOnceWithItsOutcomeOnTheOwnersThread)
{
    constexpr std::size_t kJobs = 300;
    for (const pool_shape& shape : kShapes) {
        SCOPED_TRACE("threads " + std::to_string(shape.threads) + ", allowed " + std::to_string(shape.allowed));
        const testing_support::thread_refusal refusal(shape.allowed);
        const std::thread::id owner = std::this_thread::get_id();
        std::vector<std::atomic<int>> runs(kJobs);
        std::atomic<std::size_t> started{0};
        std::atomic<bool> job_on_owner{false};
        std::vector<std::size_t> outcomes;  // owner's thread only
        bool outcome_elsewhere = false;
        std::size_t furthest_ahead = 0;
        {
            engine::worker_pool pool;
            ASSERT_EQ(engine::start_pool(pool, shape.threads), shape.workers);
            for (std::size_t i = 0; i < kJobs; ++i) {
                engine::pool_submit(pool, [&, i](std::stop_token) -> engine::pool_outcome {
                    ++started;
                    ++runs[i];
                    if (std::this_thread::get_id() == owner)
                        job_on_owner = true;
                    if (i % 3 == 0)
                        return {};  // nothing for the owner
                    return [&, i] {
                        outcome_elsewhere = outcome_elsewhere || std::this_thread::get_id() != owner;
                        outcomes.push_back(i);
                    };
                });
                furthest_ahead = std::max(furthest_ahead, i + 1 - started.load());
                if (i % 50 == 0)
                    engine::pool_collect(pool, false);
            }
            engine::pool_collect(pool, true);
            EXPECT_EQ(started.load(), kJobs);  // all done before collect returns
            engine::stop_pool(pool);
        }
        for (std::size_t i = 0; i < kJobs; ++i)
            EXPECT_EQ(runs[i].load(), 1) << i;
        EXPECT_EQ(outcomes.size(), kJobs - (kJobs + 2) / 3);
        EXPECT_FALSE(outcome_elsewhere);
        EXPECT_LE(furthest_ahead, engine::kJobsPerWorker * shape.workers + shape.workers);
        if (shape.workers == 0) {
            EXPECT_TRUE(job_on_owner.load());
            EXPECT_TRUE(std::is_sorted(outcomes.begin(), outcomes.end()));  // each at once, in order
            EXPECT_EQ(furthest_ahead, 0u);
        } else {
            EXPECT_FALSE(job_on_owner.load());
            std::sort(outcomes.begin(), outcomes.end());
            EXPECT_EQ(std::adjacent_find(outcomes.begin(), outcomes.end()), outcomes.end());
        }
    }
}

// A job that throws: its exception reaches the owner at its next call, and no job starts after
// the owner heard of it.
TEST(WorkerPool, AFailedJobReachesTheOwner)
{
    for (const pool_shape& shape : kShapes) {
        SCOPED_TRACE("threads " + std::to_string(shape.threads) + ", allowed " + std::to_string(shape.allowed));
        const testing_support::thread_refusal refusal(shape.allowed);
        std::atomic<std::size_t> started{0};
        std::string message;
        std::size_t started_when_heard = 0;
        {
            engine::worker_pool pool;
            engine::start_pool(pool, shape.threads);
            try {
                for (std::size_t i = 0; i < 1000; ++i)
                    engine::pool_submit(pool, [&, i](std::stop_token) -> engine::pool_outcome {
                        ++started;
                        if (i == 20)
                            throw std::runtime_error("job 20 failed");
                        return {};
                    });
                engine::pool_collect(pool, true);
            } catch (const std::runtime_error& e) {
                message = e.what();
                started_when_heard = started.load();
            }
            // Later calls say the same.
            EXPECT_THROW(engine::pool_collect(pool, true), std::runtime_error);
            engine::stop_pool(pool);
        }
        EXPECT_EQ(message, "job 20 failed");
        EXPECT_GE(started.load(), 21u);  // every job before it, taken before it
        // Workers may have started the jobs already taken when the failure came, none more.
        EXPECT_LE(started.load(), started_when_heard + shape.workers);
        EXPECT_LT(started.load(), 1000u);
    }
}

// While the owner waits, its tick runs; what the tick throws leaves the owner's call, and the
// jobs still running are asked to stop when the pool stops.
TEST(WorkerPool, TheTickRunsWhileTheOwnerWaitsAndAStopReachesTheRunningJobs)
{
    for (const bool waiting_for_room : {false, true}) {
        SCOPED_TRACE(waiting_for_room ? "owner waits for room in the queue" : "owner waits for the last jobs");
        std::atomic<int> stopped{0};
        std::atomic<int> running{0};
        int ticks = 0;
        bool left = false;
        {
            engine::worker_pool pool;
            pool.tick = [&] {
                if (++ticks == 3)
                    throw std::runtime_error("enough");
            };
            ASSERT_EQ(engine::start_pool(pool, 2), 2u);
            // Jobs that run until they are told to stop.
            const auto endless = [&](std::stop_token stop) -> engine::pool_outcome {
                ++running;
                while (!stop.stop_requested())
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ++stopped;
                return [] { ADD_FAILURE() << "outcome of a stopped job"; };
            };
            try {
                const std::size_t jobs = waiting_for_room ? 2 + engine::kJobsPerWorker * 2 + 1 : 2;
                for (std::size_t i = 0; i < jobs; ++i)
                    engine::pool_submit(pool, endless);
                engine::pool_collect(pool, true);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "enough");
                left = true;
            }
            EXPECT_TRUE(left);
            EXPECT_EQ(ticks, 3);
            engine::stop_pool(pool);
        }
        EXPECT_EQ(running.load(), 2);  // the waiting jobs were dropped
        EXPECT_EQ(stopped.load(), 2);
    }
}

// Numbered jobs: every one once, on at most the threads asked for, the caller's among them; the
// first failure is rethrown.
TEST(RunParallel, RunsEveryJobOnceAndRethrowsTheFirstFailure)
{
    for (const pool_shape& shape : kShapes) {
        for (const std::size_t count : {std::size_t(0), std::size_t(1), std::size_t(7), std::size_t(2000)}) {
            SCOPED_TRACE("threads " + std::to_string(shape.threads) + ", allowed " +
                         std::to_string(shape.allowed) + ", jobs " + std::to_string(count));
            const testing_support::thread_refusal refusal(shape.allowed);
            std::vector<std::atomic<int>> runs(count);
            std::atomic<int> busy{0};
            std::atomic<int> most_busy{0};
            bool on_caller = false;
            const std::thread::id caller = std::this_thread::get_id();
            engine::run_parallel(count, shape.threads, [&](std::size_t i) {
                const int now = ++busy;
                int seen = most_busy.load();
                while (now > seen && !most_busy.compare_exchange_weak(seen, now)) {
                }
                if (std::this_thread::get_id() == caller)
                    on_caller = true;  // written by the caller alone
                ++runs[i];
                --busy;
            });
            for (std::size_t i = 0; i < count; ++i)
                EXPECT_EQ(runs[i].load(), 1) << i;
            EXPECT_LE(most_busy.load(), int(std::max(shape.threads, 1u)));
            if (count == 1 || shape.workers == 0) {
                EXPECT_EQ(on_caller, count > 0);
            }
        }
        SCOPED_TRACE("threads " + std::to_string(shape.threads) + ", allowed " + std::to_string(shape.allowed));
        const testing_support::thread_refusal refusal(shape.allowed);
        std::atomic<std::size_t> ran{0};
        try {
            engine::run_parallel(100000, shape.threads, [&](std::size_t i) {
                ++ran;
                if (i == 10)
                    throw std::runtime_error("job 10 failed");
            });
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "job 10 failed");
        }
        EXPECT_LT(ran.load(), 100000u);  // the handing out stopped
    }
    EXPECT_THROW(engine::run_parallel(3, 0, [](std::size_t) {}), std::runtime_error);
}
