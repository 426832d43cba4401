// The Steam file table reader on its own, on any bytes: the table is sized by the bytes present,
// every delta lies inside the data area, and a table of entries that a patch may carry, written
// back with the table writer, reads back the same.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "engine/formats/steam_table.hpp"

namespace {

bool inside(engine::byte_view part, engine::byte_view whole)
{
    return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const engine::byte_view patch(data, size);
    const engine::steam_table table = engine::read_steam_table(patch);
    if (table.entries.size() > table.count || table.entries.size() > size / 16 + 1)
        std::abort();
    if (!inside(table.data_area, patch))
        std::abort();
    bool writable = true;
    for (const engine::steam_file_entry& e : table.entries) {
        if (!inside(e.delta, table.data_area) || e.delta.size() > e.size)
            std::abort();
        if (e.name.find('\0') != std::string::npos || e.name.size() > engine::kSteamNameSize)
            std::abort();
        writable = writable && e.name_is_utf8 && e.digest_whole;
    }
    if (!writable || table.entries.size() != table.count)
        return 0;

    engine::steam_patch_parts parts;
    try {
        for (const engine::steam_file_entry& e : table.entries)
            engine::add_steam_entry(parts, e.name, e.digest, e.delta);
    } catch (const std::runtime_error&) {
        return 0;  // a name the writer refuses (an empty one, say)
    }
    engine::bytes written = engine::steam_patch_head(parts);
    written.insert(written.end(), parts.table.begin(), parts.table.end());
    written.insert(written.end(), parts.area.begin(), parts.area.end());
    const engine::steam_table back = engine::read_steam_table(written);
    if (back.count != table.count || back.entries.size() != table.entries.size())
        std::abort();
    for (std::size_t i = 0; i < back.entries.size(); ++i) {
        const engine::steam_file_entry& a = table.entries[i];
        const engine::steam_file_entry& b = back.entries[i];
        if (a.name != b.name || a.digest != b.digest ||
            !std::equal(a.delta.begin(), a.delta.end(), b.delta.begin(), b.delta.end()))
            std::abort();
    }
    return 0;
}
