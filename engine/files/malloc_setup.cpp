/*
 * Limits glibc's malloc to one arena and fixes its mmap threshold.
 */
#include "engine/files/malloc_setup.hpp"

#include <malloc.h>

namespace engine {

void set_malloc_for_threads()
{
    (void)::mallopt(M_ARENA_MAX, 1);
    (void)::mallopt(M_MMAP_THRESHOLD, 512 * 1024);
}

}  // namespace engine
