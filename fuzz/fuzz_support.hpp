#pragma once
// Helpers shared by the fuzz targets: scratch files in /dev/shm, a bzip2 stream writer, a bsdiff 4
// delta writer and a plain reference applier, a 3DS payload encrypter and a tiny CIA maker.

#include <bzlib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "engine/formats/cia.hpp"

namespace fuzz_support {

using buffer = std::vector<std::uint8_t>;

// A folder in /dev/shm of this process alone, made on first use and removed at exit.
inline const std::filesystem::path& scratch_root()
{
    static const std::filesystem::path root = [] {
        const std::filesystem::path r = "/dev/shm/corvane_fuzz_" + std::to_string(::getpid());
        std::filesystem::remove_all(r);
        std::filesystem::create_directories(r);
        return r;
    }();
    static const struct remover {
        ~remover()
        {
            std::error_code ec;
            std::filesystem::remove_all(root, ec);
        }
    } removed_at_exit;
    return root;
}

// Writes the whole file or aborts: a harness that cannot write its input tests nothing.
inline void write_bytes(const std::filesystem::path& file, const std::uint8_t* data, std::size_t size)
{
    std::FILE* out = std::fopen(file.c_str(), "wb");
    if (out == nullptr)
        std::abort();
    if (size != 0 && std::fwrite(data, 1, size, out) != size)
        std::abort();
    if (std::fclose(out) != 0)
        std::abort();
}

inline void write_bytes(const std::filesystem::path& file, const buffer& data)
{
    write_bytes(file, data.data(), data.size());
}

inline std::optional<buffer> read_bytes(const std::filesystem::path& file)
{
    std::FILE* in = std::fopen(file.c_str(), "rb");
    if (in == nullptr)
        return std::nullopt;
    buffer data;
    std::uint8_t chunk[65536];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, in)) > 0;)
        data.insert(data.end(), chunk, chunk + got);
    std::fclose(in);
    return data;
}

// The compressor's work areas (about a megabyte), kept from one stream to the next: a fresh large
// allocation under AddressSanitizer is a new mapping, and mapping and unmapping them would cost
// more than compressing a few hundred bytes.
struct bz2_arena {
    struct slot {
        std::unique_ptr<std::uint8_t[]> memory;
        std::size_t size = 0;
        bool used = false;
    };
    std::vector<slot> slots;
};

inline void* bz2_arena_alloc(void* opaque, int items, int size)
{
    auto& arena = *static_cast<bz2_arena*>(opaque);
    const std::size_t want = std::size_t(items) * std::size_t(size);
    for (auto& s : arena.slots) {
        if (!s.used && s.size >= want) {
            s.used = true;
            return s.memory.get();
        }
    }
    arena.slots.push_back({std::make_unique<std::uint8_t[]>(want), want, true});
    return arena.slots.back().memory.get();
}

inline void bz2_arena_free(void* opaque, void* p)
{
    for (auto& s : static_cast<bz2_arena*>(opaque)->slots)
        if (s.memory.get() == p)
            s.used = false;
}

// One bzip2 stream of `data`, 100k blocks, the default work factor.
inline buffer bz2_compress(const buffer& data)
{
    static bz2_arena arena;
    buffer out(data.size() + data.size() / 100 + 600);
    // libbz2 refuses a null source even for no bytes, which an empty vector may give.
    static char nothing = 0;
    bz_stream stream{};
    stream.bzalloc = bz2_arena_alloc;
    stream.bzfree = bz2_arena_free;
    stream.opaque = &arena;
    if (BZ2_bzCompressInit(&stream, 1, 0, 0) != BZ_OK)
        std::abort();
    stream.next_in = data.empty() ? &nothing : const_cast<char*>(reinterpret_cast<const char*>(data.data()));
    stream.avail_in = unsigned(data.size());
    stream.next_out = reinterpret_cast<char*>(out.data());
    stream.avail_out = unsigned(out.size());
    if (BZ2_bzCompress(&stream, BZ_FINISH) != BZ_STREAM_END)
        std::abort();
    out.resize(out.size() - stream.avail_out);
    BZ2_bzCompressEnd(&stream);
    return out;
}

// Sign-magnitude 64-bit little-endian, as bsdiff writes its numbers.
inline void put_offset(buffer& out, std::int64_t value)
{
    std::uint64_t magnitude = value < 0 ? std::uint64_t(0) - std::uint64_t(value) : std::uint64_t(value);
    if (value < 0)
        magnitude |= std::uint64_t(1) << 63;
    for (int i = 0; i < 8; ++i)
        out.push_back(std::uint8_t(magnitude >> (8 * i)));
}

struct control_entry {
    std::int64_t diff = 0;
    std::int64_t extra = 0;
    std::int64_t seek = 0;
};

// A bsdiff 4 delta with these streams, each a real bzip2 stream; `control_tail` zero bytes follow
// the control entries (a cut-off entry when it is not a multiple of 24).
inline buffer write_delta(const std::vector<control_entry>& entries, const buffer& diff,
                          const buffer& extra, std::int64_t newsize, std::size_t control_tail = 0)
{
    buffer control;
    for (const control_entry& e : entries) {
        put_offset(control, e.diff);
        put_offset(control, e.extra);
        put_offset(control, e.seek);
    }
    control.insert(control.end(), control_tail, 0);
    const buffer c = bz2_compress(control);
    const buffer d = bz2_compress(diff);
    const buffer x = bz2_compress(extra);
    buffer out = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
    put_offset(out, std::int64_t(c.size()));
    put_offset(out, std::int64_t(d.size()));
    put_offset(out, newsize);
    out.insert(out.end(), c.begin(), c.end());
    out.insert(out.end(), d.begin(), d.end());
    out.insert(out.end(), x.begin(), x.end());
    return out;
}

