/*
 * Takes 3DS patches apart and builds them. For reading, read_ds_patch or ds_patch_of yields both
 * descriptors and the encrypted payload, decrypt turns that into plain bytes, and getpieces cuts
 * one section out by its descriptor. For writing, putpieces appends each section to one shared
 * plain buffer, encrypt seals the buffer, and ds_patch_header makes the bytes that go in front.
 * The descriptors hold offsets into the plain payload, so they mean nothing against the encrypted
 * one.
 */
#include "engine/formats/ds_patch.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include <openssl/evp.h>

#include "engine/files/forward_reader.hpp"
#include "engine/formats/patch_kind.hpp"

namespace engine {
namespace {

constexpr std::uint64_t kDescriptorsAt = 16;
constexpr std::uint64_t kDescriptorSize = 24;
constexpr std::size_t kBlock = 16;
// OpenSSL takes int lengths: large payloads go through in chunks of whole blocks.
constexpr std::size_t kCipherChunk = std::size_t(1) << 30;

// Low byte first: 0x01020304 is appended as 04 03 02 01.
void put_u32(bytes& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(std::uint8_t(value >> (8 * i)));
}

// Reads six adjacent fields from `at`, in the order put_descriptor writes them. For the DLC
// section `at` is 40, so footsize fills bytes 60 to 63, right before the payload.
descriptor descriptor_at(byte_view file, std::uint64_t at)
{
    descriptor d;
    d.headoff = read_u32(file, at);
    d.headsize = read_u32(file, at + 4);
    d.romfsoff = read_u32(file, at + 8);
    d.romfssize = read_u32(file, at + 12);
    d.footoff = read_u32(file, at + 16);
    d.footsize = read_u32(file, at + 20);
    return d;
}

void put_descriptor(bytes& out, const descriptor& d)
{
    for (const std::uint32_t v : {d.headoff, d.headsize, d.romfsoff, d.romfssize, d.footoff, d.footsize})
        put_u32(out, v);
}

}  // namespace

descriptor getdescriptor(const std::filesystem::path& patchpath, section which)
{
    forward_reader in;
    open_reader(in, patchpath, "patch file");
    // The header was settled when the patch was chosen; it is not tested again.
    skip(in, kDescriptorsAt + (which == section::dlc ? kDescriptorSize : 0));
    descriptor d;
    // The reader only moves forward, so these reads must stay in the file's field order.
    d.headoff = read_field(in);
    d.headsize = read_field(in);
    d.romfsoff = read_field(in);
    d.romfssize = read_field(in);
    d.footoff = read_field(in);
    d.footsize = read_field(in);
    return d;
}

bytes getpayload(const std::filesystem::path& patchpath)
{
    forward_reader in;
    open_reader(in, patchpath, "patch file");
    skip(in, kDsPayloadAt);
    return read_up_to(in, std::numeric_limits<std::uint64_t>::max());
}

ds_patch read_ds_patch(const std::filesystem::path& patchpath)
{
    forward_reader in;
    open_reader(in, patchpath, "patch file");
    bytes head(kDsPayloadAt);
    // A file shorter than 64 bytes leaves head with just the bytes that were read.
    head.resize(read_into(in, head.data(), head.size()));
    ds_patch patch;
    patch.game = descriptor_at(head, kDescriptorsAt);
    patch.dlc = descriptor_at(head, kDescriptorsAt + kDescriptorSize);
    // Carries on where the head read stopped, at byte 64, so the head must be read first and at
    // its full size.
    patch.payload = read_up_to(in, std::numeric_limits<std::uint64_t>::max());
    return patch;
}

ds_patch ds_patch_of(bytes file)
{
    ds_patch patch;
    patch.game = descriptor_at(file, kDescriptorsAt);
    patch.dlc = descriptor_at(file, kDescriptorsAt + kDescriptorSize);
    // Runs after both descriptors are read, since it removes their bytes. The min keeps the range
    // inside a file shorter than 64 bytes, whose payload then comes out empty.
    file.erase(file.begin(), file.begin() + std::ptrdiff_t(std::min<std::uint64_t>(file.size(), kDsPayloadAt)));
    patch.payload = std::move(file);
    return patch;
}

const descriptor& descriptor_of(const ds_patch& patch, section which)
{
    return which == section::game ? patch.game : patch.dlc;
}

// Works in its own by-value buffer, so a caller that moves the payload in avoids a second copy of
// it.
bytes decrypt(bytes payload, const aes_block& key, const aes_block& iv)
{
    // Zero would pass the block test below, yet payload.back() further down needs at least one
    // byte.
    if (payload.empty())
        fail({failure_kind::damaged_patch, {}}, "the 3DS patch payload is empty (the patch file ends at or before byte 64)");
    if (payload.size() % kBlock != 0)
        fail({failure_kind::damaged_patch, {}}, "the 3DS patch payload of " + std::to_string(payload.size()) +
             " bytes is not a whole number of 16-byte blocks");

    // The context is freed on every way out, including the failures below.
    const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(
        EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx ||
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1)
        fail("cannot set up AES-128-CBC decryption");
    // The padding is checked below, by the exact rule of the format, not by OpenSSL's own.
    if (EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
        fail("cannot set up AES-128-CBC decryption");

    // In place, in whole blocks.
    std::size_t done = 0;
    // The chunk size is a multiple of 16 and so is the payload, so each pass handles whole blocks.
    // With OpenSSL's padding off no block is held back, and any output length other than n is an
    // error.
    while (done < payload.size()) {
        const std::size_t n = std::min(kCipherChunk, payload.size() - done);
        int out = 0;
        if (EVP_DecryptUpdate(ctx.get(), payload.data() + done, &out, payload.data() + done,
                              int(n)) != 1 ||
            std::size_t(out) != n)
            fail("AES-128-CBC decryption of the 3DS patch payload failed");
        done += n;
    }
    int tail = 0;
    // All blocks have come out by now, so the final call must add nothing; done is the payload's
    // size here.
    if (EVP_DecryptFinal_ex(ctx.get(), payload.data() + done, &tail) != 1 || tail != 0)
        fail("AES-128-CBC decryption of the 3DS patch payload failed");

    // PKCS#7 with 16-byte blocks: n from 1 to 16, the last n bytes all n.
    const std::uint8_t n = payload.back();
    // A wrong key usually shows up here first, as CBC decryption itself accepts any whole blocks;
    // hence the foreign_patch kind. The upper bound also keeps payload.size() - n from wrapping,
    // as the payload holds at least 16 bytes.
    if (n < 1 || n > kBlock)
        fail({failure_kind::foreign_patch, {}}, "the 3DS patch payload has bad padding (last byte " + std::to_string(n) +
             "; a wrong patch key or a damaged patch file)");
    for (std::size_t i = payload.size() - n; i < payload.size(); ++i) {
        if (payload[i] != n)
            fail({failure_kind::foreign_patch, {}}, "the 3DS patch payload has bad padding (byte " + std::to_string(payload[i]) +
                 " among " + std::to_string(n) + " padding bytes of value " + std::to_string(n) +
                 "; a wrong patch key or a damaged patch file)");
    }
    // A 32-byte payload ending in five bytes of 05 leaves 27 plain bytes; sixteen bytes of 16 as
    // the only block leave none.
    payload.resize(payload.size() - n);
    return payload;
}

pieces getpieces(byte_view plain, const descriptor& d)
{
    return {cut(plain, d.headoff, d.headsize), cut(plain, d.romfsoff, d.romfssize),
            cut(plain, d.footoff, d.footsize)};
}

// With 100 bytes already in plain, a head of 10, an empty RomFS and a foot of 5 get offsets 100, 0
// and 110. The pieces must not be views into plain itself, because the insert can move its bytes.
descriptor putpieces(bytes& plain, const pieces& p)
{
    const auto place = [&](byte_view piece, std::uint32_t& off, std::uint32_t& size) {
        // Bounding the end of the piece bounds its offset and size too, so both casts below keep
        // their values.
        if (plain.size() + piece.size() > std::numeric_limits<std::uint32_t>::max())
            fail("the 3DS patch payload would pass 4 GiB, which its 32-bit offsets cannot address");
        off = std::uint32_t(piece.empty() ? 0 : plain.size());
        size = std::uint32_t(piece.size());
        plain.insert(plain.end(), piece.begin(), piece.end());
    };
    descriptor d;
    place(p.head, d.headoff, d.headsize);
    place(p.romfs, d.romfsoff, d.romfssize);
    place(p.foot, d.footoff, d.footsize);
    return d;
}

bytes ds_patch_header(const descriptor& game, const descriptor& dlc)
{
    bytes header = patch_header(patch_kind::ds);
    // Fills bytes 6 to 15 with zeros; two descriptors of 24 bytes then bring the header to 64,
    // where the payload starts.
    header.resize(kDescriptorsAt, 0);
    put_descriptor(header, game);
    put_descriptor(header, dlc);
    return header;
}

bytes encrypt(byte_view plain, const aes_block& key, const aes_block& iv)
{
    const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(
        EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    // OpenSSL's own padding is PKCS#7, the format's rule.
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1)
        fail("cannot set up AES-128-CBC encryption");
    bytes out;
    // Padding adds at most one block: 20 plain bytes become 32, and 32 become 48.
    out.resize(plain.size() + kBlock);
    std::uint64_t have = 0;
    for (std::size_t done = 0; done < plain.size();) {
        const std::size_t n = std::min(kCipherChunk, plain.size() - done);
        int written = 0;
        if (EVP_EncryptUpdate(ctx.get(), out.data() + have, &written, plain.data() + done, int(n)) != 1)
            fail("AES-128-CBC encryption of the 3DS patch payload failed");
        // Output is counted apart from input, because OpenSSL holds back a last partial block
        // until the final call.
        have += std::uint64_t(written);
        done += n;
    }
    int written = 0;
    // Writes the block that carries the padding. For an empty plain the loop never runs and this
    // block is the whole result.
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + have, &written) != 1)
        fail("AES-128-CBC encryption of the 3DS patch payload failed");
    out.resize(have + std::uint64_t(written));
    return out;
}

}  // namespace engine
