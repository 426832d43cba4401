#pragma once
// The files that ship with the patcher, found as the window finds them: from the program's own
// folder, in an installed package or in the build tree.

#include <filesystem>
#include <map>
#include <string>

namespace tools {

// <prefix>/share/corvane-patcher when the program runs installed, else empty.
std::filesystem::path shipped_package_dir();

// The release settings beside the window: the package's release.ini, else the copy beside this
// program in the build tree.
std::filesystem::path shipped_settings_file();

// The message catalogue: the package's resources/UI/msg.json, else the source tree's.
std::filesystem::path shipped_catalogue_file();

// The message catalogue, key to text (UTF-8); fails naming the file when it is no JSON object.
using catalogue = std::map<std::string, std::string>;
catalogue read_catalogue(const std::filesystem::path& file);

// The text under `key`; fails naming the key when the catalogue lacks it.
const std::string& message(const catalogue& texts, const std::string& key);

}  // namespace tools
