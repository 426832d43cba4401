#pragma once
// The message catalogue UI/msg.json: one JSON object whose members map a key to a text (UTF-8).
// The window and corvane-patch read it through the same function, so both refuse the same files.

#include <array>
#include <filesystem>
#include <map>
#include <string>

namespace shipped {

using catalogue = std::map<std::string, std::string>;

// Every key the programs use; a catalogue without one of them is refused.
inline constexpr std::array<const char*, 13> kCatalogueKeys = {
    "patchtitle", "patcherror", "hasherror", "gamename", "dlcname", "unknowngamepatcherror",
    "unknowndlcpatcherror", "patchconfirm", "patchconfirmsteam", "steamfolderexisterror",
    "steampatchwarning", "steampartialnote", "steamwronggame"};

// Reads the catalogue in `file`. Throws std::runtime_error naming the file (and the key, when one
// is at fault) when it cannot be read, is not one JSON object, holds a member that is not a text,
// lacks one of kCatalogueKeys, or names an output file ("gamename", "dlcname") by anything but a
// plain file name.
catalogue read_catalogue(const std::filesystem::path& file);

// The text under `key`; throws naming the key when the catalogue lacks it.
const std::string& message(const catalogue& texts, const std::string& key);

}  // namespace shipped
