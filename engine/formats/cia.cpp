#include "engine/formats/cia.hpp"

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include <unistd.h>

#include "engine/files/forward_reader.hpp"

namespace engine {
namespace {

// The archive header's six fields take its first 24 bytes.
constexpr std::int64_t kHeaderFields = 24;
// NCCH header fields, from the content's first byte.
constexpr std::uint64_t kMagicAt = 0x100;
constexpr std::int64_t kAfterContentSize = 0x108;
constexpr std::uint64_t kRomfsFieldsAt = 0x1B0;
constexpr std::int64_t kAfterRomfsFields = 0x1B8;

// The bytes of a CIA file already in memory, read forward as a file would be: the same walk below
// serves both, so that a buffer and a file can never disagree on where a RomFS lies.
struct buffer_reader {
    byte_view data;
    std::filesystem::path file;
    std::uint64_t position = 0;
};

std::uint64_t read_into(buffer_reader& in, std::uint8_t* out, std::uint64_t size)
{
    const byte_view piece = cut(in.data, in.position, size);
    std::copy(piece.begin(), piece.end(), out);
    in.position += piece.size();
    return piece.size();
}

std::uint32_t read_field(buffer_reader& in)
{
    const std::uint32_t value = read_u32(in.data, in.position);
    in.position += cut(in.data, in.position, 4).size();
    return value;
}

void skip(buffer_reader& in, std::uint64_t size)
{
    in.position += cut(in.data, in.position, size).size();
}

void skip_signed(buffer_reader& in, std::int64_t size, const std::string& why)
{
    if (size < 0)
        fail("CIA file " + in.file.string() + ": " + why + " (a skip of " + std::to_string(size) +
             " bytes at byte " + std::to_string(in.position) + ")");
    skip(in, std::uint64_t(size));
}

std::uint64_t bytes_left(const buffer_reader& in)
{
    return in.data.size() - std::min<std::uint64_t>(in.position, in.data.size());
}

// Walks forward to the first byte of the first content.
template <typename Reader>
void walk_to_contents(Reader& in)
{
    const std::uint64_t header_size = read_field(in);
    skip(in, 4);  // archive type and format version
    const std::uint64_t cert_size = read_field(in);
    const std::uint64_t ticket_size = read_field(in);
    const std::uint64_t tmd_size = read_field(in);
    read_field(in);  // meta size: the meta block lies after the contents
    skip_signed(in, std::int64_t(blocksround(header_size)) - kHeaderFields,
                "archive header size " + std::to_string(header_size) +
                    " is smaller than its own 24 bytes of fields");
    skip(in, blocksround(cert_size));
    skip(in, blocksround(ticket_size));
    skip(in, blocksround(tmd_size));
}

// From the first byte of a content (`number` counts from 1) to the first byte of its RomFS; gives
// the RomFS size field in bytes.
template <typename Reader>
std::uint64_t walk_to_romfs(Reader& in, std::uint64_t number)
{
    skip(in, kRomfsFieldsAt);
    const std::uint64_t romfs_offset = std::uint64_t(read_field(in)) * kMediaUnit;
    const std::uint64_t romfs_size = std::uint64_t(read_field(in)) * kMediaUnit;
    skip_signed(in, std::int64_t(romfs_offset) - kAfterRomfsFields,
                "content " + std::to_string(number) + " puts its RomFS at offset " +
                    std::to_string(romfs_offset) + ", inside its own NCCH header");
    return romfs_size;
}

// Where the contents before the largest one end, and its number: the contents are counted from
// their NCCH headers up to the first without the magic, and the earliest of equally large ones
// wins. Leaves the reader somewhere among the contents.
struct dlc_choice {
    std::uint64_t before = 0;  // bytes of contents before the chosen one
    std::uint64_t number = 0;  // from 1
};

template <typename Reader>
dlc_choice choose_dlc_content(Reader& in, const std::filesystem::path& ciafile)
{
    walk_to_contents(in);
    std::uint64_t count = 0;
    std::uint64_t largest = 0;
    std::uint64_t before = 0;
    dlc_choice chosen;
    for (;;) {
        skip(in, kMagicAt);
        std::uint8_t magic[4] = {};
        if (read_into(in, magic, 4) != 4 || magic[0] != 'N' || magic[1] != 'C' ||
            magic[2] != 'C' || magic[3] != 'H')
            break;
        const std::uint64_t size = std::uint64_t(read_field(in)) * kMediaUnit;
        ++count;
        if (count == 1 || size > largest) {
            largest = size;
            chosen = {before, count};
        }
        skip_signed(in, std::int64_t(size) - kAfterContentSize,
                    "content " + std::to_string(count) +
                        " has the NCCH magic but a content size of 0");
        before += size;
    }
    if (count == 0)
        fail("CIA file " + ciafile.string() +
             ": no content, the first content has no NCCH magic at its byte 256");
    return chosen;
}

}  // namespace

std::uint64_t blocksround(std::uint64_t n)
{
    return n % 64 == 0 ? n : n + 64 - n % 64;
}

namespace {

// The first content's RomFS: walks to it and gives its size field in bytes.
template <typename Reader>
std::uint64_t walk_to_game_romfs(Reader& in)
{
    walk_to_contents(in);
    return walk_to_romfs(in, 1);
}

template <typename Reader>
std::uint64_t walk_to_dlc_romfs(Reader& in, const dlc_choice& chosen)
{
    walk_to_contents(in);
    skip(in, chosen.before);
    return walk_to_romfs(in, chosen.number);
}

// The range that a reader standing at the RomFS's first byte gets for its size field.
template <typename Reader>
romfs_range range_here(const Reader& in, std::uint64_t size)
{
    return {in.position, std::min(size, bytes_left(in))};
}

// Opens `ciafile` into `in`; gives the file's stamp before anything of it is read.
file_stamp open_cia(forward_reader& in, const std::filesystem::path& ciafile)
{
    open_reader(in, ciafile, "CIA file");
    return stamp_of(in.fd.fd, ciafile);
}

}  // namespace

romfs_range locate_romfs(byte_view cia, const std::filesystem::path& ciafile)
{
    buffer_reader in{cia, ciafile};
    const std::uint64_t size = walk_to_game_romfs(in);
    return range_here(in, size);
}

namespace {

// Opens `ciafile` into `in` and reads it forward to the first byte of the game's RomFS; gives the
// RomFS size that its headers declare, and in `stamp` the file's stamp from before the walk.
std::uint64_t open_at_game_romfs(forward_reader& in, const std::filesystem::path& ciafile, file_stamp& stamp)
{
    stamp = open_cia(in, ciafile);
    return walk_to_game_romfs(in);
}

// The same for the DLC's RomFS, which takes one walk to choose the content and a second one from
// the start to reach it. Both walks go over the same opening, so that a file renamed over this
// one meanwhile cannot give the second walk other bytes than the first.
std::uint64_t open_at_dlc_romfs(forward_reader& in, const std::filesystem::path& ciafile, file_stamp& stamp)
{
    stamp = open_cia(in, ciafile);
    const dlc_choice chosen = choose_dlc_content(in, ciafile);
    if (::lseek(in.fd.fd, 0, SEEK_SET) != 0)
        fail("cannot read CIA file " + ciafile.string() + ": " + errno_text(errno));
    in.position = 0;
    return walk_to_dlc_romfs(in, chosen);
}

open_romfs_file opened_here(forward_reader& in, std::uint64_t size, const file_stamp& stamp)
{
    open_romfs_file opened;
    opened.stamp = stamp;
    opened.range = range_here(in, size);
    opened.declared = size;
    opened.fd = std::move(in.fd);
    return opened;
}

}  // namespace

romfs_range locate_romfs(const std::filesystem::path& ciafile)
{
    forward_reader in;
    file_stamp stamp;
    const std::uint64_t size = open_at_game_romfs(in, ciafile, stamp);
    return range_here(in, size);
}

romfs_range locate_dlc_romfs(byte_view cia, const std::filesystem::path& ciafile)
{
    buffer_reader first{cia, ciafile};
    const dlc_choice chosen = choose_dlc_content(first, ciafile);
    buffer_reader in{cia, ciafile};
    const std::uint64_t size = walk_to_dlc_romfs(in, chosen);
    return range_here(in, size);
}

romfs_range locate_dlc_romfs(const std::filesystem::path& ciafile)
{
    forward_reader in;
    file_stamp stamp;
    const std::uint64_t size = open_at_dlc_romfs(in, ciafile, stamp);
    return range_here(in, size);
}

open_romfs_file open_romfs(const std::filesystem::path& ciafile)
{
    forward_reader in;
    file_stamp stamp;
    const std::uint64_t size = open_at_game_romfs(in, ciafile, stamp);
    return opened_here(in, size, stamp);
}

open_romfs_file open_dlc_romfs(const std::filesystem::path& ciafile)
{
    forward_reader in;
    file_stamp stamp;
    const std::uint64_t size = open_at_dlc_romfs(in, ciafile, stamp);
    return opened_here(in, size, stamp);
}

bytes getromfs(const std::filesystem::path& ciafile)
{
    forward_reader in;
    file_stamp stamp;
    const std::uint64_t size = open_at_game_romfs(in, ciafile, stamp);
    return read_up_to(in, size);
}

bytes getdlcromfs(const std::filesystem::path& ciafile)
{
    forward_reader in;
    file_stamp stamp;
    const std::uint64_t size = open_at_dlc_romfs(in, ciafile, stamp);
    return read_up_to(in, size);
}

}  // namespace engine
