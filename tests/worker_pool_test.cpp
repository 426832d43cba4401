#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/files/thread_count.hpp"
#include "engine/files/worker_pool.hpp"
#include "tests/support/files.hpp"
#include "tests/support/thread_refusal.hpp"

using testing_support::message_of;

// Every job runs once and its outcome runs on the caller's thread, at any count and when the system
// starts fewer workers than asked (none at all included); the caller is never more than the queue
// and the workers ahead of the outcomes.
TEST(WorkerPool, RunsEveryJobAndItsOutcomeOnTheCaller)
{
    struct pool_case {
        unsigned threads;
        int allowed;  // threads the system starts; -1 as many as asked
        unsigned workers;
    };
    const pool_case cases[] = {{1, -1, 0}, {2, -1, 2}, {8, -1, 8}, {8, 3, 3}, {8, 0, 0}};
    for (const pool_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.threads) + " threads, " + std::to_string(c.allowed) + " allowed");
        const testing_support::thread_refusal refusal(c.allowed);
        engine::worker_pool pool;
        ASSERT_EQ(engine::start_worker_pool(pool, c.threads, 2), c.workers);
        const std::thread::id caller = std::this_thread::get_id();
        constexpr unsigned kJobs = 500;
        std::vector<int> ran(kJobs, 0);     // written by the jobs, each its own element
        std::vector<int> outcome(kJobs, 0); // written by the outcomes
        unsigned outcomes = 0;
        unsigned furthest_ahead = 0;
        bool elsewhere = false;
        for (unsigned i = 0; i < kJobs; ++i) {
            furthest_ahead = std::max(furthest_ahead, i - outcomes);
            engine::submit_job(pool, [&, i]() -> engine::pool_outcome {
                ++ran[i];
                return [&, i] {
                    elsewhere = elsewhere || std::this_thread::get_id() != caller;
                    ++outcome[i];
                    ++outcomes;
                };
            });
        }
        engine::collect_jobs(pool, true);
        EXPECT_EQ(ran, std::vector<int>(kJobs, 1));
        EXPECT_EQ(outcome, std::vector<int>(kJobs, 1));
        EXPECT_FALSE(elsewhere);
        EXPECT_LE(furthest_ahead, 3 * c.workers + 1);
    }
}

// A job that throws stops the pool: the caller gets its failure from the step it is at (handing on
// or collecting).
TEST(WorkerPool, AFailedJobReachesTheCaller)
{
    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        engine::worker_pool pool;
        engine::start_worker_pool(pool, threads, 2);
        const std::string message = message_of([&] {
            for (unsigned i = 0; i < 100; ++i)
                engine::submit_job(pool, [&, i]() -> engine::pool_outcome {
                    if (i == 10)
                        throw std::runtime_error("cannot copy jeu.bin: Input/output error");
                    return nullptr;
                });
            engine::collect_jobs(pool, true);
        });
        EXPECT_EQ(message, "cannot copy jeu.bin: Input/output error");
    }
}

// What a count asked for becomes: never 0, never more than the few per processor that help; a
// thread that the system refuses is told, not thrown.
TEST(ThreadCount, AskedCountsAreKeptWithinWhatHelps)
{
    const unsigned cpus = engine::default_thread_count();
    ASSERT_GE(cpus, 1u);
    const std::pair<unsigned, unsigned> rows[] = {
        {0, 1}, {1, 1}, {cpus, cpus}, {cpus * engine::kThreadsPerProcessor, cpus * engine::kThreadsPerProcessor},
        {cpus * engine::kThreadsPerProcessor + 1, cpus * engine::kThreadsPerProcessor},
        {9999, std::min(9999u, cpus * engine::kThreadsPerProcessor)},
    };
    for (const auto& [asked, got] : rows) {
        SCOPED_TRACE(asked);
        EXPECT_EQ(engine::useful_thread_count(asked), got);
    }

    const testing_support::thread_refusal refusal(1);
    std::jthread first, second;
    std::atomic<bool> ran{false};
    EXPECT_TRUE(engine::start_thread(first, [&](std::stop_token) { ran = true; }));
    EXPECT_FALSE(engine::start_thread(second, [](std::stop_token) {}));
    EXPECT_FALSE(second.joinable());
    first.join();
    EXPECT_TRUE(ran.load());
}
