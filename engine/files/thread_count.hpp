#pragma once
// How many threads "one per core" means for this process.

namespace engine {

// The processors this process may run on (its CPU affinity mask, which taskset and cgroups narrow),
// or every processor of the machine when the mask cannot be read; at least 1.
unsigned default_thread_count();

}  // namespace engine
