#pragma once
// Running reference programs from tests (spawned directly, no shell), among them Debian's
// /usr/bin/bsdiff and /usr/bin/bspatch on temporary files. Every function throws
// std::runtime_error when the program is missing or fails. Use bspatch on valid deltas only: it
// crashes on some hostile ones.

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/files.hpp"

namespace testing_support {

// Runs argv[0] (an absolute path) with the arguments that follow; throws unless it exits with 0.
void run_program(const std::vector<std::string>& argv);

// The bsdiff 4 delta that turns `old` into `neu`.
buffer run_bsdiff(const buffer& old, const buffer& neu);
// The bytes that `delta` makes of `old`.
buffer run_bspatch(const buffer& old, const buffer& delta);

// One control entry of a delta written by hand.
struct delta_entry {
    std::int64_t diff = 0;
    std::int64_t extra = 0;
    std::int64_t seek = 0;
};

// A bsdiff 4 delta written from its parts (bzip2 at level 9): for large fixtures of a known shape
// that Debian's bsdiff would take long to make. Checked against bspatch where it is used.
buffer write_delta_by_hand(const std::vector<delta_entry>& entries, const buffer& diff, const buffer& extra,
                           std::int64_t newsize);

}  // namespace testing_support
