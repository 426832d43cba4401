#pragma once
// 3DS patch, after the six-byte patch header:
//   6   10  unused (written as zero bytes)
//   16  24  base-game section descriptor: headoff, headsize, romfsoff, romfssize, footoff, footsize
//   40  24  DLC section descriptor, same fields (all u32 LE)
//   64  ..  payload: PKCS#7-padded, AES-128-CBC encrypted; offsets count from its plain first byte

#include <array>
#include <cstdint>
#include <filesystem>

#include "engine/files/bytes.hpp"

namespace engine {

enum class section { game, dlc };

struct descriptor {
    std::uint32_t headoff = 0;
    std::uint32_t headsize = 0;
    std::uint32_t romfsoff = 0;
    std::uint32_t romfssize = 0;
    std::uint32_t footoff = 0;
    std::uint32_t footsize = 0;
};

// Views into the plain payload, which must outlive them.
struct pieces {
    byte_view head;
    byte_view romfs;
    byte_view foot;
};

using aes_block = std::array<std::uint8_t, 16>;

constexpr std::uint64_t kDsPayloadAt = 64;

descriptor getdescriptor(const std::filesystem::path& patchpath, section which);
bytes getpayload(const std::filesystem::path& patchpath);

// A 3DS patch as one reading of its file gives it: both descriptors and the payload, so that
// both sections, the space check and the rebuild take them from the same bytes.
struct ds_patch {
    descriptor game;
    descriptor dlc;
    bytes payload;  // encrypted as read; the caller may decrypt it in place (decrypt)
};

// One opening of `patchpath`, read whole. The header is not tested again: it was when the patch
// was chosen. Fails as getpayload does.
ds_patch read_ds_patch(const std::filesystem::path& patchpath);
// The same from the whole file's bytes, read already (to learn the patch's kind).
ds_patch ds_patch_of(bytes file);
const descriptor& descriptor_of(const ds_patch& patch, section which);
// Decrypts in place and strips the padding; fails on an empty or ragged payload or bad padding.
bytes decrypt(bytes payload, const aes_block& key, const aes_block& iv);
pieces getpieces(byte_view plain, const descriptor& d);

// Appends the three pieces of a section to the plain payload, back to back, and gives the
// descriptor by which getpieces finds them again (an empty piece gets offset 0). Fails when the
// payload would pass the 4 GiB that 32-bit offsets address.
descriptor putpieces(bytes& plain, const pieces& p);

// The 64 bytes before the payload: patch header, zero bytes, the two descriptors.
bytes ds_patch_header(const descriptor& game, const descriptor& dlc);
// PKCS#7 padding (1 to 16 bytes), then AES-128-CBC: the payload as decrypt() takes it back.
bytes encrypt(byte_view plain, const aes_block& key, const aes_block& iv);

}  // namespace engine
