/*
 * Lays out complete patching scenarios on disk and works out the result each must give. For the
 * 3DS, make_ds_inputs writes the CIA files and keeps the patch sections in memory, write_ds_patch
 * turns those sections into the patch file, and make_ds_fixture runs both and adds expected
 * outputs and settings. The Steam side writes an installation, spoils some of its files on
 * request, and then writes a patch made for the unspoiled ones. Fixed seeds make the random
 * contents repeatable.
 */
#include "tests/support/flow_fixtures.hpp"

#include <stdexcept>
#include <vector>

#include "engine/files/text.hpp"
#include "engine/formats/steam_table.hpp"

#include "tests/support/bsdiff_tool.hpp"
#include "tests/support/cia_writer.hpp"

namespace testing_support {
namespace {

std::string hex_md5(const buffer& data)
{
    return engine::hex_text(md5_bytes(data));
}

buffer joined(const buffer& a, const buffer& b, const buffer& c)
{
    buffer out = a;
    out.insert(out.end(), b.begin(), b.end());
    out.insert(out.end(), c.begin(), c.end());
    return out;
}

}  // namespace

buffer edited(const buffer& old, std::uint32_t seed)
{
    buffer neu = old;
    // Touches bytes 7, 308, 609 and so on, 14 of them in a 4096-byte buffer. XOR with a non-zero
    // value changes each byte it reaches. This runs before the insertion, so the positions are
    // those of the old data.
    for (std::size_t i = 7; i < neu.size(); i += 301)
        neu[i] = std::uint8_t(neu[i] ^ 0x5a);
    const buffer inside = random_bytes(512, seed + 1000);
    // A buffer of 1000 bytes or fewer gets only the tail. 4096 bytes grow by 512 and 333 to 4941,
    // while 1000 bytes grow to 1333.
    if (neu.size() > 1000)
        neu.insert(neu.begin() + 1000, inside.begin(), inside.end());
    const buffer tail = random_bytes(333, seed);
    neu.insert(neu.end(), tail.begin(), tail.end());
    return neu;
}

ds_inputs make_ds_inputs(const std::filesystem::path& folder, const ds_options& options)
{
    ds_inputs in;
    // Each buffer has its own seed; with a shared one, the shorter buffer would repeat the start
    // of the longer.
    in.game_romfs = random_bytes(options.game_units * 512, 11);
    in.dlc_romfs = random_bytes(options.dlc_units * 512, 12);
    in.game_new = edited(in.game_romfs, 13);
    in.dlc_new = edited(in.dlc_romfs, 14);
    in.game = {random_bytes(options.game_head, 15), run_bsdiff(in.game_romfs, in.game_new),
               random_bytes(options.game_foot, 16)};
    in.dlc = {random_bytes(options.dlc_head, 17), run_bsdiff(in.dlc_romfs, in.dlc_new),
              random_bytes(options.dlc_foot, 18)};

    in.patch = folder / "Mon patch é.qzpatch";
    in.game_cia = folder / "Jeu de base à patcher.cia";
    in.dlc_cia = folder / "Contenu téléchargé.cia";
    write_bytes(in.game_cia, simple_cia(in.game_romfs));
    cia_layout dlc = simple_cia_layout(in.dlc_romfs);
    if (options.dlc_small_units > 0) {
        // Duplicates the only content at the front, then gives the copy its own RomFS, so the one
        // that the patch is for comes second. It remains the largest only while dlc_small_units is
        // below dlc_units.
        dlc.contents.insert(dlc.contents.begin(), dlc.contents.front());
        dlc.contents.front().romfs = random_bytes(options.dlc_small_units * 512, 19);
    }
    write_bytes(in.dlc_cia, make_cia(dlc));
    return in;
}

void write_ds_patch(const ds_inputs& in)
{
    write_bytes(in.patch, make_3ds_patch(in.game, in.dlc, kTestKey, kTestIv));
}

ds_fixture make_ds_fixture(const std::filesystem::path& folder)
{
    const ds_inputs in = make_ds_inputs(folder);
    write_ds_patch(in);
    ds_fixture f;
    f.patch = in.patch;
    f.game_cia = in.game_cia;
    f.dlc_cia = in.dlc_cia;
    f.game_romfs = in.game_romfs;
    f.dlc_romfs = in.dlc_romfs;
    // The expected output is built from the edited RomFS directly, without applying the delta, so
    // it checks the patching code independently.
    f.game_output = joined(in.game.head, in.game_new, in.game.foot);
    f.dlc_output = joined(in.dlc.head, in.dlc_new, in.dlc.foot);

    f.settings.patch_key = kTestKey;
    f.settings.patch_iv = kTestIv;
    // The digests cover the RomFS before patching, not the whole CIA file.
    f.settings.gameromfshash = hex_md5(f.game_romfs);
    f.settings.dlcromfshash = hex_md5(f.dlc_romfs);
    f.settings.chat_link = "https://chat.example.org/invite";
    f.settings.forum_link = "https://forum.example.org/";
    return f;
}

steam_fixture make_steam_fixture(const std::filesystem::path& folder, int mismatched)
{
    // Only three files are listed below, so a larger count could not be honoured.
    if (mismatched < 0 || mismatched > 3)
        throw std::runtime_error("make_steam_fixture: 0 to 3 mismatched files");
    steam_fixture f;
    const std::filesystem::path games = folder / "Jeux Steam é";
    f.install = games / "VELDR";
    f.output = games / "VELDRFRPATCH";
    f.patch = folder / "Patch Steam.qzpatch";

    const std::vector<std::string> names = {"scripts.dat", "données/textes.bin", "ui.pak"};
    std::vector<steam_data_file> files;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const buffer original = random_bytes(2000 + 500 * i, std::uint32_t(30 + i));
        files.push_back(make_steam_data_file(names[i], original, edited(original, std::uint32_t(40 + i))));
    }
    const std::map<std::string, buffer> others = {{"lisez-moi.txt", bytes_of("Lisez-moi\n")},
                                                  {"VELDR.exe", random_bytes(1234, 60)}};
    // Installs the original bytes for all three files; the loop below overwrites the mismatched
    // ones.
    write_steam_install(f.install, files, others);
    f.expected = others;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string rel = std::string(engine::kSteamDataFolder) + "/" + files[i].name;
        // The last `mismatched` files are not those the patch expects.
        const bool matches = int(i) < int(files.size()) - mismatched;
        // With mismatched = 2 only the first file matches. The replacement is 1800 bytes long and
        // the originals are 2000, 2500 and 3000, so it cannot equal any of them.
        const buffer installed = matches ? files[i].original : random_bytes(1800, std::uint32_t(50 + i));
        if (!matches)
            write_bytes(f.install / rel, installed);
        // A file that does not match is expected in the output with its installed bytes,
        // unpatched.
        f.expected[rel] = matches ? files[i].patched : installed;
        f.patched += matches ? 1 : 0;
    }
    f.listed = int(files.size());

    buffer data_area;
    // Fills data_area as well as returning the entries, so it must run before make_steam_patch. It
    // works from the originals in files, not from what is installed, which is what makes the
    // spoiled files mismatch.
    const std::vector<steam_entry> entries = data_file_entries(files, data_area);
    write_bytes(f.patch, make_steam_patch(entries, data_area));
    return f;
}

}  // namespace testing_support
