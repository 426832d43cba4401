#include "engine/files/thread_count.hpp"

#include <algorithm>
#include <thread>

#include <sched.h>

namespace engine {

unsigned default_thread_count()
{
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0)
        return unsigned(CPU_COUNT(&cpus));
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace engine
