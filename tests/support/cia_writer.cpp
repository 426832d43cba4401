/*
 * Builds CIA images in memory and predicts where a content's RomFS lies in them. make_cia has the
 * engine lay out the contents, whose header fields are then overwritten so that a test can make
 * them disagree with the bytes. romfs_place_of never reads an image: it repeats the arithmetic
 * from the layout, so the rounding here must stay in step with what the engine writes.
 */
#include "tests/support/cia_writer.hpp"

#include <algorithm>
#include <cstring>

#include "engine/formats/cia.hpp"

namespace testing_support {
namespace {

constexpr std::uint64_t kUnit = 512;

engine::byte_view view(const buffer& b)
{
    return {b.data(), b.size()};
}

std::uint64_t header_area(const cia_content& c)
{
    return c.romfs_offset_units == 0 ? kUnit : std::uint64_t(c.romfs_offset_units) * kUnit;
}

std::uint64_t padded_length(const cia_content& c)
{
    // With the default offset of 1, a 1000-byte RomFS and no extra bytes, 1512 rounds up to 1536.
    const std::uint64_t real = header_area(c) + c.romfs.size() + c.extra.size();
    return (real + kUnit - 1) / kUnit * kUnit;
}

// The engine's content, then the fields that a test asked to be wrong.
engine::bytes make_content(const cia_content& c)
{
    const buffer front(header_area(c), 0x4E);
    engine::bytes out = engine::ncch_content(view(front), view(c.romfs), view(c.extra));
    if (!c.magic)
        std::memcpy(out.data() + 0x100, "XXXX", 4);
    if (c.content_units != 0)
        engine::write_u32(out.data() + 0x104, c.content_units);
    // Stored even when it is 0, although the RomFS bytes then start at 512.
    engine::write_u32(out.data() + 0x1B0, c.romfs_offset_units);
    // Being optional, this field can be set to 0 by a test, which content_units cannot.
    if (c.romfs_units)
        engine::write_u32(out.data() + 0x1B4, *c.romfs_units);
    return out;
}

engine::bytes filled(std::uint32_t size, std::uint8_t fill)
{
    return engine::bytes(size, fill);
}

std::uint64_t content_start(const cia_layout& l)
{
    // The default sizes give 8256 + 2560 + 896 + 2880 = 14592. A header_size of 0 still takes 24
    // bytes.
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
    engine::cia_regions regions;
    regions.header_size = l.header_size;
    regions.header_fill = 0xA1;
    regions.certs = filled(l.cert_size, 0xC1);
    regions.ticket = filled(l.ticket_size, 0x71);
    regions.tmd = filled(l.tmd_size, 0xD1);
    regions.meta = filled(l.meta_size, 0xE1);
    std::vector<engine::bytes> contents;
    for (const cia_content& c : l.contents)
        contents.push_back(make_content(c));
    const engine::bytes cia = engine::write_cia(regions, contents);
    return buffer(cia.begin(), cia.end());
}

romfs_place romfs_place_of(const cia_layout& l, std::size_t index)
{
    std::uint64_t at = content_start(l);
    // Steps by the real padded lengths, so a wrong content_units does not move the later contents.
    // An index past the end makes at() throw.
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
