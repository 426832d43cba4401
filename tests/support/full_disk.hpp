#pragma once
// A full disk simulated without root: a child process whose files may not grow past a limit.

#include <functional>

#include <sys/resource.h>

namespace testing_support {

// Runs `work` in a child process whose files may not grow past `limit` bytes (SIGXFSZ ignored, so
// writes past it fail with EFBIG as on a full disk). Gives 0 when `work` returned, 1 when it threw
// a std::runtime_error naming "File too large", 4 for any other failure, 3 when the limit could
// not be set, 100 + the signal when the child was killed.
int run_under_file_size_limit(rlim_t limit, const std::function<void()>& work);

}  // namespace testing_support
