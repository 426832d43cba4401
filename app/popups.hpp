#pragma once
// The pop-up windows of the main window (error, success, credits) and the credits action.

#include <QString>
#include <QWidget>

namespace app {

// A pop-up window of the main window, not shown yet: fixed size at its centred place, its own
// title and icon (a file of the resource tree), destroyed when closed in any way. Throws when
// the icon cannot be loaded, before any window exists.
QWidget* make_popup(int width, int height, const QString& title, const char* icon,
                    const char* name);

// The success pop-up "Patch réussi!" showing `text`; its "Ok" opens the credits.
void confirm(const QString& text);
// The credits pop-up, showing UI/credits.txt; its "Ok" starts the "main" theme again.
void credits();
// The action of the "Crédits" button: the credits pop-up and the "credits" theme.
void creditsaction();

}  // namespace app
