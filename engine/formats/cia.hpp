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

#include <cstdint>
#include <filesystem>

#include "engine/files/bytes.hpp"
#include "engine/files/file_stamp.hpp"
#include "engine/files/unique_fd.hpp"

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

// The RomFS of the first content, in the bytes `cia` of the CIA file `ciafile` (named in
// messages), or in the file itself, read forward through its headers only.
romfs_range locate_romfs(byte_view cia, const std::filesystem::path& ciafile);
romfs_range locate_romfs(const std::filesystem::path& ciafile);
// The RomFS of the largest content; the earliest of equally large ones wins.
romfs_range locate_dlc_romfs(byte_view cia, const std::filesystem::path& ciafile);
romfs_range locate_dlc_romfs(const std::filesystem::path& ciafile);

// A CIA file left open at its RomFS, to be read by position (pread) without holding it whole.
struct open_romfs_file {
    unique_fd fd;
    romfs_range range;           // clipped to the end of the file as it was when it was walked
    std::uint64_t declared = 0;  // the RomFS size field in bytes, from range.offset
    file_stamp stamp;            // the file as it was opened, before any of it was read
};

// The RomFS of the first content, as getromfs finds it, with the file kept open; fails as
// getromfs does.
open_romfs_file open_romfs(const std::filesystem::path& ciafile);
// The RomFS of the largest content, as getdlcromfs finds it.
open_romfs_file open_dlc_romfs(const std::filesystem::path& ciafile);

// The RomFS of the first content.
bytes getromfs(const std::filesystem::path& ciafile);
// The RomFS of the largest content; the earliest of equally large ones wins.
bytes getdlcromfs(const std::filesystem::path& ciafile);

}  // namespace engine
