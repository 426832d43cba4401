#pragma once
// A progress bar on standard error, drawn only when it is a terminal. A ticker thread redraws it
// so that the elapsed time moves while one long step (a suffix sort, a folder copy) runs.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace tools {

struct terminal_progress {
    bool shown = false;
    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    std::string stage;
    std::uint64_t done = 0;
    std::uint64_t total = 0;  // 0: how far along is unknown
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::thread ticker;

    terminal_progress();
    ~terminal_progress();
    terminal_progress(const terminal_progress&) = delete;
    terminal_progress& operator=(const terminal_progress&) = delete;
};

void show_progress(terminal_progress& bar, const std::string& stage, std::uint64_t done, std::uint64_t total);
// Stops the ticker and clears the line, so that messages can follow; the bar stays hidden after.
void end_progress(terminal_progress& bar);

}  // namespace tools
