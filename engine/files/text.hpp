#pragma once
// Text checks and encodings shared by the formats and the tools: strict UTF-8 (Steam entry names)
// and lowercase hexadecimal (digests, keys).

#include <string>

#include "engine/files/bytes.hpp"

namespace engine {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no cut-off sequence.
bool is_utf8(const std::string& text);

// Two lowercase hexadecimal characters per byte.
std::string hex_text(byte_view data);

}  // namespace engine
