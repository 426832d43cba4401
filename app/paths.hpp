#pragma once
// The window's texts as filesystem paths and back (UTF-8 on Linux), and the resource lookup.

#include <filesystem>

#include <QString>

namespace app {

std::filesystem::path to_path(const QString& text);
QString to_text(const std::filesystem::path& path);

// A file of the resource tree ("UI/msg.json", "sound/main.wav"): in the installed package's
// "resources" folder, else in the working directory of the moment. Never fails, never looks
// whether the file is there.
std::filesystem::path resource_path(const QString& relative_path);

}  // namespace app
