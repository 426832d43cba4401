#pragma once
// The encoder's one way of sharing work out: numbered jobs taken in turn by a few threads.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

#include "engine/files/thread_count.hpp"

namespace tools {

// Runs job(i) for every i in [0, count) on up to `threads` threads, the caller's among them (one
// thread: all on the caller's, no thread started). The first failure stops the handing out of
// jobs and is rethrown once the others have finished. A thread that cannot be started leaves
// its share to the others.
template <typename Job>
void run_parallel(std::size_t count, unsigned threads, const Job& job)
{
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::atomic<bool> failed{false};
    const auto worker = [&] {
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= count || failed.load())
                return;
            try {
                job(i);
            } catch (...) {
                if (!failed.exchange(true))
                    failure = std::current_exception();
                return;
            }
        }
    };
    {
        const std::size_t helpers = count == 0 ? 0 : std::min<std::size_t>(std::max(threads, 1u), count) - 1;
        std::vector<std::jthread> pool;
        engine::start_threads(pool, unsigned(helpers), [&](std::stop_token) { worker(); });
        worker();
    }
    if (failure)
        std::rethrow_exception(failure);
}

}  // namespace tools
