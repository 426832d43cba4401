#pragma once
// corvane-patch's progress bar on standard error. It is drawn only on a terminal, on one line
// that each drawing overwrites (at most ten a second) and that is cleared when the work ends, so
// that the messages which follow start on a clean line. A ticker thread redraws it so that the
// elapsed time moves while one long stage (a suffix sort, a folder copy) gives no news.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "engine/files/progress.hpp"

namespace tools {

using progress_clock = std::chrono::steady_clock;

// What the bar shows at one moment.
struct progress_view {
    std::string label;               // what is being done
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;   // 0: the stage counts no bytes
    progress_clock::duration elapsed{};  // since the stage began
};

// The bar's words for one event of the apply work: the stage, and for a Steam file entry its
// name and number. Empty for the end of the work, which shows nothing.
std::string stage_label(const engine::progress& event);

// One drawing of the bar, at most width - 1 columns (a line as wide as the terminal wraps on
// some of them). With a byte total: the label, a bar, the percentage, MiB done of the total,
// the speed since the stage began and the time left at that speed. Without one: the label and
// the time since the stage began. Control characters of a name cannot reach the terminal.
std::string progress_line(const progress_view& view, std::size_t width);

// The line for one engine event, `elapsed` after its stage began.
std::string event_line(const engine::progress& event, progress_clock::duration elapsed, std::size_t width);

// Where and when the bar draws.
struct progress_output {
    bool drawn = false;  // false: nothing is ever written
    std::function<void(const std::string&)> write;
    std::function<progress_clock::time_point()> now;
    std::function<std::size_t()> width;  // columns of the terminal
    bool ticking = true;  // a thread redraws while no event comes
};

// Standard error, the steady clock and the terminal's width; drawn only when standard error is
// a terminal and `quiet` is false.
progress_output terminal_output(bool quiet);

struct terminal_progress {
    progress_output out;
    std::mutex lock;
    std::condition_variable_any wake;
    bool ended = false;
    progress_view view;  // elapsed unused: taken from stage_start at each drawing
    progress_clock::time_point stage_start{};
    progress_clock::time_point last_drawing{};
    bool drawn_once = false;
    std::string last_line;
    std::jthread ticker;

    explicit terminal_progress(progress_output output);
    ~terminal_progress();
    terminal_progress(const terminal_progress&) = delete;
    terminal_progress& operator=(const terminal_progress&) = delete;
};

// One event of the apply work. A new label starts a new stage and its clock; the same label
// again brings the stage's byte counts up to date.
void show_event(terminal_progress& bar, const engine::progress& event);
// A stage of the patch making, with how many of its steps are done; no bytes.
void show_progress(terminal_progress& bar, const std::string& stage, std::uint64_t done, std::uint64_t total);
// Stops the ticker and clears the line; the bar stays hidden after.
void end_progress(terminal_progress& bar);

}  // namespace tools
