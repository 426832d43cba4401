#include <gtest/gtest.h>

#include "engine/md5.hpp"
#include "tests/support/files.hpp"
#include "tests/support/patch_writer.hpp"

using namespace testing_support;

namespace {

engine::byte_view view(const std::string& text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

TEST(Md5, MatchesRfc1321TestSuite)
{
    std::string digits;
    for (int i = 0; i < 8; ++i)
        digits += "1234567890";
    const std::pair<std::string, std::string> rows[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {digits, "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [text, hex] : rows) {
        SCOPED_TRACE(text);
        EXPECT_EQ(engine::md5_hex(view(text)), hex);
        const engine::md5_digest raw = engine::md5(view(text));
        EXPECT_EQ(buffer(raw.begin(), raw.end()), md5_bytes(bytes_of(text)));
    }
}
