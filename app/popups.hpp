#pragma once
// The pop-up windows of the main window (error, success, credits) and the credits action.

#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QWidget>

namespace app {

// A pop-up window of the main window, not shown yet: fixed size at its centred place, its own
// title and icon (a file of the resource tree), destroyed when closed in any way. Throws when
// the icon cannot be loaded, before any window exists.
QWidget* make_popup(int width, int height, const QString& title, const char* icon,
                    const char* name);

// The text of an error or success pop-up: a plain label at (5, 5), its lines left-justified,
// `characters` characters wide, or the room inside the pop-up when that is wider than the whole
// pop-up. A line that would reach past the pop-up's edge is broken (break_lines), and the pop-up
// then grows downward until every line fits above its "Ok" button, keeping its width and
// staying centred for its new height.
QLabel* add_popup_text(QWidget* popup, const QString& text, int characters, const char* name);
// The "Ok" button of an error or success pop-up: 315 pixels from the left, 30 above the bottom.
QPushButton* add_popup_ok(QWidget* popup, const char* name);
// `text` with a line feed added wherever a line is wider than `width` pixels: after the last path
// separator or space that fits, or inside a name longer than a whole line. Nothing else changes,
// so removing the added line feeds gives the text back; a line that fits is left whole.
QString break_lines(const QString& text, const QFontMetrics& metrics, int width);

// The success pop-up "Patch réussi!" showing `text`; its "Ok" opens the credits.
void confirm(const QString& text);
// The credits pop-up, showing UI/credits.txt; its "Ok" starts the "main" theme again.
void credits();
// The action of the "Crédits" button: the credits pop-up and the "credits" theme.
void creditsaction();

}  // namespace app
