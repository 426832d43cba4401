#include "tools/corvane_patch/patch_making.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <system_error>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include "engine/atomic_file.hpp"
#include "engine/bsdiff.hpp"
#include "engine/cia.hpp"
#include "engine/ds_patch.hpp"
#include "engine/release_settings.hpp"
#include "tools/corvane_patch/bsdiff_encode.hpp"

namespace tools {
namespace {

namespace fs = std::filesystem;
using engine::byte_view;
using engine::bytes;

constexpr std::uint8_t kMagic[4] = {'Q', 'Z', 'P', 0};
constexpr std::uint8_t kDsTag[2] = {0x00, 0x01};
constexpr std::uint8_t kSteamTag[2] = {0x00, 0x53};
constexpr std::uint64_t kNameField = 72;
constexpr std::uint64_t kSteamEntry = 96;
constexpr std::uint64_t kSteamTable = 16;
constexpr const char* kDataFolder = "nativeDX11x64";

// NCCH header fields, from a content's first byte.
constexpr std::uint64_t kMagicAt = 0x100;
constexpr std::uint64_t kContentSizeAt = 0x104;
constexpr std::uint64_t kRomfsOffsetAt = 0x1B0;
constexpr std::uint64_t kRomfsSizeAt = 0x1B4;
constexpr std::uint64_t kAfterRomfsFields = 0x1B8;

void put_u32(bytes& out, std::uint64_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(std::uint8_t(value >> (8 * i)));
}

void append(bytes& out, byte_view data)
{
    out.insert(out.end(), data.begin(), data.end());
}

// The first byte of the first content: the four header regions, each padded to 64 bytes.
std::uint64_t content_start(byte_view cia, const std::string& file)
{
    const std::uint64_t header_size = engine::read_u32(cia, 0);
    if (header_size == 0)
        engine::fail("CIA file " + file + ": archive header size is 0");
    return engine::blocksround(header_size) + engine::blocksround(engine::read_u32(cia, 8)) +
           engine::blocksround(engine::read_u32(cia, 12)) + engine::blocksround(engine::read_u32(cia, 16));
}

romfs_range romfs_of_content(byte_view cia, std::uint64_t content, std::uint64_t number,
                             const std::string& file)
{
    const std::uint64_t offset = std::uint64_t(engine::read_u32(cia, content + kRomfsOffsetAt)) * engine::kMediaUnit;
    const std::uint64_t size = std::uint64_t(engine::read_u32(cia, content + kRomfsSizeAt)) * engine::kMediaUnit;
    if (offset < kAfterRomfsFields)
        engine::fail("CIA file " + file + ": content " + std::to_string(number) +
                     " puts its RomFS at offset " + std::to_string(offset) + ", inside its own NCCH header");
    romfs_range range;
    range.offset = content + offset;
    range.size = engine::cut(cia, range.offset, size).size();
    return range;
}

bool has_ncch_magic(byte_view cia, std::uint64_t content)
{
    const byte_view magic = engine::cut(cia, content + kMagicAt, 4);
    return magic.size() == 4 && std::memcmp(magic.data(), "NCCH", 4) == 0;
}

bytes encrypt_payload(byte_view plain, const engine::aes_block& key, const engine::aes_block& iv)
{
    const std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(),
                                                                         EVP_CIPHER_CTX_free);
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1)
        engine::fail("cannot set up AES-128-CBC encryption");
    bytes out;
    out.resize(plain.size() + 16);
    std::uint64_t have = 0;
    // EVP takes int lengths: slices of 1 GiB, a whole number of blocks.
    constexpr std::uint64_t kSlice = std::uint64_t(1) << 30;
    for (std::uint64_t done = 0; done < plain.size();) {
        const std::uint64_t slice = std::min(plain.size() - done, kSlice);
        int written = 0;
        if (EVP_EncryptUpdate(ctx.get(), out.data() + have, &written, plain.data() + done, int(slice)) != 1)
            engine::fail("AES-128-CBC encryption failed");
        have += std::uint64_t(written);
        done += slice;
    }
    int written = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + have, &written) != 1)
        engine::fail("AES-128-CBC encryption failed");
    out.resize(have + std::uint64_t(written));
    return out;
}

bool is_web_address(const std::string& text)
{
    const bool web = text.rfind("https://", 0) == 0 || text.rfind("http://", 0) == 0;
    return web && text.find_first_of(" \t\r\n") == std::string::npos && text.size() > 8;
}

std::string path_text(const fs::path& p)
{
    return p.string();
}

