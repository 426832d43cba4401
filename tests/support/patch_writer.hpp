#pragma once
// Patch file writers for tests: 3DS patches (descriptors and an AES-128-CBC payload) and Steam
// patches (a file table and a data area), built with libcrypto independently of the engine.
//
//   0   4   "QZP\0"
//   4   2   00 01 (3DS) or 00 53 (Steam)
//   3DS:   6 10 filler 0x55, 16 game descriptor, 40 DLC descriptor, 64 encrypted payload
//   Steam: 6 8 filler 0x55, 14 entry count u16 LE, 16 entries of 96 bytes, then the data area

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/formats/ds_patch.hpp"
#include "tests/support/files.hpp"

namespace testing_support {

// A key and IV for patches made in tests (any 16 bytes would do).
inline constexpr engine::aes_block kTestKey = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                               0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
inline constexpr engine::aes_block kTestIv = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                              0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};

// The six-byte patch header for a 3DS ({0x00, 0x01}) or Steam ({0x00, 0x53}) patch.
buffer patch_header(std::uint8_t tag0, std::uint8_t tag1);

// AES-128-CBC over `plain` after PKCS#7 padding (1 to 16 bytes added).
buffer encrypt_payload(const buffer& plain, const engine::aes_block& key,
                       const engine::aes_block& iv);
// AES-128-CBC without padding; `data` must be a whole number of 16-byte blocks (throws otherwise).
// For payloads whose decrypted padding is chosen by the test.
buffer encrypt_unpadded(const buffer& data, const engine::aes_block& key,
                        const engine::aes_block& iv);

// A 3DS patch whose payload is `plain_payload`, padded and encrypted.
buffer make_3ds_patch(const engine::descriptor& game, const engine::descriptor& dlc,
                      const buffer& plain_payload, const engine::aes_block& key,
                      const engine::aes_block& iv);
// A 3DS patch whose bytes from 64 on are `encrypted_payload`, as given.
buffer make_3ds_patch_raw(const engine::descriptor& game, const engine::descriptor& dlc,
                          const buffer& encrypted_payload);

// The three pieces of one section.
struct ds_section {
    buffer head;
    buffer romfs_delta;
    buffer foot;
};

// One plain payload holding game head, RomFS delta, foot, then DLC head, RomFS delta, foot, back to
// back, with the descriptors that point at them.
struct ds_layout {
    buffer plain_payload;
    engine::descriptor game;
    engine::descriptor dlc;
};
ds_layout lay_out_pieces(const ds_section& game, const ds_section& dlc);

// The 3DS patch of lay_out_pieces(game, dlc), encrypted with key and iv.
buffer make_3ds_patch(const ds_section& game, const ds_section& dlc,
                      const engine::aes_block& key = kTestKey,
                      const engine::aes_block& iv = kTestIv);

// One Steam file entry, written as given.
struct steam_entry {
    buffer name;  // raw name field: at most 72 bytes used, NUL-padded; may hold NULs or bad UTF-8
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    buffer digest;  // at most 16 bytes used, zero-padded
};

// A Steam patch: the table of `entries`, then `data_area`. The count field is entries.size()
// unless `count_field` says otherwise (a larger count makes the table run into the data area or
// past the end of the file).
buffer make_steam_patch(const std::vector<steam_entry>& entries, const buffer& data_area,
                        std::optional<std::uint16_t> count_field = std::nullopt);

// One data file of a Steam patch: its name under "nativeDX11x64", the unpatched bytes (digested)
// and the delta turning them into the patched bytes.
struct steam_file {
    std::string name;
    buffer original;
    buffer delta;
};

// Entries for `files` with the deltas laid back to back in `data_area` (appended to it).
std::vector<steam_entry> steam_entries_for(const std::vector<steam_file>& files, buffer& data_area);
// The Steam patch of steam_entries_for(files).
buffer make_steam_patch(const std::vector<steam_file>& files);

// MD5 of `data` as 16 raw bytes (libcrypto).
buffer md5_bytes(const buffer& data);

// The first `size` bytes of `data` (all of it when shorter): a file cut short.
buffer truncated(const buffer& data, std::size_t size);

std::string text_of(const buffer& data);
buffer bytes_of(const std::string& text);

}  // namespace testing_support
