// Patch making in the library: a patch that does not rebuild the translated files, however that
// comes about, never takes its name; nor one made of inputs that changed on the way, whether the
// change is seen by the stamps or by a read of a file that shrank while it was mapped.

#include "tools/corvane_patch/patch_making.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "engine/files/fault_point.hpp"
#include "tools/corvane_patch/mapped_input.hpp"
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

// Both kinds of request, on inputs written into `dir`: a CIA pair, and a pair of installations of
// one file ("texte.bin") that the translation changes.
struct requests {
    tools::ds_make_request ds;
    tools::steam_make_request steam;
};

requests write_inputs(const fs::path& dir)
{
    const buffer romfs = random_bytes(200 * 512, 1);
    buffer translated_romfs = romfs;
    for (std::size_t i = 100; i < translated_romfs.size(); i += 4093)
        translated_romfs[i] ^= 0x55;
    testing_support::cia_layout layout;
    layout.contents = {content(romfs)};
    write_bytes(dir / "jeu.cia", testing_support::make_cia(layout));
    layout.contents = {content(translated_romfs)};
    write_bytes(dir / "jeu_fr.cia", testing_support::make_cia(layout));

    for (const fs::path& root : {dir / "Veldr", dir / "Veldr_fr"})
        fs::create_directories(root / "nativeDX11x64");
    write_bytes(dir / "Veldr" / "nativeDX11x64" / "texte.bin", romfs);
    write_bytes(dir / "Veldr_fr" / "nativeDX11x64" / "texte.bin", translated_romfs);

    requests r;
    r.ds.original_game = dir / "jeu.cia";
    r.ds.translated_game = dir / "jeu_fr.cia";
    r.ds.settings = dir / "release.ini";
    r.ds.output = dir / "jeu.qzpatch";
    r.ds.chat_link = "https://chat.example.org/x";
    r.ds.forum_link = "https://forum.example.org/y";
    r.ds.threads = 2;
    r.steam.original = dir / "Veldr";
    r.steam.translated = dir / "Veldr_fr";
    r.steam.output = dir / "steam.qzpatch";
    r.steam.threads = 2;
    return r;
}

// Only the inputs are left in `dir`: no patch, no pending patch, no settings, no temporary.
void expect_only_inputs(const fs::path& dir)
{
    EXPECT_EQ(testing_support::names_in(dir), (std::set<std::string>{"Veldr", "Veldr_fr", "jeu.cia", "jeu_fr.cia"}));
    for (const char* data : {"Veldr/nativeDX11x64", "Veldr_fr/nativeDX11x64"})
        EXPECT_EQ(testing_support::names_in(dir / data), (std::set<std::string>{"texte.bin"})) << data;
}

void make(const requests& r, bool steam)
{
    if (steam)
        tools::makesteam(r.steam);
    else
        tools::make3ds(r.ds);
}

TEST(PatchMaking, APatchThatDoesNotRebuildTheTranslationIsNeverNamed)
{
    testing_support::scratch_dir dir;
    auto [ds, steam] = write_inputs(dir.path);
    const hook_guard hook(dir.path);

    for (const bool forced : {false, true}) {
        SCOPED_TRACE(forced ? "forced" : "not forced");
        ds.force = steam.force = forced;
        EXPECT_THROW(tools::make3ds(ds), std::runtime_error);
        EXPECT_THROW(tools::makesteam(steam), std::runtime_error);
        expect_only_inputs(dir.path);
    }
    // The message says what failed and that nothing was written.
    const std::string said = testing_support::message_of([&] { tools::make3ds(ds); });
    EXPECT_NE(said.find("no patch was written"), std::string::npos) << said;
}

// The patch that the hook below puts in place of the pending one: a good patch, but of another
// translation.
fs::path substitute;

void substitute_pending_patch(const char* step)
{
    if (std::strcmp(step, "made patch written") != 0)
        return;
    for (const auto& entry : fs::directory_iterator(substitute.parent_path()))
        if (entry.path().extension() == ".pending")
            fs::copy_file(substitute, entry.path(), fs::copy_options::overwrite_existing);
}

// A patch that applies cleanly but makes other bytes than the translation is refused, and the
// message says from which byte on.
TEST(PatchMaking, APatchThatMakesOtherBytesIsNeverNamed)
{
    for (const bool steam : {false, true}) {
        SCOPED_TRACE(steam ? "Steam" : "3DS");
        testing_support::scratch_dir dir;
        requests r = write_inputs(dir.path);
        // The other translation differs from the translation by one byte, in the middle.
        const fs::path translated =
            steam ? r.steam.translated / "nativeDX11x64" / "texte.bin" : r.ds.translated_game;
        const fs::path other_root = dir.path / "autre";
        const fs::path other = steam ? other_root / "nativeDX11x64" / "texte.bin" : dir.path / "jeu_autre.cia";
        buffer bytes = read_bytes(translated);
        const std::size_t flipped = bytes.size() / 2;
        bytes[flipped] ^= 0x01;
        fs::create_directories(other.parent_path());
        write_bytes(other, bytes);

        requests for_other = r;
        for_other.ds.translated_game = other;
        for_other.ds.output = for_other.steam.output = dir.path / "autre.qzpatch";
        for_other.steam.translated = other_root;
        make(for_other, steam);

        substitute = for_other.ds.output;
        engine::set_fault_hook(substitute_pending_patch);
        const std::string said = testing_support::message_of([&] { make(r, steam); });
        engine::set_fault_hook(nullptr);
        EXPECT_EQ(said, "the patch made does not rebuild " + translated.string() +
                            " (the bytes it makes differ from byte " + std::to_string(flipped) +
                            " on): no patch was written");
        for (const std::string& name : testing_support::names_in(dir.path))
            EXPECT_TRUE(name != "jeu.qzpatch" && name != "steam.qzpatch" && fs::path(name).extension() != ".pending")
                << name;
    }
}

