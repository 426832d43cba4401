#pragma once
// The main window: its rows, the patch row's handler, the two modes, the enabling rule of
// "Appliquer", the error pop-up and the link icons; and the widget helpers that the pop-ups share.

#include <QMimeData>
#include <QPixmap>
#include <QPoint>
#include <QSize>
#include <QString>

namespace app {

// The bottom buttons "Appliquer" and "Crédits", then the patch row.
void build_patch_rows();
// The images: logo, banner and the two link icons.
void build_image_rows();

void explorepatch();
// What explorepatch does with the path its dialog gave: the kind check, the mode rows, the cues
// and the patch error. A path given on the command line or dropped onto the window goes here too.
void takepatch(const QString& path);
// True while a patch may still be chosen: the patch row's button is enabled and no long work runs.
bool can_take_patch();
// takepatch(path) from the event loop, once the events already waiting have been handled, and
// only if can_take_patch() still holds then.
void takepatch_later(const QString& path);
// The one local file that a drag from a file manager carries, or "" for anything else (several
// files, a folder, a missing file, an address that is no local file).
QString dropped_patch(const QMimeData* data);
// Makes the main window take a dropped patch file (dropped_patch) while can_take_patch() holds;
// every other drop is refused.
void take_dropped_patches();
void display3DS();
void displaySteam();
void buttonswitch();
// Opens an error pop-up showing `text` and returns at once.
void error(const QString& text);
// Opens `url` in the user's web browser.
void callback(const QString& url);

// Top-left corner of a width x height window centred on `screen`.
QPoint centred(QSize screen, int width, int height);
// An image of the resource tree; throws when it is missing or cannot be decoded.
QPixmap load_image(const QString& relative_path);
// Width in pixels of `characters` characters of the default font.
int text_width(int characters);

}  // namespace app
