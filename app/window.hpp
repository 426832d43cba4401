#pragma once
// The main window: its rows, the patch row's handler, the two modes, the enabling rule of
// "Appliquer", the error pop-up and the link icons; and the widget helpers that the pop-ups share.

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
