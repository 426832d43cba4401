#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <utility>

#include "engine/files/thread_count.hpp"
#include "tests/support/thread_refusal.hpp"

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
