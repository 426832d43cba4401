// Makes the demo kit from a fixed seed: a small synthetic base-game CIA file and a DLC CIA file,
// their translated versions and the 3DS patch between them; a small Steam installation, its
// translated copy and the Steam patch; and the demo's own release settings, which the 3DS patch
// is made with.
//
//   <out>/release.ini
//   <out>/3ds/original_game.cia  translated_game.cia  original_dlc.cia  translated_dlc.cia
//   <out>/3ds/demo_3ds.qzpatch
//   <out>/steam/installation/    translated/          demo_steam.qzpatch
//
// Every byte follows from the seed, so the settings made here are the same on every build: they
// are those of demo_release.ini, which ships when no other release settings are chosen.

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/files/atomic_file.hpp"
#include "engine/files/bytes.hpp"
#include "engine/formats/cia.hpp"
#include "engine/formats/release_settings.hpp"
#include "tools/corvane_patch/patch_making.hpp"
#include "tools/corvane_patch/splitmix.hpp"

namespace {

namespace fs = std::filesystem;
using engine::bytes;

constexpr std::uint64_t kSeed = 0x436f7276616e6531;  // "Corvane1"
constexpr std::uint64_t kUnit = engine::kMediaUnit;

using tools::random_source;

std::uint64_t below(random_source& r, std::uint64_t n)
{
    return next(r) % n;
}

bytes noise(random_source& r, std::size_t size)
{
    bytes out;
    out.resize(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = std::uint8_t(next(r) >> 56);
    return out;
}

void append(bytes& out, const bytes& data)
{
    out.insert(out.end(), data.begin(), data.end());
}

void append_text(bytes& out, const std::string& text)
{
    out.insert(out.end(), text.begin(), text.end());
}

void pad_to(bytes& out, std::uint64_t multiple)
{
    out.resize((out.size() + multiple - 1) / multiple * multiple, 0);
}

// Dialogue lines in one of the two languages of the demo game.
std::string dialogue(random_source& r, bool french, std::size_t lines)
{
    static const char* const english[] = {"the", "knight", "of", "Veldr", "walks", "into", "a", "storm",
                                          "and", "finds", "an", "old", "map", "near", "river", "gate"};
    static const char* const francais[] = {"le", "chevalier", "de", "Veldr", "entre", "dans", "une",
                                           "tempête", "et", "trouve", "une", "vieille", "carte", "près",
                                           "du", "fleuve"};
    const char* const* words = french ? francais : english;
    std::string text;
    for (std::size_t line = 0; line < lines; ++line) {
        text += "MSG_" + std::to_string(line) + "=";
        const std::size_t count = 4 + std::size_t(below(r, 9));
        for (std::size_t w = 0; w < count; ++w) {
            text += words[below(r, 16)];
            text += w + 1 < count ? " " : ".\n";
        }
    }
    return text;
}

// A synthetic RomFS: a small header, then files of text, tiles and noise, padded to media units.
struct romfs_pair {
    bytes original;
    bytes translated;
};

romfs_pair make_romfs(random_source& r, std::size_t files, std::size_t blob)
{
    romfs_pair pair;
    for (bytes* out : {&pair.original, &pair.translated}) {
        append_text(*out, "IVFC");
        out->resize(0x1000, 0);
    }
    for (std::size_t f = 0; f < files; ++f) {
        switch (f % 4) {
        case 0: {  // a script file: translated, and longer in French
            const std::uint64_t lines = 200 + below(r, 300);
            const std::uint64_t seed = next(r);
            random_source en{seed};
            random_source fr{seed};
            append_text(pair.original, dialogue(en, false, lines));
            append_text(pair.translated, dialogue(fr, true, lines));
            break;
        }
        case 1: {  // a texture of repeating tiles, with a few tiles redrawn in the translation
            const bytes tile = noise(r, 256);
            bytes image;
            for (std::size_t t = 0; t < blob / 256; ++t)
                append(image, tile);
            append(pair.original, image);
            for (std::size_t t = 0; t < 4; ++t) {
                const std::size_t at = std::size_t(below(r, image.size() - 64));
                for (std::size_t k = 0; k < 64; ++k)
                    image[at + k] = std::uint8_t(image[at + k] ^ 0xff);
            }
            append(pair.translated, image);
            break;
        }
        default: {  // sound and models: the same in both
            const bytes data = noise(r, blob);
            append(pair.original, data);
            append(pair.translated, data);
            break;
        }
        }
        for (bytes* out : {&pair.original, &pair.translated})
            pad_to(*out, 16);
    }
    pad_to(pair.original, kUnit);
    pad_to(pair.translated, kUnit);
    return pair;
}

// One NCCH content: its header, an ExeFS-like block, then the RomFS.
bytes make_content(const bytes& signature, const bytes& exefs, const bytes& romfs, const std::string& product)
{
    bytes front = signature;
    front.resize(0x200, 0);
    std::copy(product.begin(), product.end(), front.begin() + 0x150);
    append(front, exefs);
    return engine::ncch_content(front, romfs);
}

// A CIA file: archive header, certificate chain, ticket and TMD, then the contents.
bytes make_cia(const bytes& certs, const bytes& ticket, const bytes& tmd, const std::vector<bytes>& contents)
{
    engine::cia_regions regions;
    regions.certs = certs;
    regions.ticket = ticket;
    regions.tmd = tmd;
    return engine::write_cia(regions, contents);
}

void write(const fs::path& file, const bytes& data)
{
    fs::create_directories(file.parent_path());
    engine::write_file_atomic(file, {engine::byte_view(data)});
}

void write_text(const fs::path& file, const std::string& text)
{
    write(file, bytes(text.begin(), text.end()));
}

void make_3ds(random_source& r, const fs::path& dir, const fs::path& settings)
{
    const bytes certs = noise(r, 0xA00);
    const bytes ticket = noise(r, 0x350);
    const bytes tmd = noise(r, 0xB34);
    bytes translated_tmd = tmd;
    for (std::size_t i = 0x1000 % tmd.size(); i < 0x1000 % tmd.size() + 32; ++i)
        translated_tmd[i] = std::uint8_t(~translated_tmd[i]);  // the contents' digests change

    // Base game: the game itself (about 3 MiB of RomFS), then a small manual content.
    const bytes exefs = noise(r, 96 << 10);
    const bytes game_signature = noise(r, 0x100);
    const romfs_pair game = make_romfs(r, 32, 128 << 10);
    const bytes manual = make_content(noise(r, 0x100), {}, make_romfs(r, 3, 16 << 10).original, "CTR-N-CRVM");
    write(dir / "original_game.cia",
          make_cia(certs, ticket, tmd, {make_content(game_signature, exefs, game.original, "CTR-P-CRVN"), manual}));
    write(dir / "translated_game.cia",
          make_cia(certs, ticket, translated_tmd,
                   {make_content(game_signature, exefs, game.translated, "CTR-P-CRVN"), manual}));

    // DLC: three contents; the middle one, the largest, is the one that is translated.
    const bytes small = make_content(noise(r, 0x100), {}, make_romfs(r, 2, 8 << 10).original, "CTR-M-CRVA");
    const bytes story_signature = noise(r, 0x100);
    const romfs_pair story = make_romfs(r, 8, 48 << 10);
    const bytes last = make_content(noise(r, 0x100), {}, make_romfs(r, 3, 8 << 10).original, "CTR-M-CRVC");
    write(dir / "original_dlc.cia",
          make_cia(certs, ticket, tmd, {small, make_content(story_signature, {}, story.original, "CTR-M-CRVB"), last}));
    write(dir / "translated_dlc.cia",
          make_cia(certs, ticket, translated_tmd,
                   {small, make_content(story_signature, {}, story.translated, "CTR-M-CRVB"), last}));

    tools::ds_make_request request;
    request.original_game = dir / "original_game.cia";
    request.translated_game = dir / "translated_game.cia";
    request.original_dlc = dir / "original_dlc.cia";
    request.translated_dlc = dir / "translated_dlc.cia";
    request.settings = settings;
    request.output = dir / "demo_3ds.qzpatch";
    request.force = true;  // the kit is made again over its last outputs
    tools::make3ds(request);
}

void make_steam(random_source& r, const fs::path& dir)
{
    const fs::path original = dir / "installation";
    const fs::path translated = dir / "translated";
    fs::remove_all(original);
    fs::remove_all(translated);
    for (const fs::path& root : {original, translated}) {
        random_source same{0x5eed};
        write(root / "Veldr.exe", noise(same, 160 << 10));
        write_text(root / "steam_appid.txt", "4242420\n");
    }
    const std::uint64_t seed = next(r);
    random_source en{seed};
    random_source fr{seed};
    write_text(original / "nativeDX11x64" / "text" / "dialogue.bin", dialogue(en, false, 1500));
    write_text(translated / "nativeDX11x64" / "text" / "dialogue.bin", dialogue(fr, true, 1500));  // grows

    const bytes font = noise(r, 64 << 10);
    bytes accented = font;
    for (std::size_t i = 0; i < 4096; ++i)
        accented[0x3000 + i] = std::uint8_t(accented[0x3000 + i] + 1);  // glyphs for é, è, à, ç
    write(original / "nativeDX11x64" / "ui" / "font.bin", font);
    write(translated / "nativeDX11x64" / "ui" / "font.bin", accented);

    for (const char* name : {"sound/voices.bin", "models.bin"}) {
        const bytes data = noise(r, 96 << 10);
        write(original / "nativeDX11x64" / name, data);
        write(translated / "nativeDX11x64" / name, data);
    }

    tools::steam_make_request request;
    request.original = original;
    request.translated = translated;
    request.output = dir / "demo_steam.qzpatch";
    request.force = true;
    tools::makesteam(request);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: corvane_demo_kit OUTPUT_FOLDER\n");
        return 2;
    }
    try {
        const fs::path out = argv[1];
        random_source r{kSeed};

        engine::release_settings settings;
        const bytes key = noise(r, 16);
        const bytes iv = noise(r, 16);
        std::copy(key.begin(), key.end(), settings.patch_key.begin());
        std::copy(iv.begin(), iv.end(), settings.patch_iv.begin());
        settings.gameromfshash = std::string(32, '0');
        settings.dlcromfshash = std::string(32, '0');
        settings.chat_link = "https://chat.example.org/invite/corvane";
        settings.forum_link = "https://forum.example.org/corvane";
        fs::create_directories(out);
        engine::write_release_settings(out / "release.ini", settings);

        make_3ds(r, out / "3ds", out / "release.ini");
        make_steam(r, out / "steam");
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvane_demo_kit: %s\n", e.what());
        return 1;
    }
}
