#pragma once
// The reference delta tools, Debian's /usr/bin/bsdiff and /usr/bin/bspatch, run on temporary files
// (spawned directly, no shell). Both throw std::runtime_error when the tool fails or is missing.
// Use bspatch on valid deltas only: it crashes on some hostile ones.

#include "tests/support/files.hpp"

namespace testing_support {

// The bsdiff 4 delta that turns `old` into `neu`.
buffer run_bsdiff(const buffer& old, const buffer& neu);
// The bytes that `delta` makes of `old`.
buffer run_bspatch(const buffer& old, const buffer& delta);

}  // namespace testing_support