// One section of a 3DS patch: the translated CIA's bytes around its RomFS, and the delta that
// turns the original RomFS into the translated one.
struct section_made {
    engine::descriptor where;
    std::uint64_t delta_size = 0;
    std::string original_hash;
};

section_made add_section(bytes& payload, const fs::path& original, const fs::path& translated, bool dlc,
                         unsigned threads, const std::string& label, const progress_fn& progress)
{
    const auto stage = [&](const std::string& text, std::uint64_t done) {
        if (progress)
            progress(label + ": " + text, done, 4);
    };
    stage("reading the original RomFS", 0);
    const bytes old = dlc ? engine::getdlcromfs(original) : engine::getromfs(original);
    stage("reading the translated CIA file", 1);
    const bytes cia = engine::read_file(translated);
    const romfs_range range = dlc ? locate_dlc_romfs(cia, path_text(translated)) : locate_romfs(cia, path_text(translated));
    const byte_view whole(cia);
    const byte_view head = whole.first(std::min<std::uint64_t>(range.offset, whole.size()));
    const byte_view neu = engine::cut(whole, range.offset, range.size);
    const byte_view foot = engine::cut(whole, range.offset + range.size, whole.size());

    stage("computing the RomFS delta", 2);
    const bytes delta = make_delta(old, neu, threads);
    stage("checking the RomFS delta", 3);
    const bytes check = engine::apply_delta(old, delta);
    if (check.size() != neu.size() || !std::equal(check.begin(), check.end(), neu.begin()))
        engine::fail("the RomFS delta for " + path_text(translated) + " does not rebuild its RomFS");

    const auto place = [&](byte_view piece, std::uint32_t& off, std::uint32_t& size) {
        if (payload.size() + piece.size() > std::numeric_limits<std::uint32_t>::max())
            engine::fail("the 3DS patch payload would pass 4 GiB, which its 32-bit offsets cannot address");
        off = std::uint32_t(piece.empty() ? 0 : payload.size());
        size = std::uint32_t(piece.size());
        append(payload, piece);
    };
    section_made made;
    place(head, made.where.headoff, made.where.headsize);
    place(delta, made.where.romfsoff, made.where.romfssize);
    place(foot, made.where.footoff, made.where.footsize);
    made.delta_size = delta.size();
    made.original_hash = engine::md5_hex(old);
    return made;
}

void put_descriptor(bytes& out, const engine::descriptor& d)
{
    for (const std::uint32_t v : {d.headoff, d.headsize, d.romfsoff, d.romfssize, d.footoff, d.footsize})
        put_u32(out, v);
}

// Whether `a` and `b` name one file: the same existing file, or the same path once resolved (for
// a file that is about to be made).
bool same_file(const fs::path& a, const fs::path& b)
{
    std::error_code ec;
    if (fs::equivalent(a, b, ec) && !ec)
        return true;
    const fs::path ra = fs::weakly_canonical(fs::absolute(a, ec), ec);
    if (ec)
        return false;
    const fs::path rb = fs::weakly_canonical(fs::absolute(b, ec), ec);
    return !ec && ra == rb;
}

// Whether `path`, resolved, lies inside the folder `root`.
bool lies_under(const fs::path& path, const fs::path& root)
{
    std::error_code ec;
    const fs::path rp = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec)
        return false;
    const fs::path rr = fs::weakly_canonical(fs::absolute(root, ec), ec);
    if (ec)
        return false;
    const fs::path rel = rp.lexically_relative(rr);
    return !rel.empty() && *rel.begin() != "..";
}

// Every regular file under `root`, by its name relative to it ('/' between folders).
std::map<std::string, fs::path> files_under(const fs::path& root)
{
    std::error_code ec;
    if (!fs::is_directory(root, ec))
        engine::fail("installation folder " + path_text(root.parent_path()) + " has no folder " + kDataFolder);
    std::map<std::string, fs::path> files;
    fs::recursive_directory_iterator it(root, ec);
    if (ec)
        engine::fail("cannot read folder " + path_text(root) + ": " + ec.message());
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec)
            engine::fail("cannot read folder " + path_text(root) + ": " + ec.message());
        const fs::path& p = it->path();
        if (it->is_symlink(ec) && fs::is_directory(p, ec))
            engine::fail(path_text(p) + " is a link to a folder: give the folder itself, a Steam patch "
                                        "names only the files found below " + kDataFolder);
        if (fs::is_directory(p, ec))
            continue;
        if (!fs::is_regular_file(p, ec))
            engine::fail(path_text(p) + " is neither a file nor a folder");
        files.emplace(p.lexically_relative(root).generic_string(), p);
    }
    if (ec)
        engine::fail("cannot read folder " + path_text(root) + ": " + ec.message());
    return files;
}

}  // namespace

