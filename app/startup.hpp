#pragma once
// Start-up of the patcher: the program-wide state, the release settings, the audio, the message
// catalogue and the main window, in this order, then the event loop. The test harness builds its
// window through build_patcher too, with its own seams.

#include <functional>

#include <QSize>

#include "app/state.hpp"
#include "engine/release_settings.hpp"

namespace app {

// What start-up takes from outside, besides the resource tree.
struct startup_inputs {
    seams io;
    std::function<engine::release_settings()> read_settings;
    std::function<QSize()> read_screen_size;
};

// The real program's: real seams, the shipped release settings, the primary screen's size.
startup_inputs real_inputs();

// Builds the state and the main window, shows it and starts the "main" theme: every start-up
// step but the event loop. Needs a QApplication. Throws std::runtime_error with a one-line
// message when a step fails; the window is then gone and the audio closed again.
void build_patcher(const startup_inputs& inputs);

// Runs the event loop until the user closes the main window, then closes the audio and removes
// the window; gives the loop's exit status.
int run_event_loop();

// The whole program: the QApplication, build_patcher with the real inputs, run_event_loop.
int run_patcher();

}  // namespace app
