#include "engine/formats/cia.hpp"

#include <algorithm>
#include <string>
#include <utility>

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
    const byte_view taken = cut(in.data, in.position, size);
    std::copy(taken.begin(), taken.end(), out);
    in.position += taken.size();
    return taken.size();
}

std::uint32_t read_field(buffer_reader& in)
{
    const std::uint32_t value = read_u32(in.data, in.position);
    in.position += cut(in.data, in.position, 4).size();
    return value;
}

void restart(buffer_reader& in)
{
    in.position = 0;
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

// Walks from the start of the file to the first byte of the RomFS of `which` and gives its size
// field in bytes. A DLC's content is chosen by a first walk over the contents; the reader then
// starts again from the first byte (a buffer, or the same opening of the file) to reach it.
template <typename Reader>
std::uint64_t walk_to_section_romfs(Reader& in, section which, const std::filesystem::path& ciafile)
{
    if (which == section::game) {
        walk_to_contents(in);
        return walk_to_romfs(in, 1);
    }
    const dlc_choice chosen = choose_dlc_content(in, ciafile);
    restart(in);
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

// Opens `ciafile` into `in` and reads it forward to the first byte of the RomFS of `which`; gives
// the RomFS size that its headers declare.
std::uint64_t open_at_romfs(forward_reader& in, section which, const std::filesystem::path& ciafile)
{
    open_reader(in, ciafile, "CIA file");
    return walk_to_section_romfs(in, which, ciafile);
}

}  // namespace

romfs_range locate_romfs(section which, byte_view cia, const std::filesystem::path& ciafile)
{
    buffer_reader in{cia, ciafile};
    const std::uint64_t size = walk_to_section_romfs(in, which, ciafile);
    return range_here(in, size);
}

romfs_range locate_romfs(section which, const std::filesystem::path& ciafile)
{
    forward_reader in;
    const std::uint64_t size = open_at_romfs(in, which, ciafile);
    return range_here(in, size);
}

romfs_in_cia open_romfs(section which, const std::filesystem::path& ciafile)
{
    forward_reader in;
    open_reader(in, ciafile, "CIA file");
    // Taken before anything of the file is read: every read from here on is covered.
    const file_stamp stamp = stamp_of(in.fd.fd, ciafile);
    const std::uint64_t size = walk_to_section_romfs(in, which, ciafile);
    romfs_in_cia opened;
    opened.stamp = stamp;
    opened.range = range_here(in, size);
    opened.declared = size;
    opened.fd = std::move(in.fd);
    return opened;
}

namespace {

constexpr std::uint64_t kNcchHeaderSize = 0x200;

std::uint64_t round_up(std::uint64_t n, std::uint64_t unit)
{
    return (n + unit - 1) / unit * unit;
}

void append(bytes& out, byte_view part)
{
    out.insert(out.end(), part.begin(), part.end());
}

void append_padded(bytes& out, byte_view part)
{
    append(out, part);
    out.resize(std::size_t(blocksround(out.size())), 0);
}

std::uint32_t units_of(std::uint64_t size, const char* what)
{
    const std::uint64_t units = (size + kMediaUnit - 1) / kMediaUnit;
    if (units > 0xFFFFFFFFu)
        fail(std::string("a CIA content's ") + what + " of " + std::to_string(size) +
             " bytes does not fit its 32-bit field");
    return std::uint32_t(units);
}

}  // namespace

bytes cia_front(const cia_regions& regions, std::uint64_t contents_size, std::size_t count)
{
    bytes out(std::size_t(std::max<std::uint64_t>(blocksround(regions.header_size), kHeaderFields)),
              regions.header_fill);
    const std::uint32_t fields[6] = {regions.header_size,
                                     0,
                                     std::uint32_t(regions.certs.size()),
                                     std::uint32_t(regions.ticket.size()),
                                     std::uint32_t(regions.tmd.size()),
                                     std::uint32_t(regions.meta.size())};
    for (std::size_t i = 0; i < 6; ++i)
        write_u32(out.data() + 4 * i, fields[i]);
    // The contents' total size and the index bitmap, where the header has room for them.
    if (out.size() >= 0x20 + (count + 7) / 8 && regions.header_size >= 0x20 + (count + 7) / 8) {
        write_u32(out.data() + 0x18, std::uint32_t(contents_size));
        write_u32(out.data() + 0x1C, std::uint32_t(contents_size >> 32));
        for (std::size_t i = 0; i < count; ++i)
            out[0x20 + i / 8] = std::uint8_t(out[0x20 + i / 8] | (0x80 >> (i % 8)));
    }
    append_padded(out, regions.certs);
    append_padded(out, regions.ticket);
    append_padded(out, regions.tmd);
    return out;
}

bytes write_cia(const cia_regions& regions, const std::vector<bytes>& contents)
{
    std::uint64_t total = 0;
    for (const bytes& c : contents)
        total += c.size();
    bytes out = cia_front(regions, total, contents.size());
    for (const bytes& c : contents)
        append(out, c);
    if (!regions.meta.empty())
        append_padded(out, regions.meta);
    return out;
}

bytes ncch_front(byte_view front, std::uint64_t romfs_size, std::uint64_t back_size)
{
    bytes out(front.begin(), front.end());
    out.resize(std::size_t(round_up(std::max<std::uint64_t>(out.size(), kNcchHeaderSize), kMediaUnit)), 0);
    const std::uint64_t content_size = round_up(out.size() + romfs_size + back_size, kMediaUnit);
    std::copy_n("NCCH", 4, out.begin() + kMagicAt);
    write_u32(out.data() + 0x104, units_of(content_size, "size"));
    write_u32(out.data() + kRomfsFieldsAt, units_of(out.size(), "RomFS offset"));
    write_u32(out.data() + kRomfsFieldsAt + 4, units_of(romfs_size, "RomFS size"));
    return out;
}

bytes ncch_content(byte_view front, byte_view romfs, byte_view back)
{
    bytes out = ncch_front(front, romfs.size(), back.size());
    append(out, romfs);
    append(out, back);
    out.resize(std::size_t(round_up(out.size(), kMediaUnit)), 0);
    return out;
}

bytes getromfs(const std::filesystem::path& ciafile)
{
    forward_reader in;
    const std::uint64_t size = open_at_romfs(in, section::game, ciafile);
    return read_up_to(in, size);
}

bytes getdlcromfs(const std::filesystem::path& ciafile)
{
    forward_reader in;
    const std::uint64_t size = open_at_romfs(in, section::dlc, ciafile);
    return read_up_to(in, size);
}

}  // namespace engine