bool is_utf8(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        std::uint32_t code = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            code = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            code = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            code = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= text.size())
            return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const unsigned char cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80)
                return false;
            code = code << 6 | (cc & 0x3F);
        }
        const bool overlong = (extra == 2 && code < 0x800) || (extra == 3 && code < 0x10000);
        if (overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

romfs_range locate_romfs(byte_view cia, const std::string& file)
{
    return romfs_of_content(cia, content_start(cia, file), 1, file);
}

romfs_range locate_dlc_romfs(byte_view cia, const std::string& file)
{
    std::uint64_t at = content_start(cia, file);
    std::uint64_t number = 0;
    std::uint64_t largest = 0;
    std::uint64_t chosen_at = 0;
    std::uint64_t chosen_number = 0;
    while (at < cia.size() && has_ncch_magic(cia, at)) {
        ++number;
        const std::uint64_t size = std::uint64_t(engine::read_u32(cia, at + kContentSizeAt)) * engine::kMediaUnit;
        if (size == 0)
            engine::fail("CIA file " + file + ": content " + std::to_string(number) + " has a size of 0");
        if (chosen_number == 0 || size > largest) {
            largest = size;
            chosen_at = at;
            chosen_number = number;
        }
        at += size;
    }
    if (chosen_number == 0)
        engine::fail("CIA file " + file + " has no content with an NCCH header");
    return romfs_of_content(cia, chosen_at, chosen_number, file);
}

ds_made make3ds(const ds_make_request& request, const progress_fn& progress)
{
    const bool with_dlc = !request.original_dlc.empty() || !request.translated_dlc.empty();
    if (with_dlc && (request.original_dlc.empty() || request.translated_dlc.empty()))
        engine::fail("a DLC section needs both the original and the translated DLC CIA file");
    for (const fs::path& input : {request.original_game, request.translated_game, request.original_dlc,
                                  request.translated_dlc, request.settings})
        if (!input.empty() && same_file(input, request.output))
            engine::fail("the patch file " + path_text(request.output) + " would replace the input " +
                         path_text(input));

    // The settings come first: a missing key or a bad link is found before the long work.
    engine::release_settings settings;
    ds_made made;
    std::error_code ec;
    if (fs::exists(request.settings, ec)) {
        settings = engine::read_release_settings(request.settings);
    } else {
        if (!is_web_address(request.chat_link) || !is_web_address(request.forum_link))
            engine::fail("release settings " + path_text(request.settings) +
                         " do not exist yet: give --chat-link and --forum-link (http or https "
                         "addresses) to create them");
        if (RAND_bytes(settings.patch_key.data(), int(settings.patch_key.size())) != 1 ||
            RAND_bytes(settings.patch_iv.data(), int(settings.patch_iv.size())) != 1)
            engine::fail("cannot draw a random key and IV");
        settings.chat_link = request.chat_link;
        settings.forum_link = request.forum_link;
        settings.dlcromfshash = std::string(32, '0');
        made.settings_created = true;
    }

    bytes payload;
    const section_made game = add_section(payload, request.original_game, request.translated_game, false,
                                          request.threads, "base game", progress);
    section_made dlc;
    if (with_dlc)
        dlc = add_section(payload, request.original_dlc, request.translated_dlc, true, request.threads,
                          "DLC", progress);

    if (progress)
        progress("encrypting and writing the patch", 0, 0);
    bytes header(kMagic, kMagic + 4);
    header.insert(header.end(), kDsTag, kDsTag + 2);
    header.resize(16, 0);
    put_descriptor(header, game.where);
    put_descriptor(header, dlc.where);
    const bytes encrypted = encrypt_payload(payload, settings.patch_key, settings.patch_iv);

    // The patch and its settings go together or not at all: a patch whose key or digests were
    // never saved could not be applied. The patch is written whole under a name of its own first,
    // then the settings, then the patch takes its name.
    const fs::path pending = request.output.parent_path() /
                             ("." + request.output.filename().string() + "." +
                              std::to_string(::getpid()) + ".pending");
    engine::write_file_atomic(pending, {byte_view(header), byte_view(encrypted)});
    settings.gameromfshash = game.original_hash;
    if (with_dlc)
        settings.dlcromfshash = dlc.original_hash;
    try {
        engine::write_release_settings(request.settings, settings);
    } catch (...) {
        fs::remove(pending, ec);
        throw;
    }
    fs::rename(pending, request.output, ec);
    if (ec) {
        const std::string why = ec.message();
        fs::remove(pending, ec);
        engine::fail("cannot write the patch file " + path_text(request.output) + ": " + why +
                     " (the release settings " + path_text(request.settings) + " were updated)");
    }

    made.game_delta_size = game.delta_size;
    made.dlc_delta_size = dlc.delta_size;
    made.gameromfshash = settings.gameromfshash;
    made.dlcromfshash = settings.dlcromfshash;
    return made;
}

std::vector<std::string> makesteam(const steam_make_request& request, const progress_fn& progress)
{
    const std::map<std::string, fs::path> original = files_under(request.original / kDataFolder);
    const std::map<std::string, fs::path> translated = files_under(request.translated / kDataFolder);
    for (const auto& [name, file] : translated)
        if (!original.count(name))
            engine::fail(path_text(file) + " is not in the original installation: a Steam patch can only "
                                           "change files that are there");
    for (const auto& [name, file] : original)
        if (!translated.count(name))
            engine::fail(path_text(file) + " is missing from the translated installation: a Steam patch "
                                           "cannot remove files");
    // The patch goes outside both data folders: inside, it would replace an input or join the files
    // that the next patch is made of.
    for (const fs::path& installation : {request.original, request.translated})
        if (lies_under(request.output, installation / kDataFolder))
            engine::fail("the patch file " + path_text(request.output) + " would lie inside " +
                         path_text(installation / kDataFolder));

    bytes table;
    bytes area;
    std::vector<std::string> names;
    std::uint64_t done = 0;
    for (const auto& [name, file] : original) {
        if (progress)
            progress("comparing " + name, done++, original.size());
        const bytes old = engine::read_file(file);
        const bytes neu = engine::read_file(translated.at(name));
        if (old == neu)
            continue;
        if (name.size() > kNameField)
            engine::fail("file name " + name + " takes " + std::to_string(name.size()) +
                         " bytes, more than the 72 of a Steam patch entry");
        if (!is_utf8(name))
            engine::fail("file name " + name + " is not valid UTF-8");
        if (names.size() == std::numeric_limits<std::uint16_t>::max())
            engine::fail("more than 65535 files differ: a Steam patch cannot list them all");

        const bytes delta = make_delta(old, neu, request.threads);
        const bytes check = engine::apply_delta(old, delta);
        if (check != neu)
            engine::fail("the delta for " + name + " does not rebuild it");
        if (area.size() + delta.size() > std::numeric_limits<std::uint32_t>::max())
            engine::fail("the Steam patch data would pass 4 GiB, which its 32-bit offsets cannot address");

        const std::size_t at = table.size();
        table.resize(at + kSteamEntry, 0);
        std::memcpy(table.data() + at, name.data(), name.size());
        bytes fields;
        put_u32(fields, area.size());
        put_u32(fields, delta.size());
        const engine::md5_digest digest = engine::md5(old);
        append(fields, digest);
        std::memcpy(table.data() + at + kNameField, fields.data(), fields.size());
        append(area, delta);
        names.push_back(name);
    }

    bytes header(kMagic, kMagic + 4);
    header.insert(header.end(), kSteamTag, kSteamTag + 2);
    header.resize(14, 0);
    header.push_back(std::uint8_t(names.size() & 0xff));
    header.push_back(std::uint8_t(names.size() >> 8));
    engine::write_file_atomic(request.output, {byte_view(header), byte_view(table), byte_view(area)});
    return names;
}

steam_table read_steam_table(byte_view patch)
{
    steam_table table;
    const std::uint64_t count = engine::read_u16(patch, 14);
    const std::uint64_t area_at = kSteamTable + count * kSteamEntry;
    const byte_view area = engine::cut(patch, area_at, patch.size());
    table.data_area = area.size();
    table.count = count;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t at = kSteamTable + i * kSteamEntry;
        if (at >= patch.size())
            break;
        steam_entry_view entry;
        for (const std::uint8_t b : engine::cut(patch, at, kNameField))
            if (b != 0)
                entry.name.push_back(char(b));
        entry.name_is_utf8 = is_utf8(entry.name);
        entry.offset = engine::read_u32(patch, at + kNameField);
        entry.size = engine::read_u32(patch, at + kNameField + 4);
        const byte_view digest = engine::cut(patch, at + kNameField + 8, 16);
        std::copy(digest.begin(), digest.end(), entry.digest.begin());
        entry.digest_whole = digest.size() == 16;
        entry.available = engine::cut(area, entry.offset, entry.size).size();
        table.entries.push_back(entry);
    }
    return table;
}

}  // namespace tools
