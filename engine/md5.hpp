/*
 * Gives the MD5 of bytes in memory, raw or as text.
 */
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "engine/bytes.hpp"

namespace engine {

using md5_digest = std::array<std::uint8_t, 16>;

// Raw bytes, each shown as two characters by md5_hex.
md5_digest md5(byte_view data);
// 32 lowercase hexadecimal characters.
std::string md5_hex(byte_view data);

}  // namespace engine
