#pragma once
// Text checks and encodings shared by the formats and the tools: strict UTF-8 (Steam entry names),
// lowercase hexadecimal (digests, keys) and text made safe to print on one line.

#include <string>

#include "engine/files/bytes.hpp"

namespace engine {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no cut-off sequence.
bool is_utf8(const std::string& text);

// Two lowercase hexadecimal characters per byte.
std::string hex_text(byte_view data);

// `text` as one line that a terminal shows as it stands: control characters (a line break or an
// escape in a file's name) as '?' and, in text that is not UTF-8, the bytes from 0x80 on as \xNN.
std::string printable_line(const std::string& text);

}  // namespace engine
