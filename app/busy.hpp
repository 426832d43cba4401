#pragma once
// Long work (a RomFS extraction, a digest over gigabytes, a rebuild, a Steam copy) runs on a worker
// thread while the handler that asked for it waits in a local event loop. Meanwhile the windows go
// on repainting under a busy cursor, their buttons look disabled, user input is dropped, and a
// request to close a window is held back until the work ends, so the handler still runs its steps
// in order and no output is cut off mid-write. A close of the main window also asks the work to
// stop (stop_requested), which the work's progress callback turns into engine::work_stopped.

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace app::busy {

// Runs `work` to its end on a worker thread; rethrows here whatever it threw. Without a
// QApplication (or when called from the worker) the work runs in place.
void run_work(const std::function<void()>& work);

template <typename Work>
auto run(Work&& work) -> std::invoke_result_t<Work&>
{
    using result = std::invoke_result_t<Work&>;
    if constexpr (std::is_void_v<result>) {
        run_work(work);
    } else {
        std::optional<result> value;
        run_work([&] { value.emplace(work()); });
        return std::move(*value);
    }
}

// Runs `task` on the window's thread: queued behind earlier tasks when called from the work of
// `run` (all of them run before `run` returns), at once otherwise.
void post(std::function<void()> task);

// True while some `run` is waiting for its work.
bool running();

// True once the main window was asked to close while work ran, until that close is carried out:
// the work is to stop. Safe on any thread.
bool stop_requested();

// A handler's outer edge, used once where the handler is connected to Qt (a button's click, an
// event filter): runs `steps`; a failure that the handler's own design lets escape ends the
// handler there, since nothing may leave a Qt slot. Closes held back during the handler's
// work take effect when the outermost handler returns.
void to_the_end(const std::function<void()>& steps) noexcept;

}  // namespace app::busy
