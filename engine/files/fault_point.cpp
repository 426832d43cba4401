/*
 * Holds two process-wide hooks in atomics, so one thread may set a hook while another calls it.
 */
#include "engine/files/fault_point.hpp"

#include <atomic>

namespace engine {

namespace {

std::atomic<fault_hook> current_hook{nullptr};
std::atomic<fault_number_hook> current_number_hook{nullptr};

}  // namespace

void set_fault_hook(fault_hook hook) noexcept
{
    current_hook.store(hook);
}

void fault_point(const char* step)
{
    // One load serves both test and call: a hook removed in between cannot become a null call.
    if (const fault_hook hook = current_hook.load())
        hook(step);
}

void set_fault_number_hook(fault_number_hook hook) noexcept
{
    current_number_hook.store(hook);
}

std::uint64_t fault_number(const char* name)
{
    const fault_number_hook hook = current_number_hook.load();
    return hook ? hook(name) : 0;
}

}  // namespace engine
