/*
 * Checks and converts byte strings in single passes without changing the input. The line printer
 * first asks the UTF-8 check about the whole text, and the answer decides whether bytes from 0x80
 * on are copied or spelled out through the hexadecimal conversion.
 */
#include "engine/files/text.hpp"

namespace engine {

bool is_utf8(const std::string& text)
{
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned c = s[i];
        std::size_t len = 0;
        unsigned lo = 0x80, hi = 0xBF;  // bounds of the second byte
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0)
                lo = 0xA0;  // overlong below U+0800
            if (c == 0xED)
                hi = 0x9F;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0)
                lo = 0x90;  // overlong below U+10000
            if (c == 0xF4)
                hi = 0x8F;  // above U+10FFFF
        } else {
            // Continuation bytes cannot lead a sequence; C0 and C1 would only start overlong
            // forms, and F5 upwards lies beyond U+10FFFF.
            return false;
        }
        // This must come before the reads of s[i + 1] and s[i + k], which it keeps inside the
        // text.
        if (n - i < len)
            return false;
        // Only the second byte has narrowed bounds: E0 80 fails here, while E0 A0 passes.
        if (s[i + 1] < lo || s[i + 1] > hi)
            return false;
        for (std::size_t k = 2; k < len; ++k)
            if (s[i + k] < 0x80 || s[i + k] > 0xBF)
                return false;
        i += len;
    }
    return true;
}

std::string hex_text(byte_view data)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * data.size());
    for (const std::uint8_t b : data) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

std::string printable_line(const std::string& text)
{
    const bool utf8 = is_utf8(text);
    std::string safe;
    safe.reserve(text.size());
    for (const char c : text) {
        // A plain char may be signed, so the comparisons below need the unsigned value.
        const auto b = static_cast<std::uint8_t>(c);
        if (b < 0x20 || b == 0x7f) {
            safe += '?';
        } else if (b >= 0x80 && !utf8) {
            safe += "\\x";
            safe += hex_text(byte_view(&b, 1));
        } else {
            safe += c;
        }
    }
    return safe;
}

}  // namespace engine
