#include "engine/cia.hpp"

#include <string>

#include "engine/forward_reader.hpp"

namespace engine {
namespace {

// The archive header's six fields take its first 24 bytes.
constexpr std::int64_t kHeaderFields = 24;
// NCCH header fields, from the content's first byte.
constexpr std::uint64_t kMagicAt = 0x100;
constexpr std::int64_t kAfterContentSize = 0x108;
constexpr std::uint64_t kRomfsFieldsAt = 0x1B0;
constexpr std::int64_t kAfterRomfsFields = 0x1B8;

// Opens the CIA file and walks forward to the first byte of its first content.
void walk_to_contents(forward_reader& in, const std::filesystem::path& ciafile)
{
    open_reader(in, ciafile, "CIA file");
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

// The RomFS of the content that begins at the current position (`number` counts from 1).
bytes take_romfs(forward_reader& in, std::uint64_t number)
{
    skip(in, kRomfsFieldsAt);
    const std::uint64_t romfs_offset = std::uint64_t(read_field(in)) * kMediaUnit;
    const std::uint64_t romfs_size = std::uint64_t(read_field(in)) * kMediaUnit;
    skip_signed(in, std::int64_t(romfs_offset) - kAfterRomfsFields,
                "content " + std::to_string(number) + " puts its RomFS at offset " +
                    std::to_string(romfs_offset) + ", inside its own NCCH header");
    return read_up_to(in, romfs_size);
}

}  // namespace

std::uint64_t blocksround(std::uint64_t n)
{
    return n % 64 == 0 ? n : n + 64 - n % 64;
}

bytes getromfs(const std::filesystem::path& ciafile)
{
    forward_reader in;
    walk_to_contents(in, ciafile);
    return take_romfs(in, 1);
}

bytes getdlcromfs(const std::filesystem::path& ciafile)
{
    // First pass: the contents' sizes, from their NCCH headers, up to the first content without
    // the magic. Only what the choice needs is kept: the largest size, the earliest content of that
    // size, and how many bytes of contents lie before it.
    std::uint64_t count = 0;
    std::uint64_t largest = 0;
    std::uint64_t chosen = 0;
    std::uint64_t before_chosen = 0;
    {
        forward_reader in;
        walk_to_contents(in, ciafile);
        std::uint64_t before = 0;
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
                chosen = count;
                before_chosen = before;
            }
            skip_signed(in, std::int64_t(size) - kAfterContentSize,
                        "content " + std::to_string(count) +
                            " has the NCCH magic but a content size of 0");
            before += size;
        }
    }
    if (count == 0)
        fail("CIA file " + ciafile.string() +
             ": no content, the first content has no NCCH magic at its byte 256");

    // Second pass, on a fresh opening: skip the contents before the chosen one and take its RomFS.
    forward_reader in;
    walk_to_contents(in, ciafile);
    skip(in, before_chosen);
    return take_romfs(in, chosen);
}

}  // namespace engine
