/*
 * Hands progress events to a callback that may be empty, and thins the byte counts reported within
 * a stage.
 */
#include "engine/files/progress.hpp"

namespace engine {

void tell(const progress_callback& on_progress, const progress& event)
{
    if (on_progress)
        on_progress(event);
}

bool progress_throttle::due(std::uint64_t done, std::uint64_t total)
{
    // After a report at 9 MiB, 15 MiB is still in the same 8 MiB step and waits, while 16 MiB is
    // due.
    if (done < kProgressEvery || (done / kProgressEvery == reported / kProgressEvery && done != total))
        return false;
    reported = done;
    return true;
}

}  // namespace engine
