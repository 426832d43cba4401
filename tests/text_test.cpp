/*
 * Checks the engine's text helpers: UTF-8 validation, hexadecimal output and making a string fit
 * for one printed line. The larger tests walk tables whose row name is attached to a failure.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/files/text.hpp"
#include "tests/support/files.hpp"

using testing_support::buffer;

TEST(IsUtf8, AcceptsOnlyShortestFormsOfScalarValues)
{
    struct row {
        const char* name;
        std::string text;
        bool valid;
    };
    // Rows sit on both sides of each limit. E0 A0 80 is U+0800, while E0 9F BF would decode to
    // U+07FF, which fits in two bytes and is therefore overlong. F4 90 80 80 would be U+110000,
    // one past the last. Literals are split after some escapes because \x would otherwise take in
    // following letters such as "e" or "A".
    const row rows[] = {
        {"empty", "", true},
        {"ASCII", "data/file.pak", true},
        {"accents", "donn\xc3\xa9" "es/\xc3\xa9t\xc3\xa9.bin", true},
        {"U+0800, first of three bytes", "\xe0\xa0\x80", true},
        {"U+FFFF", "\xef\xbf\xbf", true},
        {"U+10000, first of four bytes", "\xf0\x90\x80\x80", true},
        {"U+10FFFF, the last", "\xf4\x8f\xbf\xbf", true},
        {"U+D7FF, below the surrogates", "\xed\x9f\xbf", true},
        {"lone continuation byte", "\x80", false},
        {"overlong two bytes C0", "\xc0\xaf", false},
        {"overlong two bytes C1", "\xc1\xbf", false},
        {"overlong three bytes", "\xe0\x9f\xbf", false},
        {"overlong four bytes", "\xf0\x8f\xbf\xbf", false},
        {"surrogate U+D800", "\xed\xa0\x80", false},
        {"surrogate U+DFFF", "\xed\xbf\xbf", false},
        {"above U+10FFFF", "\xf4\x90\x80\x80", false},
        {"F5 lead byte", "\xf5\x80\x80\x80", false},
        {"FF byte", "\xff", false},
        {"cut off after the lead byte", "ab\xc3", false},
        {"cut off in a four-byte form", "\xf0\x90\x80", false},
        {"continuation replaced by ASCII", "\xe2\x82" "A", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(engine::is_utf8(r.text), r.valid);
    }
}

TEST(HexText, TwoLowercaseDigitsPerByte)
{
    EXPECT_EQ(engine::hex_text(buffer{}), "");
    // 0x0f must keep its leading zero, or byte boundaries would be lost.
    EXPECT_EQ(engine::hex_text(buffer{0x00, 0x0f, 0xa0, 0xff, 0x5c}), "000fa0ff5c");
}

TEST(PrintableLine, ControlsAsQuestionMarksAndBytesOfNonUtf8AsEscapes)
{
    struct row {
        const char* name;
        std::string text;
        std::string shown;
    };
    // Validity is judged for the whole string: C3 A9 alone is kept as an accent, but a later FF
    // makes all three bytes appear as escapes. Controls become one question mark per byte, so
    // "\r\n" gives two. The explicit length of 5 keeps the NUL inside the string.
    const row rows[] = {
        {"plain", "Patch de data/file.pak", "Patch de data/file.pak"},
        {"accents kept", "donn\xc3\xa9" "es", "donn\xc3\xa9" "es"},
        {"line breaks", "a\nb\r\nc", "a?b??c"},
        {"escape and delete", "\x1b[2Jx\x7f", "?[2Jx?"},
        {"tab and NUL", std::string("a\tb\0c", 5), "a?b?c"},
        {"not UTF-8: every high byte escaped", "\xc3\xa9\xff", "\\xc3\\xa9\\xff"},
        {"not UTF-8, with a control", "\xff\n", "\\xff?"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(engine::printable_line(r.text), r.shown);
    }
}
