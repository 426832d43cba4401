#pragma once
// The program's real ways out: the toolkit's modal dialogs, the desktop's browser launcher, the
// sound cues of the resource tree on SDL2_mixer, and real threads.

#include <QTranslator>

#include "app/state.hpp"

namespace app {

seams real_seams();

// Makes the toolkit's own texts (the buttons and labels of the file dialogs, the entries' menus)
// French, like the rest of the window, whatever the user's locale: installs Qt's French
// translation into the application. Gives the installed translator (owned by the application),
// or nullptr when the translation is not installed; the dialogs then stay English.
QTranslator* load_toolkit_translation();

// The font the window is laid out with (its default on a plain X display with Debian's fonts).
inline constexpr const char* kPackageFont = "DejaVu Sans";
inline constexpr int kPackageFontPoints = 9;

// A package that carries its fonts (a folder "fonts" in the package folder) makes them the
// window's, so the window looks as designed whatever the desktop's fonts and theme: adds them to
// the toolkit and makes kPackageFont the application's font. Gives whether it did.
bool use_package_font();

}  // namespace app
