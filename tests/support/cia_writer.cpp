#include "tests/support/cia_writer.hpp"

#include <algorithm>
#include <cstring>

namespace testing_support {
namespace {

constexpr std::uint64_t kUnit = 512;

void put_u32(buffer& out, std::size_t at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[at + i] = std::uint8_t(value >> (8 * i));
}

std::uint64_t header_area(const cia_content& c)
{
    return c.romfs_offset_units == 0 ? kUnit : std::uint64_t(c.romfs_offset_units) * kUnit;
}

std::uint64_t padded_length(const cia_content& c)
{
    const std::uint64_t real = header_area(c) + c.romfs.size() + c.extra.size();
    return (real + kUnit - 1) / kUnit * kUnit;
}

buffer make_content(const cia_content& c)
{
    buffer out(header_area(c), 0x4E);
    std::memcpy(out.data() + 0x100, c.magic ? "NCCH" : "XXXX", 4);
    put_u32(out, 0x104, c.content_units != 0 ? c.content_units
                                             : std::uint32_t(padded_length(c) / kUnit));
    put_u32(out, 0x1B0, c.romfs_offset_units);
    put_u32(out, 0x1B4, c.romfs_units ? *c.romfs_units
                                      : std::uint32_t((c.romfs.size() + kUnit - 1) / kUnit));
    out.insert(out.end(), c.romfs.begin(), c.romfs.end());
    out.insert(out.end(), c.extra.begin(), c.extra.end());
    out.resize(padded_length(c), 0);
    return out;
}

std::uint64_t content_start(const cia_layout& l)
{
    return std::max<std::uint64_t>(round_to_64(l.header_size), 24) + round_to_64(l.cert_size) +
           round_to_64(l.ticket_size) + round_to_64(l.tmd_size);
}

}  // namespace

std::uint64_t round_to_64(std::uint64_t n)
{
    return (n + 63) / 64 * 64;
}

buffer make_cia(const cia_layout& l)
{
    buffer out(std::max<std::uint64_t>(round_to_64(l.header_size), 24), 0xA1);
    const std::uint32_t fields[6] = {l.header_size, 0, l.cert_size, l.ticket_size, l.tmd_size,
                                     l.meta_size};
    for (int i = 0; i < 6; ++i)
        put_u32(out, std::size_t(4 * i), fields[i]);
    out.resize(out.size() + round_to_64(l.cert_size), 0xC1);
    out.resize(out.size() + round_to_64(l.ticket_size), 0x71);
    out.resize(out.size() + round_to_64(l.tmd_size), 0xD1);
    for (const cia_content& c : l.contents) {
        const buffer content = make_content(c);
        out.insert(out.end(), content.begin(), content.end());
    }
    out.resize(out.size() + round_to_64(l.meta_size), 0xE1);
    return out;
}

romfs_place romfs_place_of(const cia_layout& l, std::size_t index)
{
    std::uint64_t at = content_start(l);
    for (std::size_t i = 0; i < index; ++i)
        at += padded_length(l.contents.at(i));
    const cia_content& c = l.contents.at(index);
    const std::uint64_t units =
        c.romfs_units ? *c.romfs_units : (c.romfs.size() + kUnit - 1) / kUnit;
    return {at + header_area(c), units * kUnit};
}

cia_layout simple_cia_layout(const buffer& romfs)
{
    cia_layout l;
    cia_content c;
    c.romfs = romfs;
    l.contents.push_back(c);
    return l;
}

buffer simple_cia(const buffer& romfs)
{
    return make_cia(simple_cia_layout(romfs));
}

}  // namespace testing_support
