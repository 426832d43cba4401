#pragma once
// Start-up of the patcher: the program-wide state, the release settings, the audio, the message
// catalogue and the main window, in this order, then the event loop. The test harness builds its
// window through build_patcher too, with its own seams.

#include <functional>
#include <string>

#include <QSize>
#include <QString>

#include "app/state.hpp"
#include "engine/formats/release_settings.hpp"

namespace app {

// What start-up takes from outside, besides the resource tree.
struct startup_inputs {
    seams io;
    std::function<engine::release_settings()> read_settings;
    std::function<QSize()> read_screen_size;
    // The patch file named on the command line, taken once the window is up; "" for none.
    QString patch;
};

// How far start-up has come. What the user can do about a failure depends on the step that
// failed: a display to find, release settings to mend, the resource tree to start from.
enum class startup_step { toolkit, settings, screen, resources, done };

// One line telling the user what to do after start-up failed at `step`; "" for `done`.
std::string advice_after(startup_step step);

// The real program's: real seams, the shipped release settings, the primary screen's size.
startup_inputs real_inputs();

// Builds the state and the main window, shows it and starts the "main" theme: every start-up
// step but the event loop, and queues the command line's patch file (takepatch_later). Needs a
// QApplication. Throws std::runtime_error with a one-line message when a step fails; the window
// is then gone and the audio closed again, and `reached` names the step that failed.
void build_patcher(const startup_inputs& inputs, startup_step& reached);
void build_patcher(const startup_inputs& inputs);

// Runs the event loop until the user closes the main window, then closes the audio and removes
// the window; gives the loop's exit status.
int run_event_loop();

// The whole program: the QApplication speaking French in its own dialogs, build_patcher with the
// real inputs and `patch` (an absolute path, or ""), run_event_loop. `reached` follows start-up.
int run_patcher(const QString& patch, startup_step& reached);

}  // namespace app
