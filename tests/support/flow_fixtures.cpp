#include "tests/support/flow_fixtures.hpp"

#include <stdexcept>
#include <vector>

#include "tests/support/bsdiff_tool.hpp"
#include "tests/support/cia_writer.hpp"
#include "tests/support/patch_writer.hpp"

namespace testing_support {
namespace {

std::string hex_md5(const buffer& data)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t b : md5_bytes(data)) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// `old` with a few bytes changed and some appended: a delta with diff, extra and copy parts.
buffer edited(const buffer& old, std::uint32_t seed)
{
    buffer neu = old;
    for (std::size_t i = 7; i < neu.size(); i += 301)
        neu[i] = std::uint8_t(neu[i] ^ 0x5a);
    const buffer tail = random_bytes(333, seed);
    neu.insert(neu.end(), tail.begin(), tail.end());
    return neu;
}

buffer joined(const buffer& a, const buffer& b, const buffer& c)
{
    buffer out = a;
    out.insert(out.end(), b.begin(), b.end());
    out.insert(out.end(), c.begin(), c.end());
    return out;
}

}  // namespace

ds_fixture make_ds_fixture(const std::filesystem::path& folder)
{
    ds_fixture f;
    f.game_romfs = random_bytes(8 * 512, 11);
    f.dlc_romfs = random_bytes(5 * 512, 12);
    const buffer game_new = edited(f.game_romfs, 13);
    const buffer dlc_new = edited(f.dlc_romfs, 14);

    ds_section game{random_bytes(700, 15), run_bsdiff(f.game_romfs, game_new), random_bytes(90, 16)};
    ds_section dlc{random_bytes(300, 17), run_bsdiff(f.dlc_romfs, dlc_new), random_bytes(40, 18)};
    f.game_output = joined(game.head, game_new, game.foot);
    f.dlc_output = joined(dlc.head, dlc_new, dlc.foot);

    f.patch = folder / "Mon patch é.qzpatch";
    f.game_cia = folder / "Jeu de base à patcher.cia";
    f.dlc_cia = folder / "Contenu téléchargé.cia";
    write_bytes(f.patch, make_3ds_patch(game, dlc, kTestKey, kTestIv));
    write_bytes(f.game_cia, simple_cia(f.game_romfs));
    write_bytes(f.dlc_cia, simple_cia(f.dlc_romfs));

    f.settings.patch_key = kTestKey;
    f.settings.patch_iv = kTestIv;
    f.settings.gameromfshash = hex_md5(f.game_romfs);
    f.settings.dlcromfshash = hex_md5(f.dlc_romfs);
    f.settings.chat_link = "https://chat.example.org/invite";
    f.settings.forum_link = "https://forum.example.org/";
    return f;
}

steam_fixture make_steam_fixture(const std::filesystem::path& folder, int mismatched)
{
    if (mismatched < 0 || mismatched > 3)
        throw std::runtime_error("make_steam_fixture: 0 to 3 mismatched files");
    steam_fixture f;
    const std::filesystem::path games = folder / "Jeux Steam é";
    f.install = games / "VELDR";
    f.output = games / "VELDRFRPATCH";
    f.patch = folder / "Patch Steam.qzpatch";
    std::filesystem::create_directories(f.install / "nativeDX11x64" / "données");

    const std::vector<std::string> names = {"scripts.dat", "données/textes.bin", "ui.pak"};
    std::vector<steam_file> files;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const buffer original = random_bytes(2000 + 500 * i, std::uint32_t(30 + i));
        const buffer patched = edited(original, std::uint32_t(40 + i));
        files.push_back({names[i], original, run_bsdiff(original, patched)});
        const std::string rel = "nativeDX11x64/" + names[i];
        const bool matches = int(i) < int(names.size()) - mismatched;
        const buffer installed = matches ? original : random_bytes(1800, std::uint32_t(50 + i));
        write_bytes(f.install / rel, installed);
        f.expected[rel] = matches ? patched : installed;
        f.patched += matches ? 1 : 0;
    }
    f.listed = int(names.size());

    const buffer readme = bytes_of("Lisez-moi\n");
    const buffer exe = random_bytes(1234, 60);
    write_bytes(f.install / "lisez-moi.txt", readme);
    write_bytes(f.install / "VELDR.exe", exe);
    f.expected["lisez-moi.txt"] = readme;
    f.expected["VELDR.exe"] = exe;

    write_bytes(f.patch, make_steam_patch(files));
    return f;
}

}  // namespace testing_support
