/*
 * Tests the 3DS patch format in both directions. Reading takes a section's descriptor and the
 * payload from the file, decrypts the whole payload with AES-128-CBC, then cuts the head, RomFS
 * and foot out of the plain bytes at the descriptor's offsets. Writing runs the other way: pieces
 * are laid out in a plain buffer, which gives the descriptors, then come the encryption and the
 * 64-byte header. Expected bytes come from the test writer, the NIST vectors or the openssl
 * program, so the engine is not judged only by its own inverse. Nearly all the cases share
 * kTestKey and kTestIv.
 */
#include <gtest/gtest.h>


#include "engine/files/text.hpp"
#include "engine/formats/ds_patch.hpp"
#include "tests/support/bsdiff_tool.hpp"
#include "tests/support/files.hpp"
#include "tests/support/patch_writer.hpp"

using engine::descriptor;
using namespace testing_support;

namespace {

engine::bytes to_bytes(const buffer& b)
{
    return engine::bytes(b.begin(), b.end());
}

buffer to_buffer(engine::byte_view v)
{
    return buffer(v.begin(), v.end());
}

// Lets what decrypt throws pass through, which the padding and size tests below rely on to read
// its message.
buffer plain_of(const buffer& encrypted)
{
    return to_buffer(engine::decrypt(to_bytes(encrypted), kTestKey, kTestIv));
}

// Takes two digits at a time, so "7649" gives 0x76, 0x49. The test i + 1 < size() drops an odd
// last digit and, unlike size() - 1, does not wrap on an empty string.
buffer from_hex(const std::string& text)
{
    buffer out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(std::uint8_t(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// Compares all six fields but gives only a bool, so a failure does not tell which field differs;
// the loops add a SCOPED_TRACE to name the row at least.
bool same(const descriptor& a, const descriptor& b)
{
    return a.headoff == b.headoff && a.headsize == b.headsize && a.romfsoff == b.romfsoff &&
           a.romfssize == b.romfssize && a.footoff == b.footoff && a.footsize == b.footsize;
}

}  // namespace

TEST(Getdescriptor, EachSectionReadsItsOwnTwentyFourBytes)
{
    // Unlike values in the six fields make a swapped or shifted read show. 0xFFFFFFFF needs the
    // full unsigned 32 bits, and 0x01020304 in the other descriptor shows a wrong byte order.
    const descriptor game{1, 2, 3, 4, 5, 0xFFFFFFFF};
    const descriptor dlc{0x01020304, 0, 0xA0B0C0D0, 7, 8, 9};
    scratch_dir dir;
    const auto file = dir.path / "p.qzpatch";
    write_bytes(file, make_3ds_patch_raw(game, dlc, {}));
    EXPECT_TRUE(same(engine::getdescriptor(file, engine::section::game), game));
    EXPECT_TRUE(same(engine::getdescriptor(file, engine::section::dlc), dlc));

    // Bytes 6 to 15 and the header are never looked at.
    buffer patch = make_3ds_patch_raw(game, dlc, {});
    for (std::size_t i = 0; i < 16; ++i)
        patch[i] = 0xEE;
    write_bytes(file, patch);
    EXPECT_TRUE(same(engine::getdescriptor(file, engine::section::dlc), dlc));
}

// A truncated header is no error for the descriptor readers: missing bytes count as zero, and a
// field cut in its middle keeps its low bytes, since fields are little-endian.
TEST(Getdescriptor, FieldsCutShortTakeTheBytesPresent)
{
    const buffer full = make_3ds_patch_raw({0x11111111, 0x22222222, 0x33333333, 0x44444444,
                                            0x55555555, 0x66666666},
                                           {0x0A0B0C0D, 0x12345678, 1, 2, 3, 4}, {});
    struct row {
        std::size_t length;
        engine::section which;
        descriptor expected;
    };
    // The game's fields start at byte 16 and the DLC's at 40. Length 29 holds 13 bytes of the
    // game's: three whole fields and one byte of the fourth, 0x44. Length 47 holds 7 bytes of the
    // DLC's: one whole field, then 78 56 34, which read as 0x345678.
    const row rows[] = {
        {0, engine::section::game, {}},
        {16, engine::section::game, {}},
        {18, engine::section::game, {0x1111, 0, 0, 0, 0, 0}},
        {29, engine::section::game, {0x11111111, 0x22222222, 0x33333333, 0x44, 0, 0}},
        {40, engine::section::dlc, {}},
        {47, engine::section::dlc, {0x0A0B0C0D, 0x345678, 0, 0, 0, 0}},
        {64, engine::section::dlc, {0x0A0B0C0D, 0x12345678, 1, 2, 3, 4}},
    };
    scratch_dir dir;
    for (const row& r : rows) {
        SCOPED_TRACE(r.length);
        write_bytes(dir.path / "short", truncated(full, r.length));
        EXPECT_TRUE(same(engine::getdescriptor(dir.path / "short", r.which), r.expected));
        // One reading of the whole file, or its bytes read already, give the same fields.
        EXPECT_TRUE(same(engine::descriptor_of(engine::read_ds_patch(dir.path / "short"), r.which), r.expected));
        EXPECT_TRUE(same(engine::descriptor_of(engine::ds_patch_of(to_bytes(truncated(full, r.length))), r.which),
                         r.expected));
    }
}

TEST(Getpayload, IsEveryByteFromSixtyFourOn)
{
    scratch_dir dir;
    const auto file = dir.path / "p.qzpatch";
    const buffer tail = random_bytes(1000, 5);
    struct row {
        std::size_t length;
        buffer payload;
    };
    const buffer whole = make_3ds_patch_raw({}, {}, tail);
    // Lengths 10 and 63 end inside the header, where a plain length - 64 would wrap around; they
    // must give an empty payload. Length 65 is the shortest with a payload, one byte. The longest
    // file comes first, so the later rows also need write_bytes to replace the file's old content.
    const row rows[] = {{whole.size(), tail}, {0, {}}, {10, {}}, {63, {}}, {64, {}}, {65, {tail[0]}}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.length);
        write_bytes(file, truncated(whole, r.length));
        EXPECT_EQ(to_buffer(engine::getpayload(file)), r.payload);
        EXPECT_EQ(to_buffer(engine::read_ds_patch(file).payload), r.payload);
        EXPECT_EQ(to_buffer(engine::ds_patch_of(to_bytes(truncated(whole, r.length))).payload), r.payload);
    }
}

TEST(PatchFileReading, FailsNamingTheFile)
{
    scratch_dir dir;
    const auto absent = dir.path / "absent.qzpatch";
    // The two paths fail at different moments: the absent file cannot be opened, while Linux lets
    // a folder be opened for reading and refuses the read itself.
    for (const auto& path : {absent, dir.path}) {
        SCOPED_TRACE(path);
        const std::string a =
            message_of([&] { engine::getdescriptor(path, engine::section::game); });
        const std::string b = message_of([&] { engine::getpayload(path); });
        const std::string c = message_of([&] { engine::read_ds_patch(path); });
        EXPECT_NE(a.find(path.string()), std::string::npos) << a;
        EXPECT_NE(b.find(path.string()), std::string::npos) << b;
        // Both of these read the payload, so they must word a failure identically; getdescriptor
        // is only held to naming the path.
        EXPECT_EQ(c, b);
    }
    EXPECT_NE(message_of([&] { engine::getpayload(absent); }).find("No such file"),
              std::string::npos);
}

TEST(Decrypt, UndoesPkcs7PaddedAesCbcForEveryTailLength)
{
    // Zero to three whole blocks, so each padding length from 1 to 16 comes up, and the block
    // boundaries 16, 32 and 48 are met exactly.
    for (std::size_t length = 0; length <= 48; ++length) {
        SCOPED_TRACE(length);
        const buffer plain = random_bytes(length, std::uint32_t(length));
        const buffer encrypted = encrypt_payload(plain, kTestKey, kTestIv);
        // Checks the writer before the engine: padding is always added, so 15 bytes give 16 but 16
        // bytes give 32.
        ASSERT_EQ(encrypted.size(), (length / 16 + 1) * 16);
        EXPECT_EQ(plain_of(encrypted), plain);
    }
    // Each call starts again from the IV: the same input twice gives the same output twice.
    const buffer encrypted = encrypt_payload(bytes_of("twice the same"), kTestKey, kTestIv);
    EXPECT_EQ(plain_of(encrypted), plain_of(encrypted));
}

// The published vectors hold only if kTestKey and kTestIv are the key and IV they were made with;
// changing either constant breaks this test and its Encrypt counterpart.
TEST(Decrypt, MatchesNistCbcAes128Vectors)
{
    // SP 800-38A F.2.2, CBC-AES128.Decrypt; one chained padding block is appended, since a payload
    // always ends with one.
    const buffer ciphertext = from_hex(
        "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
        "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");
    const buffer plaintext = from_hex(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    // CBC mixes each block with the ciphertext block before it, so the extra padding block must be
    // encrypted with the vector's last 16 bytes as its IV. With kTestIv it would decrypt to
    // something other than sixteen 16s.
    engine::aes_block last{};
    std::copy(ciphertext.end() - 16, ciphertext.end(), last.begin());
    buffer payload = ciphertext;
    const buffer pad = encrypt_unpadded(buffer(16, 16), kTestKey, last);
    payload.insert(payload.end(), pad.begin(), pad.end());
    EXPECT_EQ(plain_of(payload), plaintext);
    // And the writer's own encryption gives the vector's ciphertext.
    EXPECT_EQ(truncated(encrypt_payload(plaintext, kTestKey, kTestIv), 64), ciphertext);
}

TEST(Decrypt, AgreesWithOpensslEnc)
{
    scratch_dir dir;
    const buffer plain = random_bytes(1000, 9);
    write_bytes(dir.path / "plain", plain);
    // Giving -K and -iv makes openssl use the key as it stands. With a password it would derive
    // one and put a salt header before the ciphertext, and the outputs could not be compared byte
    // for byte.
    const std::vector<std::string> common = {"/usr/bin/openssl", "enc", "-aes-128-cbc", "-K",
                                             engine::hex_text(kTestKey), "-iv", engine::hex_text(kTestIv)};
    // A copy for each direction, since both add their own arguments to the common ones. Without
    // -d, openssl enc encrypts; 1000 bytes become 1008, with 8 bytes of padding.
    auto encrypt = common;
    encrypt.insert(encrypt.end(), {"-in", (dir.path / "plain").string(), "-out",
                                   (dir.path / "enc").string()});
    run_program(encrypt);
    const buffer by_openssl = read_bytes(dir.path / "enc");
    EXPECT_EQ(by_openssl, encrypt_payload(plain, kTestKey, kTestIv));
    EXPECT_EQ(plain_of(by_openssl), plain);

    // The other way: openssl takes off the padding of what the writer encrypted.
    write_bytes(dir.path / "ours", encrypt_payload(plain, kTestKey, kTestIv));
    auto decrypt = common;
    decrypt.insert(decrypt.end(), {"-d", "-in", (dir.path / "ours").string(), "-out",
                                   (dir.path / "back").string()});
    run_program(decrypt);
    EXPECT_EQ(read_bytes(dir.path / "back"), plain);
}

TEST(Decrypt, PaddingRulesAreExact)
{
    // Builds two blocks of random bytes and sets chosen ones, counted from the end: 1 is the last
    // byte. They are encrypted without padding, so the bytes set here are exactly what decrypt
    // finds as padding.
    const auto last_block = [](std::initializer_list<std::pair<int, std::uint8_t>> bytes) {
        buffer block = random_bytes(32, 3);
        for (const auto& [from_end, value] : bytes)
            block[block.size() - std::size_t(from_end)] = value;
        return encrypt_unpadded(block, kTestKey, kTestIv);
    };
    struct row {
        const char* name;
        buffer encrypted;
        long plain_size;  // -1: fails
    };
    // The last byte gives the count, which must lie in 1 to 16, and that many bytes at the end
    // must all equal it. So 1 leaves 32 - 1 = 31 bytes and four 4s leave 28. In the last row only
    // the first and last bytes of the block are 16; a check of those two alone would wrongly
    // accept it.
    const row rows[] = {
        {"one block of sixteen 16s", encrypt_unpadded(buffer(16, 16), kTestKey, kTestIv), 0},
        {"last byte 1", last_block({{1, 1}}), 31},
        {"last byte 0", last_block({{1, 0}}), -1},
        {"last byte 17", last_block({{1, 17}}), -1},
        {"last byte 255", last_block({{1, 255}}), -1},
        {"4 4 4 4", last_block({{1, 4}, {2, 4}, {3, 4}, {4, 4}}), 28},
        {"4 4 4 after a 3", last_block({{1, 4}, {2, 4}, {3, 3}, {4, 4}}), -1},
        {"4 with a 5 first", last_block({{1, 4}, {2, 4}, {3, 4}, {4, 5}}), -1},
        {"16 over two blocks' end", last_block({{1, 16}, {16, 16}}), -1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.plain_size < 0) {
            // Asks for the word "padding", so that a failure for another reason, such as a refused
            // size, does not count.
            EXPECT_NE(message_of([&] { plain_of(r.encrypted); }).find("padding"),
                      std::string::npos);
        } else {
            EXPECT_EQ(long(plain_of(r.encrypted).size()), r.plain_size);
        }
    }
}

TEST(Decrypt, RefusesEmptyAndRaggedPayloads)
{
    // CBC ciphertext is a whole number of 16-byte blocks, and padding makes at least one. The
    // sizes sit on either side of one and two blocks; the message must give the size, or say
    // "empty" for zero.
    for (const std::size_t size : {0, 1, 15, 17, 31, 33}) {
        SCOPED_TRACE(size);
        const std::string m = message_of([&] { plain_of(random_bytes(size, 1)); });
        EXPECT_NE(m.find(size == 0 ? "empty" : std::to_string(size) + " bytes"), std::string::npos)
            << m;
    }
    // A wrong key ends at the padding test (with this key and payload it does).
    engine::aes_block other = kTestKey;
    // One flipped key bit scrambles the whole plain text, yet scrambled bytes can end in valid
    // padding by chance: a last byte of 1 is enough, about once in 256. Changing the key, IV or
    // text here may therefore make the throw disappear.
    other[0] ^= 1;
    EXPECT_THROW(engine::decrypt(to_bytes(encrypt_payload(bytes_of("secret"), kTestKey, kTestIv)),
                                 other, kTestIv),
                 std::runtime_error);
}

TEST(Getpieces, CutsClippedRangesWithoutWrapAround)
{
    const buffer plain = bytes_of("0123456789");
    struct row {
        const char* name;
        descriptor d;
        const char* head;
        const char* romfs;
        const char* foot;
    };
    // Each descriptor lists offset and size for head, RomFS and foot in turn. {8, 100} is clipped
    // to the 2 bytes left, "89". In the wrap row, 0xFFFFFFF8 + 0x10 is 8 in 32 bits, an end that
    // would look valid for 10 bytes. Pieces may overlap, and each is cut without regard to the
    // others.
    const row rows[] = {
        {"six zeros", {}, "", "", ""},
        {"back to back", {0, 3, 3, 4, 7, 3}, "012", "3456", "789"},
        {"size 0 anywhere", {2, 0, 0, 0, 9, 0}, "", "", ""},
        {"offset at the end", {10, 1, 10, 5, 10, 0xFFFFFFFF}, "", "", ""},
        {"offset past the end", {11, 1, 0xFFFFFFFF, 1, 100, 100}, "", "", ""},
        {"running past the end", {8, 100, 0, 0xFFFFFFFF, 9, 2}, "89", "0123456789", "9"},
        {"end past 2^32 does not wrap", {0xFFFFFFF8, 0x10, 0xFFFFFFFF, 0xFFFFFFFF, 0x80000000,
                                         0x80000003}, "", "", ""},
        {"overlapping, head equals foot", {2, 5, 4, 2, 2, 5}, "23456", "45", "23456"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const engine::pieces p = engine::getpieces(plain, r.d);
        EXPECT_EQ(text_of(to_buffer(p.head)), r.head);
        EXPECT_EQ(text_of(to_buffer(p.romfs)), r.romfs);
        EXPECT_EQ(text_of(to_buffer(p.foot)), r.foot);
    }
    // Nonzero sizes on an empty payload give empty pieces, not a failure.
    const engine::pieces none = engine::getpieces({}, {0, 5, 0, 5, 0, 5});
    EXPECT_TRUE(none.head.empty() && none.romfs.empty() && none.foot.empty());
}

TEST(DsPatchReading, BothSectionsComeBackFromOnePatchFile)
{
    const ds_section game{random_bytes(700, 1), random_bytes(333, 2), random_bytes(90, 3)};
    // The empty RomFS piece checks that the DLC's foot is still found when the piece before it
    // takes no space.
    const ds_section dlc{bytes_of("dlc head"), {}, random_bytes(17, 4)};
    scratch_dir dir;
    // The space and the accented letters check that the path reaches the file calls unaltered.
    const auto file = dir.path / "patch été.qzpatch";
    write_bytes(file, make_3ds_patch(game, dlc));
    for (const auto& [which, expected] : {std::pair{engine::section::game, game},
                                          std::pair{engine::section::dlc, dlc}}) {
        SCOPED_TRACE(which == engine::section::game ? "game" : "dlc");
        const descriptor d = engine::getdescriptor(file, which);
        // The payload is decrypted whole for either section, since both sections' pieces lie in
        // one encrypted stream; only the descriptor decides which are cut out.
        const engine::bytes plain = engine::decrypt(engine::getpayload(file), kTestKey, kTestIv);
        const engine::pieces p = engine::getpieces(plain, d);
        EXPECT_EQ(to_buffer(p.head), expected.head);
        EXPECT_EQ(to_buffer(p.romfs), expected.romfs_delta);
        EXPECT_EQ(to_buffer(p.foot), expected.foot);
    }
    // A patch of exactly 64 bytes has nothing to decrypt.
    write_bytes(file, make_3ds_patch_raw({}, {}, {}));
    EXPECT_THROW(engine::decrypt(engine::getpayload(file), kTestKey, kTestIv), std::runtime_error);
}

TEST(Encrypt, MatchesNistCbcAes128VectorsThenOnePaddingBlock)
{
    // SP 800-38A F.2.1, CBC-AES128.Encrypt: a whole number of blocks gains a block of sixteen 16s.
    const buffer plaintext = from_hex(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const buffer ciphertext = from_hex(
        "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
        "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");
    const buffer got = to_buffer(engine::encrypt(plaintext, kTestKey, kTestIv));
    // 64 bytes of text and one padding block make 80. It is an ASSERT because the lines below
    // slice at 64 and would go out of range on a shorter result.
    ASSERT_EQ(got.size(), 80u);
    EXPECT_EQ(truncated(got, 64), ciphertext);
    engine::aes_block last{};
    std::copy(ciphertext.end() - 16, ciphertext.end(), last.begin());
    EXPECT_EQ(buffer(got.begin() + 64, got.end()), encrypt_unpadded(buffer(16, 16), kTestKey, last));
}

TEST(Encrypt, AgreesWithTheTestWriterAndDecryptsBackForEveryTailLength)
{
    for (std::size_t size = 0; size <= 33; ++size) {
        SCOPED_TRACE(size);
        const buffer plain = random_bytes(size, std::uint32_t(size + 1));
        const buffer got = to_buffer(engine::encrypt(plain, kTestKey, kTestIv));
        // A fixed key and IV make CBC repeatable, so the two ciphertexts can be compared directly.
        // This comparison catches a mistake that encrypt and decrypt share, which the round trip
        // below would hide.
        EXPECT_EQ(got, encrypt_payload(plain, kTestKey, kTestIv));
        EXPECT_EQ(plain_of(got), plain);
    }
}

TEST(DsPatchHeader, IsTheSixtyfourBytesBeforeThePayload)
{
    const descriptor game{1, 2, 3, 4, 5, 0xFFFFFFFF};
    const descriptor dlc{0x01020304, 7, 8, 9, 10, 11};
    // The test writer fills the unused bytes with 0x55; the engine writes zeros there.
    buffer expected = make_3ds_patch_raw(game, dlc, {});
    // Only bytes 6 to 15 are replaced; the first six must still match what the test writer puts
    // there.
    std::fill(expected.begin() + 6, expected.begin() + 16, std::uint8_t(0));
    const engine::bytes header = engine::ds_patch_header(game, dlc);
    EXPECT_EQ(to_buffer(header), expected);
    ASSERT_EQ(header.size(), engine::kDsPayloadAt);

    // Read back by the patch readers, with a payload that they take as it stands.
    scratch_dir dir;
    buffer patch = to_buffer(header);
    const buffer payload = encrypt_payload(bytes_of("pieces"), kTestKey, kTestIv);
    patch.insert(patch.end(), payload.begin(), payload.end());
    write_bytes(dir.path / "p.qzpatch", patch);
    EXPECT_TRUE(same(engine::getdescriptor(dir.path / "p.qzpatch", engine::section::game), game));
    EXPECT_TRUE(same(engine::getdescriptor(dir.path / "p.qzpatch", engine::section::dlc), dlc));
    EXPECT_EQ(to_buffer(engine::getpayload(dir.path / "p.qzpatch")), payload);
}

TEST(Putpieces, LaysThePiecesOutAsTheTestWriterDoesAndGetpiecesFindsThem)
{
    const ds_section game{bytes_of("tête du jeu"), random_bytes(100, 11), bytes_of("pied")};
    const ds_section dlc{{}, random_bytes(33, 12), bytes_of("pied du DLC")};
    const ds_layout expected = lay_out_pieces(game, dlc);

    engine::bytes plain;
    // Both calls share one buffer: the second adds after the first's bytes, and its offsets count
    // from the start of the whole buffer. The game must go first to match the expected layout.
    const descriptor g = engine::putpieces(plain, {game.head, game.romfs_delta, game.foot});
    const descriptor d = engine::putpieces(plain, {dlc.head, dlc.romfs_delta, dlc.foot});
    EXPECT_EQ(to_buffer(plain), expected.plain_payload);
    EXPECT_TRUE(same(g, expected.game));
    // The test writer leaves an empty piece where it would start; the maker points it at 0.
    descriptor expected_dlc = expected.dlc;
    // Harmless to readers, as getpieces gives an empty piece for size 0 at any offset. Only the
    // head needs this, being the one empty piece of the two sections.
    expected_dlc.headoff = 0;
    EXPECT_TRUE(same(d, expected_dlc));
    const engine::pieces back = engine::getpieces(plain, d);
    EXPECT_EQ(to_buffer(back.romfs), dlc.romfs_delta);
    EXPECT_EQ(to_buffer(back.foot), dlc.foot);
}
