#include <cstring>
#include <iostream>

#include <malloc.h>

#include "tools/corvane_patch/cli_options.hpp"

int main(int argc, char** argv)
{
    // The delta decoders hand their bytes over in chunks of a MiB, made on one thread and dropped
    // on another. glibc serves blocks of that size from per-thread arenas once its adaptive
    // threshold has risen past them, and the arenas keep what the apply loop drops, some tens of MiB
    // per thread at one thread per core; kept at half a MiB, the threshold sends them to mmap,
    // which gives them back to the system when they are dropped.
    (void)::mallopt(M_MMAP_THRESHOLD, 512 * 1024);
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::cout << "corvane-patch " CORVANE_VERSION "\n";
        return 0;
    }
    return tools::run_cli(argc, argv);
}
