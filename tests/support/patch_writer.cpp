/*
 * Builds whole patch images in memory as byte vectors, for 3DS and for Steam. On the 3DS path two
 * sections are packed into one plain payload, which is encrypted and appended after a header and
 * two descriptors. On the Steam path files become table entries plus a shared data area, and the
 * table is then written in front of that area. The overloads that take ready descriptors or
 * entries write the given numbers without comparing them to the payload, so a patch that
 * contradicts itself can be built too.
 */
#include "tests/support/patch_writer.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>

namespace testing_support {
namespace {

// Appends the value low byte first whatever the byte order of the host: 0x0A00 becomes 00 0A 00
// 00. The narrowing cast keeps just the low 8 bits after each shift.
void put_u32(buffer& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(std::uint8_t(value >> (8 * i)));
}

// Writes six fields, 24 bytes in all. Their order is the file layout, not a free choice: romfsoff
// lands 8 bytes into the descriptor and footoff 16 bytes into it.
void put_descriptor(buffer& out, const engine::descriptor& d)
{
    for (const std::uint32_t v : {d.headoff, d.headsize, d.romfsoff, d.romfssize, d.footoff,
                                  d.footsize})
        put_u32(out, v);
}

using cipher_ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Encrypts the whole input in one call, for both the padded and the unpadded wrapper. The context
// is held by a unique_ptr, so the throwing paths free it as well.
buffer aes_cbc(const buffer& data, const engine::aes_block& key, const engine::aes_block& iv,
               bool padded)
{
    cipher_ctx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), padded ? 1 : 0) != 1)
        throw std::runtime_error("cannot set up AES-128-CBC");
    // Padding adds at most 16 bytes, so this is the largest possible result; it is cut to the real
    // length at the end.
    buffer out(data.size() + 16);
    int n = 0;
    int tail = 0;
    // Update writes the complete blocks and reports their length in n, so Final must continue at
    // out + n. With padding on, Final writes the last padded block. With padding off it writes
    // nothing, and it fails if a partial block is left over.
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &n, data.data(), int(data.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &tail) != 1)
        throw std::runtime_error("AES-128-CBC encryption failed (unpadded data not a whole number "
                                 "of blocks?)");
    out.resize(std::size_t(n + tail));
    return out;
}

// Appends the three pieces of a section and notes the payload size before each insert, which is
// the offset of that piece. Offsets therefore count from the start of the plain payload, not of
// the patch file. An empty piece gets size 0 and the same offset as the piece after it.
engine::descriptor place(buffer& payload, const ds_section& s)
{
    engine::descriptor d;
    d.headoff = std::uint32_t(payload.size());
    d.headsize = std::uint32_t(s.head.size());
    payload.insert(payload.end(), s.head.begin(), s.head.end());
    d.romfsoff = std::uint32_t(payload.size());
    d.romfssize = std::uint32_t(s.romfs_delta.size());
    payload.insert(payload.end(), s.romfs_delta.begin(), s.romfs_delta.end());
    d.footoff = std::uint32_t(payload.size());
    d.footsize = std::uint32_t(s.foot.size());
    payload.insert(payload.end(), s.foot.begin(), s.foot.end());
    return d;
}

}  // namespace

buffer patch_header(std::uint8_t tag0, std::uint8_t tag1)
{
    return {'Q', 'Z', 'P', 0, tag0, tag1};
}

namespace {

// The patch header, then filler bytes up to `size`.
buffer header_and_filler(std::uint8_t tag0, std::uint8_t tag1, std::size_t size)
{
    // The size must be at least 6, because the header is copied over the filler without a bounds
    // check.
    buffer out(size, 0x55);
    const buffer header = patch_header(tag0, tag1);
    std::copy(header.begin(), header.end(), out.begin());
    return out;
}

}  // namespace

buffer encrypt_payload(const buffer& plain, const engine::aes_block& key,
                       const engine::aes_block& iv)
{
    return aes_cbc(plain, key, iv, true);
}

buffer encrypt_unpadded(const buffer& data, const engine::aes_block& key,
                        const engine::aes_block& iv)
{
    // Checked here so that the caller gets a message naming this function before any cipher work.
    // Empty data passes, since 0 is a multiple of 16.
    if (data.size() % 16 != 0)
        throw std::runtime_error("encrypt_unpadded: data is not a whole number of blocks");
    return aes_cbc(data, key, iv, false);
}

