#pragma once
// Making patches: a 3DS patch from original and translated CIA files, a Steam patch from an
// original and a translated installation folder, and reading a Steam patch's file table back.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/bytes.hpp"
#include "engine/md5.hpp"

namespace tools {

// Where getromfs (first content) or getdlcromfs (largest content) finds the RomFS in the bytes of
// a CIA file: `size` is what a reader really gets, clipped at the end of the file.
struct romfs_range {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};
romfs_range locate_romfs(engine::byte_view cia, const std::string& file);
romfs_range locate_dlc_romfs(engine::byte_view cia, const std::string& file);

// Reports a stage of long work: a text, and how far along (done of total; total 0: unknown).
using progress_fn = std::function<void(const std::string& stage, std::uint64_t done, std::uint64_t total)>;

struct ds_make_request {
    std::filesystem::path original_game;
    std::filesystem::path translated_game;
    std::filesystem::path original_dlc;    // both DLC paths or neither
    std::filesystem::path translated_dlc;
    std::filesystem::path settings;        // read for the key and IV, then its digests updated
    std::filesystem::path output;          // the patch file
    // Only for a settings file that does not exist yet: it is created with a fresh random key and
    // IV and these two links.
    std::string chat_link;
    std::string forum_link;
    unsigned threads = 0;
};

struct ds_made {
    std::uint64_t game_delta_size = 0;
    std::uint64_t dlc_delta_size = 0;
    std::string gameromfshash;
    std::string dlcromfshash;
    bool settings_created = false;
};

ds_made make3ds(const ds_make_request& request, const progress_fn& progress = {});

struct steam_make_request {
    std::filesystem::path original;    // installation folders holding "nativeDX11x64"
    std::filesystem::path translated;
    std::filesystem::path output;
    unsigned threads = 0;
};

// The names (relative to "nativeDX11x64") that the patch lists, in table order.
std::vector<std::string> makesteam(const steam_make_request& request, const progress_fn& progress = {});

// One file entry of a Steam patch as read back, with its range clipped to the data area.
struct steam_entry_view {
    std::string name;           // NUL bytes dropped
    bool name_is_utf8 = true;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    engine::md5_digest digest{};
    bool digest_whole = true;   // false when the end of the file cut it short
    std::uint64_t available = 0;  // bytes of the delta really inside the data area
};

struct steam_table {
    std::uint64_t count = 0;  // the count field
    // The entries that begin inside the file; those past its end all have the empty name.
    std::vector<steam_entry_view> entries;
    std::uint64_t data_area = 0;  // its size
};
steam_table read_steam_table(engine::byte_view patch);

bool is_utf8(const std::string& text);

}  // namespace tools
