#pragma once
// Start-up of the patcher and the pieces of the main window that it builds, in the order it
// builds them; the test harness builds its window from the same pieces.

#include <filesystem>
#include <functional>

#include <QEvent>
#include <QObject>
#include <QPixmap>
#include <QString>

#include "app/state.hpp"

namespace app {

// Runs the whole start-up sequence and then the event loop; gives the loop's exit status.
// Throws, before the loop starts, when a step fails.
int run_patcher();

// Folder of the running program, read from the system, not from the working directory.
std::filesystem::path program_dir();
// The installed package folder (holding release.ini and resources/) beside the program's folder;
// empty when the program runs from its build tree.
std::filesystem::path package_dir();
// The release settings file: in the package folder once installed, beside the program otherwise.
std::filesystem::path release_settings_file();

// The dialogs, browser and sound cues of the real program.
seams real_seams();

// Start-up steps, each throwing std::runtime_error with a one-line message on failure.
void load_catalogue();     // "UI/msg.json" into state.UItxt
void build_patch_rows();   // rows 1 to 5: "Appliquer", "Crédits" and the patch row
void build_image_rows();   // rows 6 to 9: logo, banner and the two link icons

// An image of the resource tree; throws when it is missing or cannot be decoded.
QPixmap load_image(const QString& relative_path);
// Width in pixels of `characters` characters of the default font.
int text_width(int characters);
// Runs a handler from a Qt slot or event filter, where nothing may be thrown: a failure that the
// handler lets escape ends it there.
void run_handler(void (*handler)()) noexcept;

// Hands the events of one object (of every object, when it watches the application) to a function.
// Qt shows a press on a label, or lets the whole application's input be held back, only through an
// event filter, which has to be a QObject override: this is the program's one subclass.
struct event_hook final : QObject {
    std::function<bool(QObject*, QEvent*)> on_event;  // true when the event is consumed
    event_hook(QObject* watched, std::function<bool(QObject*, QEvent*)> handler);
    bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace app
