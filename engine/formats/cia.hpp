#pragma once
// CIA file: archive header (header size, type/version, cert chain, ticket, TMD and meta sizes,
// u32 LE each), then the certificate chain, ticket and TMD, each padded to 64 bytes, then the
// contents back to back. Each content is an NCCH container:
//   0x100  4  magic "NCCH"
//   0x104  4  content size, media units of 512 bytes
//   0x1B0  4  RomFS offset from the content's first byte, media units
//   0x1B4  4  RomFS size, media units
// A field cut short by the end of the file takes the bytes present; a region that runs past the
// end stops there.
// Written files also carry, in the archive header, the total size of the contents (u64 LE at
// 0x18) and the content index bitmap (at 0x20, content 0 in the top bit), when the header is
// large enough for them.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "engine/files/bytes.hpp"
#include "engine/files/file_stamp.hpp"
#include "engine/files/file_stamp.hpp"
#include "engine/files/unique_fd.hpp"
#include "engine/formats/ds_patch.hpp"

namespace engine {

constexpr std::uint64_t kMediaUnit = 512;

// The smallest multiple of 64 that is at least n.
std::uint64_t blocksround(std::uint64_t n);

// Where a RomFS lies in a CIA file: its first byte and its size, both clipped to the end of the
// file (what a reader really gets).
struct romfs_range {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// Which content holds a section's RomFS: the first for the base game; for a DLC the largest, the
// earliest of equally large ones winning.

// The RomFS of `which` in the bytes `cia` of the CIA file `ciafile` (named in messages), or in
// the file itself, read forward through its headers only.
romfs_range locate_romfs(section which, byte_view cia, const std::filesystem::path& ciafile);
romfs_range locate_romfs(section which, const std::filesystem::path& ciafile);

// A CIA file held open at a RomFS, to be read by position (pread) without holding it whole.
struct romfs_in_cia {
    unique_fd fd;
    romfs_range range;           // clipped to the end of the file as it was when it was walked
    std::uint64_t declared = 0;  // the RomFS size field in bytes, from range.offset
    file_stamp stamp;            // the file as it was opened, before any of it was read
};

// The RomFS of `which`, as getromfs and getdlcromfs find it, in one opening of the file kept
// open; fails as they do.
romfs_in_cia open_romfs(section which, const std::filesystem::path& ciafile);

// Writing CIA files, for the demo kit, test data and benchmarks. Every region is written as given
// and padded to 64 bytes; the size fields come from the regions.
struct cia_regions {
    std::uint32_t header_size = 0x2020;  // the archive header region, at least its 24 bytes of
    std::uint8_t header_fill = 0;        // fields; the rest of it holds header_fill
    bytes certs;
    bytes ticket;
    bytes tmd;
    bytes meta;  // after the contents
};

// The bytes of a CIA file before its first content, for contents of `contents_size` bytes in all,
// `count` of them.
bytes cia_front(const cia_regions& regions, std::uint64_t contents_size, std::size_t count);
// A whole CIA file around `contents` (each from ncch_content or cut as the caller likes).
bytes write_cia(const cia_regions& regions, const std::vector<bytes>& contents);

// The bytes of an NCCH content before its RomFS: `front` (what lies before the RomFS, at least
// the 0x200 bytes of the NCCH header, whose fields are written over it) padded with zero bytes to
// a media unit, with the fields set for a RomFS of `romfs_size` bytes followed by `back_size`
// bytes, the whole padded to a media unit.
bytes ncch_front(byte_view front, std::uint64_t romfs_size, std::uint64_t back_size);
// A whole content: ncch_front, the RomFS, `back`, then zero bytes to a media unit.
bytes ncch_content(byte_view front, byte_view romfs, byte_view back = {});

// The RomFS of the first content.
bytes getromfs(const std::filesystem::path& ciafile);
// The RomFS of the largest content; the earliest of equally large ones wins.
bytes getdlcromfs(const std::filesystem::path& ciafile);

}  // namespace engine
