/*
 * Converts between the bytes of a Steam patch and its list of file entries. Reading takes the
 * count first, because the count alone fixes where the data area starts, then walks the table and
 * gives each entry a view into that area. Building goes the other way: each added entry grows the
 * table and the area together, and the head is made last, once the count is final.
 */
#include "engine/formats/steam_table.hpp"

#include <algorithm>
#include <limits>

#include "engine/formats/patch_kind.hpp"
#include "engine/files/text.hpp"

namespace engine {
namespace {

constexpr std::uint64_t kCountAt = 14;
constexpr std::uint64_t kTableAt = 16;
constexpr std::uint64_t kEntrySize = 96;
constexpr std::uint64_t kOffsetAt = 72;  // within an entry
constexpr std::uint64_t kSizeAt = 76;
constexpr std::uint64_t kDigestAt = 80;

void put_u32(std::uint8_t* out, std::uint32_t value)
{
    // Shifting puts the low byte first whatever the host's byte order.
    for (int i = 0; i < 4; ++i)
        out[i] = std::uint8_t(value >> (8 * i));
}

}  // namespace

steam_table read_steam_table(byte_view patch)
{
    steam_table table;
    table.count = read_u16(patch, kCountAt);
    // With a count of 2 the area starts at 16 + 2 * 96 = 208, even if fewer entries are present.
    table.data_area = cut(patch, kTableAt + table.count * kEntrySize, patch.size());
    for (std::uint64_t i = 0; i < table.count; ++i) {
        const std::uint64_t base = kTableAt + i * kEntrySize;
        // A 250-byte patch announcing 5 entries yields those at 16, 112 and 208; the one at 304
        // ends the loop.
        if (base >= patch.size())
            break;
        steam_file_entry entry;
        // A NUL does not end the name: bytes after it are still appended.
        for (const std::uint8_t b : cut(patch, base, kSteamNameSize))
            if (b != 0)
                entry.name.push_back(char(b));
        entry.name_is_utf8 = is_utf8(entry.name);
        entry.offset = read_u32(patch, base + kOffsetAt);
        entry.size = read_u32(patch, base + kSizeAt);
        const byte_view digest = cut(patch, base + kDigestAt, entry.digest.size());
        std::copy(digest.begin(), digest.end(), entry.digest.begin());
        entry.digest_whole = digest.size() == entry.digest.size();
        entry.delta = cut(table.data_area, entry.offset, entry.size);
        table.entries.push_back(std::move(entry));
    }
    return table;
}

void check_steam_entry(const steam_patch_parts& parts, const std::string& name)
{
    if (name.size() > kSteamNameSize)
        fail("file name " + name + " takes " + std::to_string(name.size()) +
             " bytes, more than the 72 of a Steam patch entry");
    if (!is_utf8(name))
        fail("file name " + name + " is not valid UTF-8");
    if (parts.count >= kSteamMaxEntries)
        fail("more than 65535 files differ: a Steam patch cannot list them all");
}

void add_steam_entry(steam_patch_parts& parts, const std::string& name, const md5_digest& digest,
                     byte_view delta)
{
    // Both refusals come before any change, so a failed call leaves the parts as they were.
    check_steam_entry(parts, name);
    if (parts.area.size() + delta.size() > std::numeric_limits<std::uint32_t>::max())
        fail("the Steam patch data would pass 4 GiB, which its 32-bit offsets cannot address");
    const std::size_t at = parts.table.size();
    parts.table.resize(at + kEntrySize);
    // Taken after the resize, which may move the buffer.
    std::uint8_t* entry = parts.table.data() + at;
    std::fill(entry, entry + kSteamNameSize, std::uint8_t(0));
    std::copy(name.begin(), name.end(), entry);
    // The area's size before the append is this delta's offset: after a first delta of 10 bytes,
    // the second gets 10.
    put_u32(entry + kOffsetAt, std::uint32_t(parts.area.size()));
    put_u32(entry + kSizeAt, std::uint32_t(delta.size()));
    std::copy(digest.begin(), digest.end(), entry + kDigestAt);
    parts.area.insert(parts.area.end(), delta.begin(), delta.end());
    ++parts.count;
}

bytes steam_patch_head(const steam_patch_parts& parts)
{
    bytes head = patch_header(patch_kind::steam);
    head.resize(kCountAt, 0);
    // Low byte first: 300 is written as 0x2c, 0x01. The entry limit keeps the count within two
    // bytes.
    head.push_back(std::uint8_t(parts.count & 0xff));
    head.push_back(std::uint8_t(parts.count >> 8));
    return head;
}

}  // namespace engine
