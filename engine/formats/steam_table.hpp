#pragma once
// Steam patch, after the six-byte patch header:
//   6   8  unused (written as zero bytes)
//   14  2  number of file entries (u16 LE)
//   16  96 per entry: name[72] (UTF-8, NUL bytes dropped), offset u32, size u32, md5[16]
//   ... patch data area, to the end of the file; offsets count from its first byte

#include <cstdint>
#include <string>
#include <vector>

#include "engine/files/bytes.hpp"

namespace engine {

// The folder of an installation that the entries' names are relative to.
constexpr const char* kSteamDataFolder = "nativeDX11x64";

constexpr std::uint64_t kSteamNameSize = 72;
constexpr std::uint64_t kSteamMaxEntries = 65535;

// One file entry as read. Views point into the patch bytes, which must outlive them.
struct steam_file_entry {
    std::string name;           // NUL bytes dropped
    bool name_is_utf8 = true;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    md5_digest digest{};
    bool digest_whole = true;   // false when the end of the file cut it short
    byte_view delta;            // [offset, offset + size) of the data area, clipped to it
};

struct steam_table {
    std::uint64_t count = 0;  // the count field
    // The entries that begin inside the file, whole or cut short. Entries that the count announces
    // past the end are all alike (empty name, no digest) and are not stored: the table is sized by
    // the bytes present, never by the count field.
    std::vector<steam_file_entry> entries;
    byte_view data_area;      // after the table that the count announces, to the end of the file
};

steam_table read_steam_table(byte_view patch);

// A Steam patch being made: entries in table order, their deltas laid back to back in the data
// area. The file is steam_patch_head(parts), then the table, then the area.
struct steam_patch_parts {
    std::uint64_t count = 0;
    bytes table;
    bytes area;
};

// Fails when `name` cannot be one more entry of `parts`: longer than 72 bytes, not UTF-8, or past
// the 65535 entries that the count field holds.
void check_steam_entry(const steam_patch_parts& parts, const std::string& name);
// Adds one entry; fails as check_steam_entry does, and when the data area would pass the 4 GiB
// that 32-bit offsets address.
void add_steam_entry(steam_patch_parts& parts, const std::string& name, const md5_digest& digest,
                     byte_view delta);
// The 16 bytes before the table: the patch header, zero bytes and the count.
bytes steam_patch_head(const steam_patch_parts& parts);

}  // namespace engine