buffer make_3ds_patch_raw(const engine::descriptor& game, const engine::descriptor& dlc,
                          const buffer& encrypted_payload)
{
    // 16 bytes here plus two descriptors of 24 bytes put the payload at offset 64.
    buffer out = header_and_filler(0x00, 0x01, 16);
    put_descriptor(out, game);
    put_descriptor(out, dlc);
    out.insert(out.end(), encrypted_payload.begin(), encrypted_payload.end());
    return out;
}

buffer make_3ds_patch(const engine::descriptor& game, const engine::descriptor& dlc,
                      const buffer& plain_payload, const engine::aes_block& key,
                      const engine::aes_block& iv)
{
    return make_3ds_patch_raw(game, dlc, encrypt_payload(plain_payload, key, iv));
}

ds_layout lay_out_pieces(const ds_section& game, const ds_section& dlc)
{
    ds_layout out;
    // The game section has to go first: the DLC offsets start from the payload size it leaves
    // behind.
    out.game = place(out.plain_payload, game);
    out.dlc = place(out.plain_payload, dlc);
    return out;
}

buffer make_3ds_patch(const ds_section& game, const ds_section& dlc, const engine::aes_block& key,
                      const engine::aes_block& iv)
{
    const ds_layout l = lay_out_pieces(game, dlc);
    return make_3ds_patch(l.game, l.dlc, l.plain_payload, key, iv);
}

buffer make_steam_patch(const std::vector<steam_entry>& entries, const buffer& data_area,
                        std::optional<std::uint16_t> count_field)
{
    buffer out = header_and_filler(0x00, 0x53, 14);
    // An explicit count changes this field alone; the loop below still writes every entry it was
    // given.
    const std::uint16_t count = count_field ? *count_field : std::uint16_t(entries.size());
    out.push_back(std::uint8_t(count));
    out.push_back(std::uint8_t(count >> 8));
    for (const steam_entry& e : entries) {
        // A name of 72 bytes or more fills the field and leaves no terminating NUL. With the two
        // 32-bit numbers and the 16-byte digest an entry is always 96 bytes, whatever lengths came
        // in.
        buffer name(e.name.begin(), e.name.begin() + std::min<std::size_t>(e.name.size(), 72));
        name.resize(72, 0);
        out.insert(out.end(), name.begin(), name.end());
        put_u32(out, e.offset);
        put_u32(out, e.size);
        buffer digest(e.digest.begin(),
                      e.digest.begin() + std::min<std::size_t>(e.digest.size(), 16));
        digest.resize(16, 0);
        out.insert(out.end(), digest.begin(), digest.end());
    }
    out.insert(out.end(), data_area.begin(), data_area.end());
    return out;
}

std::vector<steam_entry> steam_entries_for(const std::vector<steam_file>& files, buffer& data_area)
{
    std::vector<steam_entry> entries;
    for (const steam_file& f : files) {
        steam_entry e;
        e.name = bytes_of(f.name);
        // Taken before the delta is appended, so it counts from the start of the data area,
        // including bytes the caller had already put there. Deltas "D1" and "D22" in an empty area
        // get offsets 0 and 2.
        e.offset = std::uint32_t(data_area.size());
        e.size = std::uint32_t(f.delta.size());
        e.digest = md5_bytes(f.original);
        data_area.insert(data_area.end(), f.delta.begin(), f.delta.end());
        entries.push_back(std::move(e));
    }
    return entries;
}

buffer make_steam_patch(const std::vector<steam_file>& files)
{
    buffer data_area;
    const std::vector<steam_entry> entries = steam_entries_for(files, data_area);
    return make_steam_patch(entries, data_area);
}

buffer md5_bytes(const buffer& data)
{
    // Sized for the largest digest libcrypto can produce, then shrunk to the length it reports.
    buffer digest(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &n, EVP_md5(), nullptr) != 1)
        throw std::runtime_error("MD5 failed");
    digest.resize(n);
    return digest;
}

buffer truncated(const buffer& data, std::size_t size)
{
    return buffer(data.begin(), data.begin() + std::min(size, data.size()));
}

std::string text_of(const buffer& data)
{
    return std::string(data.begin(), data.end());
}

buffer bytes_of(const std::string& text)
{
    return buffer(text.begin(), text.end());
}

}  // namespace testing_support