// What the delta makes of `old`, by the plain reading of the format: entries are taken while the
// new bytes are short of the new size; every length is checked against what is left before it is
// used; old bytes outside the old file count as 0. Nothing when the delta does not fit.
inline std::optional<buffer> reference_apply(const buffer& old, const std::vector<control_entry>& entries,
                                             const buffer& diff, const buffer& extra,
                                             std::int64_t newsize)
{
    if (newsize < 0)
        return std::nullopt;
    buffer out;
    std::size_t next = 0, diffpos = 0, extrapos = 0;
    std::int64_t oldpos = 0;
    const std::int64_t oldsize = std::int64_t(old.size());
    while (std::int64_t(out.size()) < newsize) {
        if (next == entries.size())
            return std::nullopt;  // the control stream ends
        const control_entry& e = entries[next++];
        if (e.diff < 0 || e.extra < 0)
            return std::nullopt;
        const std::int64_t left = newsize - std::int64_t(out.size());
        if (e.diff > left || e.extra > left - e.diff)
            return std::nullopt;
        if (std::size_t(e.diff) > diff.size() - diffpos)
            return std::nullopt;
        for (std::int64_t i = 0; i < e.diff; ++i) {
            std::uint8_t b = diff[diffpos++];
            const std::int64_t at = oldpos + i;
            if (at >= 0 && at < oldsize)
                b = std::uint8_t(b + old[std::size_t(at)]);
            out.push_back(b);
        }
        oldpos += e.diff;
        if (std::size_t(e.extra) > extra.size() - extrapos)
            return std::nullopt;
        out.insert(out.end(), extra.begin() + std::ptrdiff_t(extrapos),
                   extra.begin() + std::ptrdiff_t(extrapos + std::size_t(e.extra)));
        extrapos += std::size_t(e.extra);
        oldpos += e.seek;
    }
    return out;
}

inline const std::uint8_t kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                      0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
inline const std::uint8_t kIv[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                     0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};

// AES-128-CBC with PKCS#7 padding under the fixed key and IV.
inline buffer encrypt(const buffer& plain)
{
    const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                             &EVP_CIPHER_CTX_free);
    buffer out(plain.size() + 16);
    int n = 0, tail = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, kKey, kIv) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &n, plain.data(), int(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &tail) != 1)
        std::abort();
    out.resize(std::size_t(n + tail));
    return out;
}

inline void put_u32(buffer& out, std::size_t at, std::uint32_t v)
{
    if (out.size() < at + 4)
        out.resize(at + 4);
    for (int i = 0; i < 4; ++i)
        out[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
}

// A CIA file with small archive header sizes and one NCCH content per RomFS, each RomFS one media
// unit into its content and a whole number of media units long.
inline buffer make_cia(const std::vector<buffer>& romfs_images)
{
    engine::cia_regions regions;
    regions.header_size = 0x20;
    regions.header_fill = 0xA1;
    regions.certs = engine::bytes(0x40, 0xA1);
    regions.ticket = engine::bytes(0x10, 0xA1);
    regions.tmd = engine::bytes(0x30, 0xA1);
    const engine::bytes header_area(512, 0x4E);
    std::vector<engine::bytes> contents;
    for (const buffer& romfs : romfs_images)
        contents.push_back(engine::ncch_content(header_area, romfs));
    const engine::bytes cia = engine::write_cia(regions, contents);
    return buffer(cia.begin(), cia.end());
}

// The RomFS images of the fixed CIA file of the rebuild target: the first content's, which patchgame
// reads, and the larger second content's, which patchdlc reads.
inline buffer romfs_image(std::size_t size, std::uint8_t seed)
{
    buffer b(size);
    for (std::size_t i = 0; i < size; ++i)
        b[i] = std::uint8_t(i * seed + (i >> 7));
    return b;
}

inline const buffer& game_romfs()
{
    static const buffer b = romfs_image(1024, 29);
    return b;
}

inline const buffer& dlc_romfs()
{
    static const buffer b = romfs_image(1536, 53);
    return b;
}

// The old file of the delta targets.
inline const buffer& delta_old_file()
{
    static const buffer old = [] {
        buffer b(256);
        for (std::size_t i = 0; i < b.size(); ++i)
            b[i] = std::uint8_t(i * 31 + 7);
        return b;
    }();
    return old;
}

// Damage done to a stream by the fuzzer's bytes: 8-byte records (little-endian words) of (bit to
// flip, or a cut at (value & 0x7fffffff) % (size + 1) when its top bit is set; then, when the
// second word's top bit is set, (second & 0x3ff) bytes appended). Returns the records applied.
inline std::size_t damage_stream(buffer& stream, const std::uint8_t* records, std::size_t size)
{
    const auto u32 = [](const std::uint8_t* p) {
        return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
    };
    std::size_t applied = 0;
    for (std::size_t at = 0; at + 8 <= size && !stream.empty(); at += 8, ++applied) {
        const std::uint32_t where = u32(records + at);
        const std::uint32_t extra = u32(records + at + 4);
        if (where & 0x80000000u)
            stream.resize((where & 0x7fffffffu) % (stream.size() + 1));
        else if (!stream.empty())
            stream[(where / 8) % stream.size()] ^= std::uint8_t(0x80 >> (where % 8));
        for (unsigned k = 0; k < (extra & 0x3ff) && (extra & 0x80000000u); ++k)
            stream.push_back(std::uint8_t(extra >> (8 + k % 16)));
    }
    return applied;
}

}  // namespace fuzz_support
