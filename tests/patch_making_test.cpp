// Patch making in the library: a patch that does not rebuild the translated files, however that
// comes about, never takes its name.

#include "tools/corvane_patch/patch_making.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "engine/files/fault_point.hpp"
#include "tests/support/cia_writer.hpp"
#include "tests/support/files.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::buffer;
using testing_support::random_bytes;
using testing_support::read_bytes;
using testing_support::write_bytes;

// The folder whose pending patch the hook spoils: one byte in the middle of it flipped, as a bad
// disk or an encoder fault would.
fs::path spoiled_folder;

void spoil_pending_patch(const char* step)
{
    if (std::strcmp(step, "made patch written") != 0)
        return;
    for (const auto& entry : fs::directory_iterator(spoiled_folder))
        if (entry.path().extension() == ".pending") {
            buffer data = read_bytes(entry.path());
            data[data.size() / 2 + 7] ^= 0x10;
            write_bytes(entry.path(), data);
        }
}

struct hook_guard {
    explicit hook_guard(const fs::path& folder)
    {
        spoiled_folder = folder;
        engine::set_fault_hook(spoil_pending_patch);
    }
    ~hook_guard() { engine::set_fault_hook(nullptr); }
};

testing_support::cia_content content(const buffer& romfs)
{
    testing_support::cia_content c;
    c.romfs = romfs;
    return c;
}

TEST(PatchMaking, APatchThatDoesNotRebuildTheTranslationIsNeverNamed)
{
    testing_support::scratch_dir dir;
    const buffer romfs = random_bytes(200 * 512, 1);
    buffer translated_romfs = romfs;
    for (std::size_t i = 100; i < translated_romfs.size(); i += 4093)
        translated_romfs[i] ^= 0x55;
    testing_support::cia_layout layout;
    layout.contents = {content(romfs)};
    write_bytes(dir.path / "jeu.cia", testing_support::make_cia(layout));
    layout.contents = {content(translated_romfs)};
    write_bytes(dir.path / "jeu_fr.cia", testing_support::make_cia(layout));

    for (const fs::path& root : {dir.path / "Veldr", dir.path / "Veldr_fr"})
        fs::create_directories(root / "nativeDX11x64");
    write_bytes(dir.path / "Veldr" / "nativeDX11x64" / "texte.bin", romfs);
    write_bytes(dir.path / "Veldr_fr" / "nativeDX11x64" / "texte.bin", translated_romfs);

    const hook_guard hook(dir.path);
    tools::ds_make_request ds;
    ds.original_game = dir.path / "jeu.cia";
    ds.translated_game = dir.path / "jeu_fr.cia";
    ds.settings = dir.path / "release.ini";
    ds.output = dir.path / "jeu.qzpatch";
    ds.chat_link = "https://chat.example.org/x";
    ds.forum_link = "https://forum.example.org/y";
    ds.threads = 2;
    tools::steam_make_request steam;
    steam.original = dir.path / "Veldr";
    steam.translated = dir.path / "Veldr_fr";
    steam.output = dir.path / "steam.qzpatch";
    steam.threads = 2;

    for (const bool forced : {false, true}) {
        SCOPED_TRACE(forced ? "forced" : "not forced");
        ds.force = steam.force = forced;
        EXPECT_THROW(tools::make3ds(ds), std::runtime_error);
        EXPECT_THROW(tools::makesteam(steam), std::runtime_error);
        for (const auto& entry : fs::directory_iterator(dir.path))
            EXPECT_TRUE(entry.path().filename() == "jeu.cia" || entry.path().filename() == "jeu_fr.cia" ||
                        fs::is_directory(entry.path()))
                << entry.path();
    }
    // The message says what failed and that nothing was written.
    const std::string said = testing_support::message_of([&] { tools::make3ds(ds); });
    EXPECT_NE(said.find("no patch was written"), std::string::npos) << said;
}

}  // namespace
