/*
 * Counts down a shared atomic allowance from the engine's fault hook and throws once it is used
 * up; the object's lifetime installs and removes the hook.
 */
#include "tests/support/thread_refusal.hpp"

#include <atomic>
#include <cstring>
#include <system_error>

#include "engine/files/fault_point.hpp"

namespace testing_support {
namespace {

std::atomic<int> threads_left{-1};

void refuse_threads(const char* step)
{
    if (std::strcmp(step, "thread-start") != 0)
        return;
    // Compare-and-swap lets concurrent starts each take one permit without going below zero. A
    // negative value skips the loop and never throws.
    int left = threads_left.load();
    while (left > 0 && !threads_left.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 0)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

}  // namespace

thread_refusal::thread_refusal(int allowed)
{
    threads_left = allowed;
    engine::set_fault_hook(refuse_threads);
}

thread_refusal::~thread_refusal()
{
    engine::set_fault_hook(nullptr);
    threads_left = -1;
}

}  // namespace testing_support
