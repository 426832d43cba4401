/*
 * Sizes the engine's thread use by the processors and by the address space, then starts threads
 * within those limits. The room left is the limit minus what the process has mapped, and half of
 * it divided by the cost of one thread gives the number that fits. Starting several threads
 * applies this to the whole request, and again before each thread, since the earlier ones have
 * taken room by then.
 */
#include "engine/files/thread_count.hpp"

#include <algorithm>
#include <new>
#include <system_error>

#include <cinttypes>
#include <cstdio>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "engine/files/bytes.hpp"
#include "engine/files/fault_point.hpp"

namespace engine {
namespace {

// What the address space gives up for one more thread: its stack (the size new threads get), and
// the malloc arena that glibc reserves for it at its first allocation (64 MiB on 64-bit systems).
std::uint64_t thread_address_cost()
{
    constexpr std::uint64_t kArena = std::uint64_t(64) << 20;
    // Stands as the stack size when the default attributes cannot be read or give 0.
    std::uint64_t stack = std::uint64_t(8) << 20;
    pthread_attr_t attr;
    if (::pthread_getattr_default_np(&attr) == 0) {
        std::size_t size = 0;
        if (::pthread_attr_getstacksize(&attr, &size) == 0 && size != 0)
            stack = size;
        ::pthread_attr_destroy(&attr);
    }
    return stack + kArena;
}

}  // namespace

unsigned default_thread_count()
{
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0)
        return unsigned(CPU_COUNT(&cpus));
    // hardware_concurrency() may give 0 when the number is unknown, hence the floor of 1.
    return std::max(1u, std::thread::hardware_concurrency());
}

void require_threads(unsigned threads)
{
    if (threads == 0)
        fail("a thread count of 0 was given: the work runs on one thread at least");
}

unsigned useful_thread_count(unsigned asked)
{
    return std::clamp(asked, 1u, default_thread_count() * kThreadsPerProcessor);
}

std::uint64_t address_space_left()
{
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return UINT64_MAX;
    std::uint64_t pages = 0;
    // The first number in statm is the total mapped size in pages, the quantity RLIMIT_AS bounds.
    // If it cannot be read, pages stays 0 and the whole limit counts as left.
    if (std::FILE* statm = std::fopen("/proc/self/statm", "re")) {
        if (std::fscanf(statm, "%" SCNu64, &pages) != 1)
            pages = 0;
        std::fclose(statm);
    }
    const std::uint64_t used = pages * std::uint64_t(::sysconf(_SC_PAGESIZE));
    // Testing first keeps the unsigned subtraction from wrapping to a huge value.
    return used >= limit.rlim_cur ? 0 : std::uint64_t(limit.rlim_cur) - used;
}

unsigned threads_that_fit(unsigned wanted)
{
    const std::uint64_t left = address_space_left();
    if (left == UINT64_MAX)
        return wanted;
    // With 1 GiB left and 8 MiB stacks, 512 MiB / 72 MiB gives 7 threads at most.
    return unsigned(std::min<std::uint64_t>(wanted, left / 2 / thread_address_cost()));
}

bool start_thread(std::jthread& thread, std::function<void(std::stop_token)> body)
{
    try {
        // Inside the try, so that a std::system_error thrown here takes the same path as a refusal
        // by the system.
        fault_point("thread-start");
        if (threads_that_fit(1) == 0)
            return false;
        thread = std::jthread(std::move(body));
        return true;
    } catch (const std::system_error&) {
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

unsigned start_threads(std::vector<std::jthread>& threads, unsigned wanted,
                       const std::function<void(std::stop_token)>& body)
{
    const unsigned fit = threads_that_fit(wanted);
    // Reserving before the first start means that moving a running thread into the vector needs no
    // reallocation, which could throw.
    threads.reserve(threads.size() + fit);
    unsigned started = 0;
    for (; started < fit; ++started) {
        std::jthread thread;
        if (!start_thread(thread, body))
            break;
        threads.push_back(std::move(thread));
    }
    return started;
}

}  // namespace engine
