#include "engine/files/fault_point.hpp"

#include <atomic>

namespace engine {

namespace {

std::atomic<fault_hook> current_hook{nullptr};

}  // namespace

void set_fault_hook(fault_hook hook) noexcept
{
    current_hook.store(hook);
}

void fault_point(const char* step)
{
    if (const fault_hook hook = current_hook.load())
        hook(step);
}

}  // namespace engine
