#pragma once
// Builds the patcher's main window inside a test, with recording stand-ins for the dialogs, the
// browser and the sound cues, and without the event loop.

#include <cstddef>
#include <deque>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <QApplication>
#include <QSize>
#include <QString>
#include <QWidget>

#include "app/state.hpp"
#include "engine/formats/release_settings.hpp"

namespace testing_support {

// One dialog opened through the seams.
struct dialog_call {
    std::string kind;  // "open_file" or "choose_folder"
    QString folder;
    QString title;
    QString filters;          // empty for the folder chooser
    std::size_t cues_before;  // how many cue calls had been recorded when it opened
};

// Everything the recording seams saw, and the answers they give.
struct recorder {
    // Cue calls in order: "playsound:open", "queuemusic:explore0", "playmusic:main", "halt".
    std::vector<std::string> cues;
    // Cue names whose playsound, playmusic or queuemusic throws (after being recorded), as the
    // real cues do for a file that cannot be loaded.
    std::set<std::string> failing_cues;
    // Answers of the next dialogs, first one first; a dialog with no answer left is cancelled ("").
    std::deque<QString> file_answers;
    std::deque<QString> folder_answers;
    std::vector<dialog_call> dialogs;
    // Addresses given to the browser launcher.
    std::vector<QString> urls;
    // What start-up did through the seams ("start_audio", "playmusic:main"...), moved here from
    // `cues` once set_up_window() has built the window, and the music volume it asked for.
    std::vector<std::string> startup_cues;
    double music_volume = -1;
    // When true, long work cannot get its thread: the seam throws std::system_error.
    bool failing_worker = false;
};

// The one recorder behind recording_seams(); set_up_window() clears it.
recorder& recorded();
// Seams that record into recorded() and answer from it.
app::seams recording_seams();

// The test program's QApplication (offscreen unless QT_QPA_PLATFORM says otherwise), made on first use.
QApplication& test_application();

// Release settings for tests: the test key and IV of patch_writer.hpp, digests of 32 'a' and
// 32 'b', links https://chat.example.org/invite and https://forum.example.org/.
engine::release_settings test_settings();

// The catalogue texts that write_test_resources() writes (the advice for each cause of a failed
// step included): key -> "<key> text", except
// "gamename" -> "jeu.cia", "dlcname" -> "dlc.cia", "patchtitle" -> "Patcher de test".
std::vector<std::pair<std::string, std::string>> test_catalogue();
// Writes UI/msg.json (the texts above), every UI image as a small PNG, UI/credits.txt and the
// eleven sound/<cue>.wav files (short, valid PCM) into `folder`.
void write_test_resources(const std::filesystem::path& folder);
// Writes `members` as UI/msg.json under `folder` (UTF-8 JSON object of texts).
void write_catalogue(const std::filesystem::path& folder,
                     const std::vector<std::pair<std::string, std::string>>& members);

struct window_options {
    QSize screen{800, 600};
    engine::release_settings settings = test_settings();
};

// Resets app::state and the recorder, makes `resources` the working directory (the resource folder
// of the build-tree program), and builds the main window through the program's own start-up
// (app::build_patcher) with the recording seams, `options.settings` as the release settings and
// `options.screen` as the screen. The window is shown (offscreen); the cues of start-up are in
// recorded().startup_cues and recorded().cues starts empty; no event loop runs. `patch` is the
// patch file of the command line ("" for none): start-up queues it, and run_queued() takes it.
// Throws what start-up would throw.
void set_up_window(const std::filesystem::path& resources, const window_options& options = {},
                   const QString& patch = {});
// Destroys the main window and every pop-up, and resets app::state.
void tear_down_window();

// A widget of the main window by object name ("applybutton", "patchpath", "chat_link",
// "game_explore_button", "avancement"...), or nullptr.
template <typename Widget>
Widget* find_widget(const char* name)
{
    if (app::state.window == nullptr)
        return nullptr;
    return app::state.window->findChild<Widget*>(name);
}

// The pop-up windows of the main window that are still open, oldest first.
std::vector<QWidget*> open_popups();
// Runs the deferred deletions of closed pop-ups.
void flush_deletions();
// Runs the calls queued for the event loop (a patch of the command line, a dropped patch).
void run_queued();

}  // namespace testing_support
