#pragma once
// The program-wide state of the patcher window: created by start-up, alive for the whole run.

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <QLabel>
#include <QProgressBar>
#include <QLineEdit>
#include <QPushButton>
#include <QSize>
#include <QString>
#include <QWidget>

#include "engine/formats/patch_kind.hpp"
#include "engine/formats/release_settings.hpp"
#include "engine/files/thread_count.hpp"
#include "flow/digest_check.hpp"
#include "shipped/catalogue.hpp"

namespace app {

// A text shown by every widget bound to it as soon as it changes.
struct observable {
    QString value;
    std::vector<QLineEdit*> entries;
    std::vector<QLabel*> labels;
};

// Shows `path` in an entry field scrolled to its end, the whole path as the field's tooltip.
void show_path(QLineEdit* entry, const QString& path);

// Sets the text and refreshes the widgets bound to it.
void settext(observable& text, const QString& value);

// What the program reaches outside itself through: the real dialogs, browser, sound and threads
// (app/real_seams.hpp), recording stand-ins in the tests.
struct seams {
    // File-open dialog: initial folder, title, filters ("Label (*.ext);;Other (*.*)"); "" if cancelled.
    QString (*open_file)(QWidget* parent, const QString& folder, const QString& title,
                         const QString& filters);
    // Folder chooser: initial folder, title; "" if cancelled.
    QString (*choose_folder)(QWidget* parent, const QString& folder, const QString& title);
    // Opens an address in the user's web browser.
    void (*open_url)(const QString& url);
    // The sound cues, by cue name ("main", "open"...).
    void (*playmusic)(const std::string& cue);
    void (*playsound)(const std::string& cue);
    void (*queuemusic)(const std::string& cue);
    void (*haltmusic)();
    // The audio library, opened at start-up with the music volume (0 to 1) and closed at the end.
    void (*start_audio)(double volume);
    void (*stop_audio)();
    // Starts the worker thread of long work (app/busy.hpp); throws when no thread can be made.
    std::thread (*start_worker)(std::function<void()> body);
};

struct program_state {
    engine::patch_kind VERSION = engine::patch_kind::none;
    observable gamepath;
    observable dlcpath;
    // The CIA files that gamepath and dlcpath name, as their digest check opened them when they
    // were chosen: the apply reads these openings, so the file checked is the file patched.
    flow::opened_cia game_cia;
    flow::opened_cia dlc_cia;
    observable applypath;
    observable patchpath;
    observable avancement;
    shipped::catalogue UItxt;
    engine::release_settings settings;
    // For the digest check and the apply: one for each processor this process may run on.
    unsigned threads = engine::default_thread_count();
    QSize screen;

    QWidget* window = nullptr;
    QPushButton* applybutton = nullptr;
    QPushButton* patch_explore_button = nullptr;
    QPushButton* credits_button = nullptr;
    // Browse buttons of the mode rows, once display3DS or displaySteam has added them.
    QPushButton* game_explore_button = nullptr;
    QPushButton* dlc_explore_button = nullptr;
    QPushButton* output_explore_button = nullptr;
    QPushButton* steam_explore_button = nullptr;
    // The bar of long work (app/progress_feed.hpp), hidden while none runs.
    QProgressBar* progress_bar = nullptr;

    seams io{};
};

extern program_state state;

}  // namespace app
