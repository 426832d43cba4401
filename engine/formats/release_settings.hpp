#pragma once
// Release settings: one "name = value" per line, '#' starts a comment line.
//   patch_key      32 hexadecimal characters, the AES-128 key of 3DS payloads
//   patch_iv       32 hexadecimal characters, the CBC initialisation vector
//   gameromfshash  32 lowercase hexadecimal characters, MD5 of the base game's RomFS
//   dlcromfshash   32 lowercase hexadecimal characters, MD5 of the DLC's RomFS
//   chat_link      http or https address of the chat-server invitation
//   forum_link     http or https address of the patch authors' forum

#include <filesystem>
#include <string>

#include "engine/formats/ds_patch.hpp"

namespace engine {

struct release_settings {
    aes_block patch_key{};
    aes_block patch_iv{};
    std::string gameromfshash;
    std::string dlcromfshash;
    std::string chat_link;
    std::string forum_link;
};

// Fails with a one-line message naming the file and the missing or malformed field.
release_settings read_release_settings(const std::filesystem::path& file);
// Writes all six fields, replacing the file as a whole.
void write_release_settings(const std::filesystem::path& file, const release_settings& settings);

}  // namespace engine
