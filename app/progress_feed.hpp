#pragma once
// The window's view of long work: the engine's progress events, which arrive on the worker's
// thread, reach the progress bar and the Steam progress label at most ten times a second, and a
// request to close the window during the work stops it at the next event.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include <QString>
#include <QTimer>

#include "engine/files/progress.hpp"

namespace app {

// The bar's text for `done` of `total` bytes, `elapsed` after the stage began: the percentage,
// the MiB done of the total and, once the speed is known, the time left at that speed.
QString progress_text(std::uint64_t done, std::uint64_t total, std::chrono::steady_clock::duration elapsed);

// Creates the progress bar of the main window, hidden. It lies in the band between the logo and
// the patch row, so that no other widget moves.
void build_progress_bar();

// Lives for one long task, on the window's thread. `events()` may be called on any thread;
// the bar shows only while the feed lives, from its first redraw on, and is hidden again when it
// goes; the label keeps the last text of the work.
struct progress_feed {
    progress_feed();
    ~progress_feed();
    progress_feed(const progress_feed&) = delete;
    progress_feed& operator=(const progress_feed&) = delete;

    // The engine's callback: hands the event to the window, and throws engine::work_stopped when
    // the window was asked to close since the work began.
    engine::progress_callback events();

    // Shows what the events brought since the last redraw.
    void redraw();

    std::mutex lock;
    std::optional<engine::progress> latest;   // the last event, not shown yet
    std::optional<QString> label;             // the last progress label text, not shown yet
    bool started = false;
    std::chrono::steady_clock::time_point stage_start{};  // of the last event's stage
    engine::progress_stage stage = engine::progress_stage::done;
    std::uint64_t stage_index = 0;
    QTimer timer;
};

}  // namespace app