// What the hook below does to an input, the `occurrence`-th time patch making reaches `step`.
struct input_change {
    const char* step = "";
    int occurrence = 1;
    fs::path file;
    bool shrink = false;  // cut to nothing; else one byte rewritten in place, its time set back
};
input_change planned;
int reached = 0;

void change_input(const char* step)
{
    if (std::strcmp(step, planned.step) != 0 || ++reached != planned.occurrence)
        return;
    if (planned.shrink) {
        fs::resize_file(planned.file, 0);
        return;
    }
    const auto written = fs::last_write_time(planned.file);
    const int fd = ::open(planned.file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    std::uint8_t byte = 0;
    ASSERT_EQ(::pread(fd, &byte, 1, 600), 1);
    byte ^= 0x01;
    ASSERT_EQ(::pwrite(fd, &byte, 1, 600), 1);
    ::close(fd);
    // Within one clock tick of the mapping the times alone might not move: set back, they do.
    fs::last_write_time(planned.file, written - std::chrono::seconds(5));
}

struct change_guard {
    explicit change_guard(const input_change& change)
    {
        planned = change;
        reached = 0;
        engine::set_fault_hook(change_input);
    }
    ~change_guard() { engine::set_fault_hook(nullptr); }
};

struct change_case {
    const char* name;
    bool steam;
    const char* step;
    int occurrence;
    bool original;  // the original input changes, else the translated one
};

fs::path changed_file(const requests& r, const change_case& c)
{
    if (c.steam)
        return (c.original ? r.steam.original : r.steam.translated) / "nativeDX11x64" / "texte.bin";
    return c.original ? r.ds.original_game : r.ds.translated_game;
}

// A file rewritten in place while the patch is made gives no signal: its stamp tells.
TEST(PatchMaking, AnInputRewrittenOnTheWayLeavesNoPatch)
{
    const change_case cases[] = {
        {"3DS, original after the writing", false, "made patch written", 1, true},
        {"3DS, translation after the writing", false, "made patch written", 1, false},
        {"Steam, original after the writing", true, "made patch written", 1, true},
        {"Steam, translation after the writing", true, "made patch written", 1, false},
        {"Steam, translation during the check", true, "inputs mapped", 2, false},
    };
    for (const change_case& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::scratch_dir dir;
        const requests r = write_inputs(dir.path);
        const fs::path file = changed_file(r, c);
        const change_guard hook({c.step, c.occurrence, file, false});
        EXPECT_EQ(testing_support::message_of([&] { make(r, c.steam); }),
                  file.string() + " changed while the patch was being made; try again");
        expect_only_inputs(dir.path);
    }
}

// A regular expression that matches `text` as it stands.
std::string literally(const std::string& text)
{
    std::string pattern;
    for (const char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == ' ' || c == '\n')
            pattern += c;
        else if (c == ']' || c == '^' || c == '\\')
            pattern += std::string("\\") + c;
        else
            pattern += std::string("[") + c + "]";
    }
    return pattern;
}

// A file cut short while it is mapped: the next read of it raises SIGBUS, which ends the process
// with the message and status 1, the pending patch removed.
TEST(PatchMaking, AnInputThatShrinksWhileMappedEndsWithAMessageAndNoPatch)
{
    const change_case cases[] = {
        {"3DS, translation before the encoding", false, "inputs mapped", 1, false},
        {"3DS, original during the check", false, "made patch written", 1, true},
        {"Steam, translation before the encoding", true, "inputs mapped", 1, false},
        {"Steam, original during the check", true, "inputs mapped", 2, true},
    };
    for (const change_case& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::scratch_dir dir;
        const requests r = write_inputs(dir.path);
        const fs::path file = changed_file(r, c);
        const std::string line = "corvane-patch make: " + file.string() + " changed while the patch was being made; try again\n";
        EXPECT_EXIT(
            {
                tools::set_mapped_input_prefix("corvane-patch make: ");
                const change_guard hook({c.step, c.occurrence, file, true});
                make(r, c.steam);
            },
            testing::ExitedWithCode(1), literally(line));
        expect_only_inputs(dir.path);
    }
}

// Any other SIGBUS, sent or raised by a read outside the mapped inputs, is left to its default
// action, which ends the process on the signal.
TEST(PatchMaking, OtherBusErrorsKeepTheirDefaultAction)
{
    testing_support::scratch_dir dir;
    const requests r = write_inputs(dir.path);
    write_bytes(dir.path / "other", random_bytes(3 * 4096, 2));
    for (const bool sent : {true, false}) {
        SCOPED_TRACE(sent ? "sent" : "a read past the end of another mapped file");
        EXPECT_EXIT(
            {
                std::signal(SIGBUS, SIG_DFL);
                const tools::mapped_input input = tools::map_input(r.ds.original_game, "CIA file");
                if (sent)
                    ::raise(SIGBUS);
                const int fd = ::open((dir.path / "other").c_str(), O_RDWR);
                void* base = ::mmap(nullptr, 3 * 4096, PROT_READ, MAP_SHARED, fd, 0);
                (void)::ftruncate(fd, 0);
                std::printf("%d\n", static_cast<volatile const std::uint8_t*>(base)[2 * 4096]);
                std::exit(0);
            },
            testing::KilledBySignal(SIGBUS), "");
    }
}

}  // namespace
