#pragma once
// CIA file: archive header (header size, type/version, cert chain, ticket, TMD and meta sizes,
// u32 LE each), then the certificate chain, ticket and TMD, each padded to 64 bytes, then the
// contents back to back. Each content is an NCCH container:
//   0x100  4  magic "NCCH"
//   0x104  4  content size, media units of 512 bytes
//   0x1B0  4  RomFS offset from the content's first byte, media units
//   0x1B4  4  RomFS size, media units

#include <cstdint>
#include <filesystem>

#include "engine/bytes.hpp"

namespace engine {

constexpr std::uint64_t kMediaUnit = 512;

// The smallest multiple of 64 that is at least n.
std::uint64_t blocksround(std::uint64_t n);

// The RomFS of the first content.
bytes getromfs(const std::filesystem::path& ciafile);
// The RomFS of the largest content; the earliest of equally large ones wins.
bytes getdlcromfs(const std::filesystem::path& ciafile);

}  // namespace engine
