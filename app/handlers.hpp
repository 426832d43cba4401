#pragma once
// The window's handlers. Each runs to completion on the event thread and lets nothing escape but
// what its own design lets escape.

#include <QPoint>
#include <QString>
#include <filesystem>

#include "engine/bytes.hpp"

namespace app {

// Start-up and main window.
std::filesystem::path resource_path(const QString& relative_path);
QPoint centred(QSize screen, int width, int height);
void buttonswitch();
void error(const QString& text);
void explorepatch();
void display3DS();
void displaySteam();
void callback(const QString& url);
// The catalogue text under `key`; throws std::runtime_error when the key is missing.
QString msg(const char* key);
// Conversions between the window's texts and filesystem paths (UTF-8 on Linux).
std::filesystem::path to_path(const QString& text);
QString to_text(const std::filesystem::path& path);

// Choosing the inputs.
bool verifyhash(engine::byte_view source, const QString& hash);
void exploregame();
void exploredlc();
void exploreoutput();
void exploreSteamFolder();

// Applying the patch, confirmation and credits.
void applypatch();
void confirm(const QString& text);
void credits();
void creditsaction();

}  // namespace app
