#pragma once
// How glibc's malloc is set up for this program's threads, by each program's main before any
// thread starts (the library itself never changes it).

namespace engine {

// The delta decoders make their bytes on worker threads, in chunks of a MiB and in runs of a few
// KiB to some hundreds of KiB (the pages of a chunk that are not zeros), and the apply loop drops
// them on its own thread. glibc gives each thread an arena of its own, and a block freed on
// another thread goes back to the arena it came from, to wait there for that worker's next
// allocation: with an arena per thread the apply held some 20 MiB more on 4 cores, and 40 to 60
// MiB more on 8, than with one arena for every thread, where each freed block serves the next
// allocation of any thread. The mmap threshold, kept at half a MiB (glibc would raise it as large
// blocks are freed), sends the chunks and the other large buffers to mmap, which gives them back
// to the system when they are dropped, so that a window left open after an apply does not keep
// its peak.
void set_malloc_for_threads();

}  // namespace engine
