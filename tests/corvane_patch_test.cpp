// corvane-patch, run as a child process the way users run it: make3ds / makesteam then apply give
// back the translated files byte for byte; bad input gives a non-zero exit, one line on standard
// error and nothing written.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QPushButton>

#include "app/paths.hpp"
#include "app/selection.hpp"
#include "app/window.hpp"
#include "app/state.hpp"
#include "engine/files/thread_count.hpp"
#include "engine/formats/cia.hpp"
#include "engine/formats/ds_patch.hpp"
#include "engine/streams/md5.hpp"
#include "engine/formats/release_settings.hpp"
#include "engine/files/unique_fd.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/cia_writer.hpp"
#include "tests/support/files.hpp"
#include "tests/support/install_tree.hpp"

// Runs the built program on small random CIA files or Steam installations made in a scratch
// folder, then compares exit status, both output streams and the files left on disk. Two fixtures
// lay out the inputs, run_tool starts the program with its output sent to files, and
// run_on_terminal gives it a pseudo-terminal. Tests of apply that use a fixture first run make3ds
// or makesteam, because the patch, and for 3DS the settings, come from there. The expected exit
// status is 0 for success, 1 for a refused or failed job and 2 for a wrong command line. The last
// test works differently: it presses the window's own buttons inside the test process.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using testing_support::buffer;
using testing_support::random_bytes;
using testing_support::read_bytes;
using testing_support::scratch_dir;
using testing_support::write_bytes;

// The program must be built before these tests run. This path is run_tool's default, and one test
// passes a copy of the program instead, to see what it reads from beside itself.
const fs::path kTool = fs::path(CORVANE_BINARY_DIR) / "tools" / "corvane_patch" / "corvane-patch";

struct run_result {
    // Stays -1 when the program could not be started. No test expects that value, so a failed
    // start can't pass for an expected refusal.
    int status = -1;
    std::string out;
    std::string err;
};

// Reads through read_bytes, so an accent, an escape sequence or a carriage return reaches the
// comparisons as the bytes that were written.
std::string read_text(const fs::path& file)
{
    const buffer data = read_bytes(file);
    return std::string(data.begin(), data.end());
}

// Sends both streams to files rather than pipes: the child can't block on a full pipe while this
// process sits in waitpid, and no second reader is needed. Standard input is not redirected, so
// the child shares the test's own.
run_result run_tool(const std::vector<std::string>& args, const fs::path& tool = kTool)
{
    scratch_dir logs;
    const fs::path out = logs.path / "out";
    const fs::path err = logs.path / "err";
    posix_spawn_file_actions_t actions;
    // These actions run in the child between its creation and the start of the program.
    // Descriptors 1 and 2 are replaced there, and those of the test process stay as they are.
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> argv = {tool.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // The raw pointers lead into the strings of argv, so argv must not grow or change once this
    // loop has run. The closing null pointer is how posix_spawn finds the end of the list.
    std::vector<char*> raw;
    for (std::string& a : argv)
        raw.push_back(a.data());
    raw.push_back(nullptr);
    pid_t pid = 0;
    run_result result;
    // posix_spawn takes the path as given and does not search PATH. It returns an error number
    // instead of setting errno; on failure there is no child to wait for, and the result keeps its
    // initial values.
    if (posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ) == 0) {
        int status = 0;
        // A signal handled by the test process can interrupt the wait. Going on without the retry
        // would leave the child unreaped and status still at 0, which would read as success.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // A child killed by a signal gives 128 plus the signal's number, as shells report it:
        // SIGABRT, 6, becomes 134. A crash therefore can't be mistaken for the statuses 0, 1 and 2
        // that the tests expect.
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // Read only after the child has ended, when both files are complete.
        result.out = read_text(out);
        result.err = read_text(err);
    }
    posix_spawn_file_actions_destroy(&actions);
    return result;
}

// corvane-patch with its standard error on a pseudo-terminal of `columns` columns and its standard
// output to a file: everything the terminal received, and the exit status.
struct terminal_result {
    // As in run_result, -1 means that no child was started.
    int status = -1;
    std::string terminal;
    std::string out;
};

// forkpty makes the pseudo-terminal the child's standard input, output and error. The child then
// moves its standard output to a file, so what arrives here is standard error alone, and the two
// streams can be checked apart.
terminal_result run_on_terminal(const std::vector<std::string>& args, unsigned short columns = 100)
{
    scratch_dir logs;
    const fs::path out = logs.path / "out";
    std::vector<std::string> argv = {kTool.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // Built before the fork, so that the child has nothing left to allocate: another thread of the
    // test process could hold the allocator's lock at that moment, and the child would wait for it
    // for ever.
    std::vector<char*> raw;
    for (std::string& a : argv)
        raw.push_back(a.data());
    raw.push_back(nullptr);
    // The size is given when the terminal is made, so the program finds the right width from its
    // first drawing on. The default of 100 columns is what the limit of 99 in the progress test is
    // based on.
    winsize size{};
    size.ws_col = columns;
    size.ws_row = 24;

    terminal_result result;
    int master_fd = -1;
    const pid_t pid = ::forkpty(&master_fd, nullptr, nullptr, &size);
    if (pid == 0) {
        // Only calls that are safe between fork and exec.
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Status 127 is the one shells use for a command that can't be run; here it stands for a
        // failed redirection or a failed exec. _exit leaves at once, without running the exit
        // handlers and buffer flushes that belong to the test process.
        if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0)
            ::_exit(127);
        ::execve(raw[0], raw.data(), environ);
        ::_exit(127);
    }
    if (pid < 0)
        return result;
    const engine::unique_fd master(master_fd);
    // The terminal's side reads to the end: EIO once the program has closed its side.
    char chunk[4096];
    // Must come before waitpid. A child that fills the terminal's buffer blocks until somebody
    // reads, so waiting for its end first could hang both processes.
    for (;;) {
        const ssize_t n = ::read(master.fd, chunk, sizeof chunk);
        if (n > 0)
            result.terminal.append(chunk, std::size_t(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Same encoding as in run_tool: the exit status, or 128 plus the signal that ended the child.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = read_text(out);
    return result;
}

// The drawings of a bar: what each carriage return starts, without the clearing of the line's end.
std::vector<std::string> drawings(const std::string& terminal)
{
    // Text before the first carriage return is dropped, and no carriage return gives an empty
    // list. For example "\rAB\033[K\rCD\033[K\r\033[K" gives "AB", "CD" and an empty string, the
    // last one being the final clearing of the line.
    std::vector<std::string> parts;
    for (std::size_t at = terminal.find('\r'); at != std::string::npos;) {
        const std::size_t next = terminal.find('\r', at + 1);
        // The last part has no carriage return after it, so it runs to the end of the text.
        // Computing a length from npos would only work by wrapping round.
        std::string part = terminal.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
        if (const std::size_t clear = part.find("\033[K"); clear != std::string::npos)
            part.erase(clear);
        parts.push_back(part);
        at = next;
    }
    return parts;
}

// Counts the bytes that do not have the form 10xxxxxx, the mark of a UTF-8 continuation byte. "é"
// is the two bytes C3 A9 and counts as one. This equals the width on screen as long as no
// character is double-width or combining.
std::size_t columns_of(const std::string& text)
{
    return std::size_t(std::count_if(text.begin(), text.end(),
                                     [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A catalogue with every key the window uses.
fs::path write_catalogue(const fs::path& dir)
{
    const fs::path file = dir / "msg.json";
    // The temporary stream is closed at the end of this statement, so the file is complete when
    // the path is returned. The values of gamename and dlcname become the names of the files that
    // apply creates, which is why the tests look for "jeu patché.cia" and "dlc patché.cia".
    std::ofstream(file) << R"({"patchtitle": "Patch", "patcherror": "Ce fichier n'est pas un patch.",
 "hasherror": "Cette rom n'est pas la bonne.", "gamename": "jeu patché.cia", "dlcname": "dlc patché.cia",
 "unknowngamepatcherror": "Le patch du jeu a échoué.", "unknowndlcpatcherror": "Le patch du DLC a échoué.",
 "patchconfirm": "Patch appliqué !", "patchconfirmsteam": "Patch Steam appliqué !",
 "steamfolderexisterror": "existe déjà.", "steampatchwarning": "fichiers ont été patchés.",
 "steampartialnote": "Les autres sont restés non patchés.", "steamwronggame": "Pas le jeu attendu."})";
    return file;
}

// Makes a translation out of an original. It adds one to the byte at index 7 and to each one step
// further, then inserts grow new bytes a third of the way in, so that all later data shifts. With
// 81920 bytes, a step of 401 and a growth of 1536, the insertion falls at 27306 and the result has
// 83456 bytes.
buffer edited(buffer data, std::size_t step, std::size_t grow)
{
    for (std::size_t i = 7; i < data.size(); i += step)
        data[i] = std::uint8_t(data[i] + 1);
    const buffer more = random_bytes(grow, 99);
    data.insert(data.begin() + std::ptrdiff_t(data.size() / 3), more.begin(), more.end());
    return data;
}

// The fields not set here keep the defaults of cia_content; without a second argument the content
// has no extra data.
testing_support::cia_content content(const buffer& romfs, const buffer& extra = {})
{
    testing_support::cia_content c;
    c.romfs = romfs;
    c.extra = extra;
    return c;
}

// Exactly one newline, and it is the last byte: a message of two lines fails, and so does one
// without its newline. The test for empty text comes first because back() may not be called on an
// empty string.
bool one_line(const std::string& text)
{
    return !text.empty() && std::count(text.begin(), text.end(), '\n') == 1 && text.back() == '\n';
}

// Original and translated base-game and DLC CIA files, and a catalogue.
struct ds_fixture {
    // Must stay the first member: members are initialised in the order of declaration, and the
    // paths below are built from dir.path.
    scratch_dir dir;
    fs::path original_game = dir.path / "jeu original.cia";
    fs::path translated_game = dir.path / "jeu traduit.cia";
    fs::path original_dlc = dir.path / "dlc original.cia";
    fs::path translated_dlc = dir.path / "dlc traduit.cia";
    // Neither this file nor the patch is created by the fixture. They appear when a test runs
    // make3ds, so tests of bad input can check that they are still absent.
    fs::path settings = dir.path / "release.ini";
    fs::path patch = dir.path / "jeu.qzpatch";
    // Created empty by the constructor, which lets a test show that a failed apply wrote nothing
    // by asking whether the folder is still empty.
    fs::path output = dir.path / "sortie";
    fs::path catalogue;

    ds_fixture()
    {
        catalogue = write_catalogue(dir.path);
        fs::create_directory(output);
        // The romfs has 160 blocks of 512 bytes, and the translation adds 3 blocks, so its size
        // stays a multiple of 512 while differing from the original's.
        const buffer romfs = random_bytes(160 * 512, 1);
        testing_support::cia_layout game;
        game.contents = {content(romfs, random_bytes(700, 2)), content(random_bytes(4 * 512, 3))};
        write_bytes(original_game, testing_support::make_cia(game));
        game.tmd_size = 0xB40;  // the translated file's head differs in size too
        // The same layout object is used again with new contents. The first content is an edit of
        // the original romfs, with extra data of another size, 900 bytes against 700; the second
        // is replaced outright, so the patch has to cope with both a near copy and unrelated data.
        game.contents = {content(edited(romfs, 401, 3 * 512), random_bytes(900, 4)), content(random_bytes(4 * 512, 5))};
        write_bytes(translated_game, testing_support::make_cia(game));

        const buffer story = random_bytes(80 * 512, 6);
        testing_support::cia_layout dlc;
        dlc.contents = {content(random_bytes(8 * 512, 7)), content(story), content(random_bytes(30 * 512, 8))};
        write_bytes(original_dlc, testing_support::make_cia(dlc));
        // Only the middle content changes; the first and third stay in the layout from the
        // original DLC. The story grows from 40960 to 41472 bytes, one block of 512.
        dlc.contents[1] = content(edited(story, 211, 512), random_bytes(64, 9));
        write_bytes(translated_dlc, testing_support::make_cia(dlc));
    }

    // Tests edit this list by searching for an option and changing the word after it, so an option
    // and its value must stay neighbours. BadInputFailsAndWritesNothing also erases from
    // --translated-dlc up to --settings, and so needs these two pairs to follow each other in this
    // order.
    std::vector<std::string> make_args() const
    {
        return {"make3ds", "--original-game", original_game.string(), "--translated-game", translated_game.string(),
                "--original-dlc", original_dlc.string(), "--translated-dlc", translated_dlc.string(),
                "--settings", settings.string(), "--output", patch.string(),
                "--chat-link", "https://chat.example.org/x", "--forum-link", "https://forum.example.org/y",
                "--threads", "2"};
    }
};

// Goes through a whole release: make the patch, check the settings written with it, apply it with
// three thread counts, then make it again over the existing files.
TEST(Make3ds, ApplyRebuildsTheTranslatedCiaFilesByteForByte)
{
    ds_fixture f;
    const run_result made = run_tool(f.make_args());
    ASSERT_EQ(made.status, 0) << made.err;

    // The new settings carry the digests that the window checks.
    const engine::release_settings settings = engine::read_release_settings(f.settings);
    // The digests are those of the original files, not of the translated ones, because apply uses
    // them to check the files that the user already owns.
    EXPECT_EQ(settings.gameromfshash, engine::md5_hex(engine::getromfs(f.original_game)));
    EXPECT_EQ(settings.dlcromfshash, engine::md5_hex(engine::getdlcromfs(f.original_dlc)));
    EXPECT_EQ(settings.chat_link, "https://chat.example.org/x");

    // The same files whether the digests are checked first or beside the rebuild. A count beyond
    // what helps is kept to that, said in one line.
    const unsigned most = engine::kThreadsPerProcessor * engine::default_thread_count();
    for (const char* threads : {"1", "4", "9999"}) {
        SCOPED_TRACE(threads);
        // The folder is emptied before each round. Otherwise files left by the previous thread
        // count could satisfy the comparison even if this round wrote nothing.
        fs::remove_all(f.output);
        fs::create_directories(f.output);
        const run_result applied = run_tool({"apply", f.patch.string(), "--game", f.original_game.string(), "--dlc",
                                             f.original_dlc.string(), "--output", f.output.string(), "--settings",
                                             f.settings.string(), "--catalogue", f.catalogue.string(), "--threads",
                                             threads});
        ASSERT_EQ(applied.status, 0) << applied.err;
        EXPECT_EQ(applied.out, "3DS\nPatch appliqué !\nFichiers créés : " + (f.output / "jeu patché.cia").string() +
                                   ", " + (f.output / "dlc patché.cia").string() + "\n");
        // The whole of standard error is compared, so the notice must be a single line and the
        // only output there. Its numbers are computed from the machine that runs the test: with 8
        // processors and, say, 2 threads for each, 9999 would be brought down to 16.
        EXPECT_EQ(applied.err, std::string(threads) != "9999"
                                   ? ""
                                   : "corvane-patch: --threads 9999 is more than helps here; using " +
                                         std::to_string(most) + " (" + std::to_string(engine::kThreadsPerProcessor) +
                                         " for each of the " + std::to_string(engine::default_thread_count()) +
                                         " processors this process may use)\n");
        EXPECT_EQ(read_bytes(f.output / "jeu patché.cia"), read_bytes(f.translated_game));
        EXPECT_EQ(read_bytes(f.output / "dlc patché.cia"), read_bytes(f.translated_dlc));
    }

    // Making it again over existing settings keeps their key: the first patch still decrypts.
    // The patch is replaced only when told, and settings that already hold its digests are left
    // alone.
    const buffer first_patch = read_bytes(f.patch);
    const buffer first_settings = read_bytes(f.settings);
    std::vector<std::string> again = f.make_args();
    // Without --force this second run would be refused, since the patch already exists;
    // RefusesWhatWouldBreakARelease covers that refusal.
    again.push_back("--force");
    const run_result remade = run_tool(again);
    ASSERT_EQ(remade.status, 0) << remade.err;
    EXPECT_NE(remade.out.find("left unchanged " + f.settings.string()), std::string::npos) << remade.out;
    EXPECT_EQ(engine::read_release_settings(f.settings).patch_key, settings.patch_key);
    EXPECT_EQ(read_bytes(f.settings), first_settings);
    // The inputs and the key are the same, so the new patch must be identical to the last byte.
    // This holds only while the output does not depend on the time of day, on chance or on how the
    // two threads share the work.
    EXPECT_EQ(read_bytes(f.patch), first_patch);
}

// What would break a release or say nothing is refused, leaving the patch and the settings as
// they were; --force replaces a patch and digests, never identical inputs.
TEST(Make3ds, RefusesWhatWouldBreakARelease)
{
    struct refusal {
        std::string name;
        bool swap;       // original and translated given the wrong way round
        bool same;       // translated files that are the originals
        bool force;
        bool keep_patch;  // the first patch left in place
        int status;
        // A part of the expected error message. It is empty and not looked at in the case that
        // succeeds.
        std::string said;
    };
    // The two swapped cases differ in more than --force. The first has its patch removed, so that
    // the refusal comes from the digests in the settings and not from an existing patch; the
    // second keeps the patch and must replace both.
    const std::vector<refusal> cases = {
        {"patch exists already", false, false, false, true, 1, "exists already: give --force to replace it"},
        {"swapped files, settings hold the digest", true, false, false, false, 1, "the wrong way round"},
        {"swapped files, told to replace", true, false, true, true, 0, ""},
        {"translation changes nothing", false, true, false, false, 1, "the patch would change nothing"},
        {"translation changes nothing, forced", false, true, true, false, 1, "the patch would change nothing"},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own release, because the case that succeeds rewrites the settings and
        // the patch.
        ds_fixture f;
        ASSERT_EQ(run_tool(f.make_args()).status, 0);
        const buffer patch = read_bytes(f.patch);
        const buffer settings = read_bytes(f.settings);
        std::vector<std::string> args = f.make_args();
        // Gives the position of the word after the option, so the option must be in the list. The
        // position is valid only until args grows, which is why --force is appended after the
        // swaps and replacements.
        const auto value_of = [&](const char* option) { return std::find(args.begin(), args.end(), option) + 1; };
        if (c.swap) {
            // Both pairs are exchanged, so the program sees a consistent release whose direction
            // is reversed, not a mixture of the two.
            std::swap(*value_of("--original-game"), *value_of("--translated-game"));
            std::swap(*value_of("--original-dlc"), *value_of("--translated-dlc"));
        }
        if (c.same) {
            *value_of("--translated-game") = f.original_game.string();
            *value_of("--translated-dlc") = f.original_dlc.string();
        }
        if (c.force)
            args.push_back("--force");
        // Removes the patch made by the first run, so that the later check for its absence shows
        // that the refused run did not create one.
        if (!c.keep_patch)
            fs::remove(f.patch);
        const run_result r = run_tool(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status != 0) {
            EXPECT_TRUE(one_line(r.err)) << r.err;
            EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
            EXPECT_EQ(read_bytes(f.settings), settings);
            if (c.keep_patch)
                EXPECT_EQ(read_bytes(f.patch), patch);
            else
                EXPECT_FALSE(fs::exists(f.patch));
        } else {
            EXPECT_NE(r.out.find("updated " + f.settings.string()), std::string::npos) << r.out;
            // In the swapped case the translated game was passed as the original, so its digest is
            // the one that must now be recorded.
            EXPECT_EQ(engine::read_release_settings(f.settings).gameromfshash,
                      engine::md5_hex(engine::getromfs(f.translated_game)));
        }
        // Checked after success and after refusal alike: no file with ".pending" in its name may
        // be left beside the patch and the settings.
        for (const auto& entry : fs::directory_iterator(f.dir.path))
            EXPECT_EQ(entry.path().filename().string().find(".pending"), std::string::npos) << entry.path();
    }
}

// The settings path of the fixture becomes a symbolic link to a file in another folder. The update
// has to reach that file and leave the link in place.
TEST(Make3ds, SettingsGivenAsALinkUpdateTheFileItPointsTo)
{
    ds_fixture f;
    engine::release_settings old;
    old.patch_key = {1, 2, 3};
    old.patch_iv = {4, 5, 6};
    // 32 digits is the length of an MD5 digest in hexadecimal, so the settings have the right
    // form, but the digests must be replaced by those of the fixture's files.
    old.gameromfshash = old.dlcromfshash = std::string(32, '0');
    old.chat_link = "https://chat.example.org/old";
    old.forum_link = "https://forum.example.org/old";
    fs::create_directory(f.dir.path / "release");
    const fs::path target = f.dir.path / "release" / "release.ini";
    engine::write_release_settings(target, old);
    fs::create_symlink(target, f.settings);

    const run_result made = run_tool(f.make_args());
    ASSERT_EQ(made.status, 0) << made.err;
    // Renaming a new file over the link would turn it into a plain file and leave the real
    // settings unchanged. This check and the reading of the target below exclude that together.
    EXPECT_TRUE(fs::is_symlink(f.settings));
    const engine::release_settings now = engine::read_release_settings(target);
    EXPECT_EQ(now.patch_key, old.patch_key);
    // make_args passes a different --chat-link, yet the old address stays: existing settings keep
    // their links and key, and only the two digests are updated.
    EXPECT_EQ(now.chat_link, old.chat_link);
    EXPECT_EQ(now.gameromfshash, engine::md5_hex(engine::getromfs(f.original_game)));
    EXPECT_EQ(now.dlcromfshash, engine::md5_hex(engine::getdlcromfs(f.original_dlc)));
    // Only release.ini may be in the target's folder, so nothing written there along the way was
    // left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(f.dir.path / "release"), {}), 1);

    // The patch made with the linked settings applies with them.
    const run_result applied = run_tool({"apply", f.patch.string(), "--game", f.original_game.string(), "--output",
                                         f.output.string(), "--settings", f.settings.string(), "--catalogue",
                                         f.catalogue.string()});
    ASSERT_EQ(applied.status, 0) << applied.err;
    EXPECT_EQ(read_bytes(f.output / "jeu patché.cia"), read_bytes(f.translated_game));
}

// One fixture serves all cases, which works because none of them may write anything. A case that
// did create a patch or settings would also make the checks of the following ones fail.
TEST(Make3ds, BadInputFailsAndWritesNothing)
{
    ds_fixture f;
    write_bytes(f.dir.path / "empty.cia", {});
    struct bad_case {
        std::string name;
        std::string option;
        std::string value;
        int status;
    };
    // Status 1 is for input that reads well as a command line but can't be used, such as a missing
    // file or folder; status 2 is for the command line itself. In the case of one new file,
    // --settings is given the path that --output already has.
    const std::vector<bad_case> cases = {
        {"missing translated CIA", "--translated-game", (f.dir.path / "nowhere.cia").string(), 1},
        {"original CIA with no header", "--original-game", (f.dir.path / "empty.cia").string(), 1},
        {"new settings without links", "--chat-link", "not-an-address", 1},
        {"patch in a missing folder", "--output", (f.dir.path / "nowhere" / "p.qzpatch").string(), 1},
        {"patch over an input", "--output", f.original_game.string(), 1},
        {"settings and patch one new file", "--settings", f.patch.string(), 1},
        // The patch would be written, but its new key could never be saved with it.
        {"settings in a missing folder", "--settings", (f.dir.path / "nowhere" / "r.ini").string(), 1},
        {"zero threads", "--threads", "0", 2},
        {"unknown option", "--colour", "blue", 2},
    };
    const buffer original = read_bytes(f.original_game);
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = f.make_args();
        // An option already in the list has its value replaced, so that it is not given twice,
        // which would be a different error. Only --colour is absent from make_args and gets
        // appended.
        const auto at = std::find(args.begin(), args.end(), c.option);
        if (at == args.end()) {
            args.push_back(c.option);
            args.push_back(c.value);
        } else {
            *(at + 1) = c.value;
        }
        const run_result r = run_tool(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(one_line(r.err)) << r.err;
        EXPECT_FALSE(fs::exists(f.patch));
        EXPECT_FALSE(fs::exists(f.settings));
        // Matters most for the case that names the original game as the output: the input must
        // come through untouched.
        EXPECT_EQ(read_bytes(f.original_game), original);
        for (const auto& entry : fs::directory_iterator(f.dir.path))
            EXPECT_EQ(entry.path().filename().string().find(".pending"), std::string::npos)
                << entry.path();
    }
    // Half a DLC pair is a usage error.
    std::vector<std::string> args = f.make_args();
    // The range ends just before --settings, so it removes --translated-dlc and its value and
    // leaves --original-dlc alone.
    args.erase(std::find(args.begin(), args.end(), "--translated-dlc"), std::find(args.begin(), args.end(), "--settings"));
    EXPECT_EQ(run_tool(args).status, 2);
}

// Starts from a good release and spoils one thing at a time: the input files, the patch, the
// catalogue, the key and the output folder. What reaches standard output shows how far apply got
// before it stopped.
TEST(Apply, ChecksTheRomfsDigestsAndTheInputsFirst)
{
    ds_fixture f;
    ASSERT_EQ(run_tool(f.make_args()).status, 0);
    const std::string settings = f.settings.string();
    const std::string catalogue = f.catalogue.string();
    struct bad_case {
        std::string name;
        std::vector<std::string> args;
        int status;
        // A part of the error line. For four of the five cases it is a text from the catalogue,
        // which shows that the tool reports these in the same words as the window.
        std::string message;
    };
    // The DLC case passes a correct game, so only the check of the DLC digest can fail. The last
    // case gives status 2 although its words are all known options: --steam does not go with this
    // kind of patch, which can be told only by looking into it.
    const std::vector<bad_case> cases = {
        {"translated game given as the original", {f.patch.string(), "--game", f.translated_game.string()}, 1, "Cette rom n'est pas la bonne."},
        {"DLC that is not the expected one", {f.patch.string(), "--game", f.original_game.string(), "--dlc", f.original_game.string()}, 1, "Cette rom n'est pas la bonne."},
        {"unreadable CIA", {f.patch.string(), "--game", (f.dir.path / "nowhere.cia").string()}, 1, "Cette rom n'est pas la bonne."},
        {"no patch", {f.original_game.string(), "--game", f.original_game.string()}, 1, "Ce fichier n'est pas un patch."},
        {"Steam option on a 3DS patch", {f.patch.string(), "--steam", f.dir.path.string()}, 2, "--steam"},
    };
    // One thread checks the digests first; more check them beside the rebuild, whose output waits.
    for (const char* threads : {"1", "4"})
        for (const bad_case& c : cases) {
            SCOPED_TRACE(c.name + ", threads " + threads);
            std::vector<std::string> args = {"apply"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            args.insert(args.end(), {"--output", f.output.string(), "--settings", settings, "--catalogue", catalogue,
                                     "--threads", threads});
            const run_result r = run_tool(args);
            EXPECT_EQ(r.status, c.status);
            EXPECT_TRUE(one_line(r.err)) << r.err;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            // Not even the line "3DS" may appear. These failures are found before the kind is
            // printed, unlike the failures of the rebuild further down.
            EXPECT_EQ(r.out, "");
            EXPECT_TRUE(fs::is_empty(f.output));
        }
    // The same command without --output is a usage error for a 3DS patch.
    EXPECT_EQ(run_tool({"apply", f.patch.string(), "--game", f.original_game.string(), "--settings", settings}).status, 2);

    // A catalogue without a text of the outcome fails before any output is written.
    const fs::path short_catalogue = f.dir.path / "court.json";
    std::string text = read_text(f.catalogue);
    // The search includes both quotation marks, so it can't stop at the key "patchconfirmsteam".
    const auto key = text.find("\"patchconfirm\"");
    ASSERT_NE(key, std::string::npos);
    // 14 is the length of the key with its quotation marks: 12 letters and 2 marks. Only the key
    // changes, so the file is still valid JSON that merely lacks this text.
    text.replace(key, 14, "\"autre_texte\"");
    write_bytes(short_catalogue, buffer(text.begin(), text.end()));
    const run_result no_text = run_tool({"apply", f.patch.string(), "--game", f.original_game.string(), "--output",
                                         f.output.string(), "--settings", settings, "--catalogue",
                                         short_catalogue.string()});
    EXPECT_EQ(no_text.status, 1);
    EXPECT_NE(no_text.err.find("patchconfirm"), std::string::npos) << no_text.err;
    EXPECT_TRUE(fs::is_empty(f.output));

    // The right rom but another key: the rebuild fails after the kind line and no success
    // follows, as in the window.
    engine::release_settings other = engine::read_release_settings(f.settings);
    // One bit of the key is changed and the digests stay right, so the check of the rom passes and
    // the failure can only come from the rebuild.
    other.patch_key[5] ^= 0x10;
    const fs::path wrong = f.dir.path / "autre.ini";
    engine::write_release_settings(wrong, other);
    const run_result r = run_tool({"apply", f.patch.string(), "--game", f.original_game.string(), "--output",
                                   f.output.string(), "--settings", wrong.string(), "--catalogue", catalogue});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "3DS\n");
    // rfind with position 0 can match only at the very start, so this asks whether the line begins
    // with these words. The details after the bracket are left open.
    EXPECT_EQ(r.err.rfind("corvane-patch apply: Le patch du jeu a échoué. (", 0), 0u) << r.err;
    EXPECT_TRUE(one_line(r.err)) << r.err;
    EXPECT_TRUE(fs::is_empty(f.output));

    // An output folder that is not there is found by the rebuild, as in the window.
    const run_result nowhere = run_tool({"apply", f.patch.string(), "--game", f.original_game.string(), "--output",
                                         (f.dir.path / "absent").string(), "--settings", settings, "--catalogue",
                                         catalogue});
    // A missing folder gives status 1, not 2, and the kind line has been printed. The folder must
    // not be created on the user's behalf either.
    EXPECT_EQ(nowhere.status, 1);
    EXPECT_EQ(nowhere.out, "3DS\n");
    EXPECT_EQ(nowhere.err.rfind("corvane-patch apply: Le patch du jeu a échoué. (", 0), 0u) << nowhere.err;
    EXPECT_FALSE(fs::exists(f.dir.path / "absent"));
}

// An installation with files that stay, change and grow under "nativeDX11x64".
struct steam_fixture {
    // First for the same reason as in ds_fixture: the paths below are built from it. Apply puts
    // its copy beside the installation, so the copy lands in this folder too.
    scratch_dir dir;
    fs::path original = dir.path / "Veldr";
    fs::path translated = dir.path / "Veldr traduit";
    fs::path patch = dir.path / "steam.qzpatch";
    fs::path catalogue;

    steam_fixture()
    {
        catalogue = write_catalogue(dir.path);
        const buffer text = random_bytes(30000, 11);
        const buffer same = random_bytes(5000, 12);
        const buffer font = random_bytes(8000, 13);
        // The three files cover three cases: one that is equal on both sides, one that is edited
        // and grows from 30000 to 34000 bytes, and one of 8000 bytes in which 8 bytes change and
        // the size stays.
        const std::vector<testing_support::steam_data_file> files = {
            testing_support::make_steam_data_file("voix.bin", same, same),
            testing_support::make_steam_data_file("texte/dialogues.bin", text, edited(text, 97, 4000)),
            testing_support::make_steam_data_file("police é.bin", font, edited(font, 1000, 0)),
        };
        testing_support::write_steam_install(original, files, {{"game.exe", random_bytes(100, 14)}});
        // game.exe lies outside the data folder: not compared.
        testing_support::write_steam_install(translated, files, {{"game.exe", random_bytes(100, 15)}}, true);
    }
};

TEST(Makesteam, ApplyReproducesTheTranslatedInstallation)
{
    steam_fixture f;
    const run_result made = run_tool({"makesteam", "--original", f.original.string(), "--translated",
                                      f.translated.string(), "--output", f.patch.string()});
    ASSERT_EQ(made.status, 0) << made.err;
    const run_result shown = run_tool({"inspect", f.patch.string()});
    ASSERT_EQ(shown.status, 0) << shown.err;
    // Two entries for three files: voix.bin is the same on both sides and has no place in the
    // patch.
    EXPECT_NE(shown.out.find("file entries: 2\n"), std::string::npos) << shown.out;
    // The entries are listed by name, p before t, although the fixture names the files in another
    // order.
    EXPECT_LT(shown.out.find("police é.bin"), shown.out.find("texte/dialogues.bin")) << shown.out;

    const std::vector<std::string> apply = {"apply", f.patch.string(), "--steam", f.original.string(), "--catalogue",
                                            f.catalogue.string()};
    const run_result applied = run_tool(apply);
    ASSERT_EQ(applied.status, 0) << applied.err;
    const fs::path copy = f.dir.path / "VELDRFRPATCH";
    // The translated installation is a new folder beside the original, with a fixed name. The
    // original itself is not the one that is patched.
    EXPECT_EQ(applied.out, "steam\nPatch Steam appliqué !\nDossier créé : " + copy.string() + "\n");
    // voix.bin is in the list as well: a file that the patch does not mention must still be in the
    // copy.
    for (const char* name : {"texte/dialogues.bin", "police é.bin", "voix.bin"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(read_bytes(copy / "nativeDX11x64" / name), read_bytes(f.translated / "nativeDX11x64" / name));
    }
    // Compared with the original, because game.exe differs in the translation but lies outside the
    // data folder, so the patch knows nothing of that difference.
    EXPECT_EQ(read_bytes(copy / "game.exe"), read_bytes(f.original / "game.exe"));

    // Applying again finds the copy, as the window's second press does.
    const run_result again = run_tool(apply);
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.out, "steam\n");
    // This message takes three lines, so it is compared whole instead of with one_line. The
    // folder's path stands on a line of its own.
    EXPECT_EQ(again.err, "Le dossier\n" + copy.string() + "\nexiste déjà.\n");

    // A file that is not the expected one is left as it is and counted out.
    fs::remove_all(copy);
    // Ten other bytes take the place of the 8000 that the patch expects for this file.
    write_bytes(f.original / "nativeDX11x64" / "police é.bin", random_bytes(10, 16));
    const run_result partial = run_tool(apply);
    EXPECT_EQ(partial.status, 1);
    // One of the two listed files was patched, hence 1/2. A partial result counts as a failure for
    // the exit status, even though part of the work was done.
    EXPECT_EQ(partial.err, "Seuls 1/2 fichiers ont été patchés.\nLes autres sont restés non patchés.\n");
}

// The patch is read once: from a pipe, which can be read only once, a Steam patch applies as from
// a file. A count of threads is a whole number from 1 to 9999.
// A patch on a pipe is refused as a whole, at once: the readers never see part of a stream
// that another reader took first.
TEST(Apply, RefusesASteamPatchOnAPipeAndTakesAThreadCount)
{
    // The first half checks the limits of --threads, the second gives the patch through a pipe on
    // standard input and expects a refusal with status 1, a message and no copy.
    steam_fixture f;
    ASSERT_EQ(run_tool({"makesteam", "--original", f.original.string(), "--translated", f.translated.string(),
                        "--output", f.patch.string()}).status, 0);
    // The two numbers just outside the range of 1 to 9999, a word, and a negative number that
    // could be mistaken for an option.
    for (const char* threads : {"0", "10000", "deux", "-1"}) {
        SCOPED_TRACE(threads);
        const run_result r = run_tool({"apply", f.patch.string(), "--steam", f.original.string(), "--catalogue",
                                       f.catalogue.string(), "--threads", threads});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("--threads"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(f.dir.path / "VELDRFRPATCH"));

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    scratch_dir logs;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    // The child must not keep the writing end of its own pipe. With a writer still open, a reader
    // would not see the end of the data and could wait for ever.
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    posix_spawn_file_actions_addopen(&actions, 1, (logs.path / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (logs.path / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // "/dev/stdin" lets the pipe be given as a path like any other, so the program has to look at
    // what kind of file it names.
    std::vector<std::string> argv = {kTool.string(), "apply", "/dev/stdin", "--steam", f.original.string(),
                                     "--catalogue", f.catalogue.string(), "--threads", "3"};
    std::vector<char*> raw;
    for (std::string& a : argv)
        raw.push_back(a.data());
    raw.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    // The program may refuse the pipe before reading it: a short write is no failure here.
    const buffer patch = read_bytes(f.patch);
    // Writing to a pipe that nobody reads raises SIGPIPE, which would end the whole test program.
    // Ignored, it makes write fail and the loop stop; that works because this process has closed
    // its own reading end above. The change comes after the child was started, since an ignored
    // signal stays ignored across exec and the child would inherit it.
    const auto old_pipe_action = ::signal(SIGPIPE, SIG_IGN);
    // write may take only part of the data when the pipe is nearly full, so the position advances
    // by what was really accepted.
    for (std::size_t at = 0; at < patch.size();) {
        const ssize_t n = ::write(fds[1], patch.data() + at, patch.size() - at);
        if (n <= 0)
            break;
        at += std::size_t(n);
    }
    ::close(fds[1]);
    ::signal(SIGPIPE, old_pipe_action);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    const std::string err = read_text(logs.path / "err");
    EXPECT_EQ(WEXITSTATUS(status), 1) << err;
    EXPECT_NE(err.find("not a regular file"), std::string::npos) << err;
    // The refusal comes before the kind line, so standard output is empty.
    EXPECT_EQ(read_text(logs.path / "out"), "");
    EXPECT_FALSE(fs::exists(f.dir.path / "VELDRFRPATCH"));
}

TEST(Makesteam, RefusesIdenticalFoldersAndAnExistingPatchUnlessTold)
{
    steam_fixture f;
    // The original folder is given on both sides, so there is no difference to put into a patch.
    const std::vector<std::string> make = {"makesteam", "--original", f.original.string(), "--translated",
                                           f.original.string(), "--output", f.patch.string()};
    const run_result same = run_tool(make);
    EXPECT_EQ(same.status, 1);
    EXPECT_TRUE(one_line(same.err)) << same.err;
    EXPECT_NE(same.err.find("the patch would change nothing"), std::string::npos) << same.err;
    EXPECT_FALSE(fs::exists(f.patch));

    // Any existing file at this path will do. Its three bytes make it easy to see whether a
    // refused run touched it.
    write_bytes(f.patch, {1, 2, 3});
    std::vector<std::string> real = make;
    // Index 4 is the value of --translated: the command, --original and its folder, then
    // --translated, come before it.
    real[4] = f.translated.string();
    const run_result kept = run_tool(real);
    EXPECT_EQ(kept.status, 1);
    EXPECT_NE(kept.err.find("exists already: give --force to replace it"), std::string::npos) << kept.err;
    EXPECT_EQ(read_bytes(f.patch), buffer({1, 2, 3}));
    real.push_back("--force");
    const run_result replaced = run_tool(real);
    ASSERT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_NE(replaced.out.find("2 file entries; checked"), std::string::npos) << replaced.out;
    EXPECT_NE(read_bytes(f.patch), buffer({1, 2, 3}));
}

TEST(Makesteam, RefusesWhatAPatchCannotCarry)
{
    struct bad_case {
        std::string name;
        // A plain function pointer is enough, because the lambdas below capture nothing. The
        // fixture is passed as const: they change files on disk, not its paths.
        void (*spoil)(const steam_fixture&);
    };
    const std::vector<bad_case> cases = {
        {"name longer than 72 bytes",
         [](const steam_fixture& f) {
             // 73 bytes is one more than the limit. The file is written to both folders with
             // different content, so that it would have to go into the patch; a name on one side
             // only would be refused for another reason.
             const std::string name(73, 'n');
             write_bytes(f.original / "nativeDX11x64" / name, {1});
             write_bytes(f.translated / "nativeDX11x64" / name, {2});
         }},
        {"file only in the translation",
         [](const steam_fixture& f) { write_bytes(f.translated / "nativeDX11x64" / "nouveau.bin", {1}); }},
        {"no data folder", [](const steam_fixture& f) { fs::remove_all(f.original / "nativeDX11x64"); }},
        // Its files would be left out of the patch without a word.
        {"linked folder",
         [](const steam_fixture& f) {
             // The target of the link is relative to the folder that holds the link, so "lien"
             // leads to the "texte" folder beside it. Both installations get the link, so that
             // they still have the same structure.
             for (const fs::path& root : {f.original, f.translated})
                 fs::create_directory_symlink("texte", root / "nativeDX11x64" / "lien");
         }},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case, since the damage done by spoil stays on disk.
        steam_fixture f;
        c.spoil(f);
        const run_result r = run_tool({"makesteam", "--original", f.original.string(), "--translated",
                                       f.translated.string(), "--output", f.patch.string()});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(one_line(r.err)) << r.err;
        EXPECT_FALSE(fs::exists(f.patch));
    }
    // Inside a data folder the patch would replace an input, or join the files of the next patch.
    steam_fixture f;
    const buffer before = read_bytes(f.translated / "nativeDX11x64" / "voix.bin");
    // The first path is an existing input, which would be overwritten; the second is a new file in
    // a subfolder of the other installation. Both data folders are thus covered, at the top and
    // further down.
    for (const fs::path& inside : {f.translated / "nativeDX11x64" / "voix.bin",
                                   f.original / "nativeDX11x64" / "texte" / "nouveau.qzpatch"}) {
        SCOPED_TRACE(inside.string());
        const run_result r = run_tool({"makesteam", "--original", f.original.string(), "--translated",
                                       f.translated.string(), "--output", inside.string()});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(one_line(r.err)) << r.err;
    }
    EXPECT_EQ(read_bytes(f.translated / "nativeDX11x64" / "voix.bin"), before);
    EXPECT_FALSE(fs::exists(f.original / "nativeDX11x64" / "texte" / "nouveau.qzpatch"));
}

// Goes from a good patch with the right settings to a wrong key, a table that ends too early and a
// file that is no patch at all.
TEST(Inspect, ShowsDescriptorsAndWhetherThePayloadDecrypts)
{
    ds_fixture f;
    ASSERT_EQ(run_tool(f.make_args()).status, 0);
    const run_result good = run_tool({"inspect", f.patch.string(), "--settings", f.settings.string()});
    ASSERT_EQ(good.status, 0) << good.err;
    EXPECT_NE(good.out.find("kind: 3DS\n"), std::string::npos);
    EXPECT_NE(good.out.find("payload: decrypts"), std::string::npos) << good.out;
    // The size shown is that of the result, the translated romfs, not that of the delta.
    EXPECT_NE(good.out.find("bsdiff 4 delta to " + std::to_string(engine::getromfs(f.translated_game).size())),
              std::string::npos) << good.out;

    // A wrong key leaves bad padding in nearly every case; the key is fresh on every run, so take
    // the first of a few wrong keys that does (1 in 256 leaves padding that looks right).
    engine::release_settings other = engine::read_release_settings(f.settings);
    const engine::bytes payload = engine::getpayload(f.patch);
    // Each turn flips the lowest bit of another key byte and keeps the earlier flips, so no key is
    // tried twice and none is the right one. The loop stops at the first key that fails to
    // decrypt, and other then holds exactly that key for the settings written below.
    for (std::size_t i = 0; i < other.patch_key.size(); ++i) {
        other.patch_key[i] ^= 1;
        bool decrypts = true;
        try {
            (void)engine::decrypt(payload, other.patch_key, other.patch_iv);
        } catch (const std::runtime_error&) {
            decrypts = false;
        }
        if (!decrypts)
            break;
    }
    const fs::path wrong = f.dir.path / "wrong.ini";
    engine::write_release_settings(wrong, other);
    const run_result bad = run_tool({"inspect", f.patch.string(), "--settings", wrong.string()});
    EXPECT_EQ(bad.status, 1);
    EXPECT_TRUE(one_line(bad.err)) << bad.err;

    // A Steam table that the end of the file cuts short is shown as far as it goes.
    const fs::path cut_short = f.dir.path / "court.qzpatch";
    write_bytes(cut_short, {'Q', 'Z', 'P', 0, 0, 'S', 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 'a', 'b'});
    const run_result table = run_tool({"inspect", cut_short.string()});
    // Status 0: inspect reports a table that is cut short as part of what it shows and does not
    // treat it as an error.
    EXPECT_EQ(table.status, 0);
    EXPECT_NE(table.out.find("file entries: 65535\n"), std::string::npos) << table.out;
    // The table announces 65535 entries and one is shown, which leaves 65534. They are summed up
    // in one line, so a false count does not flood the output.
    EXPECT_NE(table.out.find("1. ab  delta 0+0  md5 (cut short)\n  65534 more entries"), std::string::npos) << table.out;

    // A CIA file is no patch, and that is an error even for a command that only reads.
    const run_result none = run_tool({"inspect", f.original_game.string()});
    EXPECT_EQ(none.status, 1);
    EXPECT_TRUE(one_line(none.err)) << none.err;
}

// Covers only the status and the start of the help; the exact wording of errors and help is
// checked in the next two tests.
TEST(CommandLine, HelpOnEachCommandAndUsageErrors)
{
    for (const char* name : {"make3ds", "makesteam", "inspect", "apply"}) {
        SCOPED_TRACE(name);
        const run_result r = run_tool({name, "--help"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind(std::string("Usage: corvane-patch ") + name, 0), 0u) << r.out;
    }
    EXPECT_EQ(run_tool({"--help"}).status, 0);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {}, {"frobnicate"}, {"inspect"}, {"inspect", "a", "b"}, {"makesteam", "--original"}}) {
        // The empty command line is one of the cases, and args[0] of an empty list would be out of
        // bounds.
        SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
        const run_result r = run_tool(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_FALSE(r.err.empty());
    }
}

TEST(CommandLine, BadCommandLinesExitWithStatusTwoAndSayWhatIsWrong)
{
    // A complete makesteam command line to which the cases add one mistake. The names a, b and c
    // stand for no real files: the expected messages concern the options alone, so the parsing
    // must fail before any path is opened.
    const std::vector<std::string> steam = {"makesteam", "--original", "a", "--translated", "b", "--output", "c"};
    // Takes the list by value, so steam itself stays unchanged for the next case.
    const auto with = [](std::vector<std::string> args, std::initializer_list<std::string> more) {
        args.insert(args.end(), more);
        return args;
    };
    struct bad_case {
        std::vector<std::string> args;
        // The whole of standard error, compared exactly, so just one mistake is reported even when
        // the line holds several.
        std::string err;
    };
    const std::string see_inspect = " (see corvane-patch inspect --help)\n";
    const std::string see_makesteam = " (see corvane-patch makesteam --help)\n";
    // The table fixes the order and the rules of parsing. The first word is the command, even with
    // dashes in front, and its case counts. "--" ends the options, so "-b" after it is an
    // argument. "--set" is not accepted as short for "--settings", and an unknown option is named
    // without its "=value". An empty value counts as a missing one. An unexpected argument is
    // reported before missing options, and of two missing ones --original comes first.
    const std::vector<bad_case> cases = {
        {{"frobnicate"}, "corvane-patch: unknown command frobnicate (see corvane-patch --help)\n"},
        {{"--frob", "apply"}, "corvane-patch: unknown command --frob (see corvane-patch --help)\n"},
        {{"Inspect", "p"}, "corvane-patch: unknown command Inspect (see corvane-patch --help)\n"},
        {{"inspect"}, "corvane-patch inspect: missing argument" + see_inspect},
        {{"inspect", "a", "b"}, "corvane-patch inspect: unexpected argument b" + see_inspect},
        {{"inspect", "a", "--", "-b"}, "corvane-patch inspect: unexpected argument -b" + see_inspect},
        {{"inspect", "a", "apply"}, "corvane-patch inspect: unexpected argument apply" + see_inspect},
        {{"inspect", "a", "--colour"}, "corvane-patch inspect: unknown option --colour" + see_inspect},
        {{"inspect", "a", "--colour=bleu", "b"}, "corvane-patch inspect: unknown option --colour" + see_inspect},
        {{"inspect", "a", "-x"}, "corvane-patch inspect: unknown option -x" + see_inspect},
        {{"inspect", "a", "--set", "s"}, "corvane-patch inspect: unknown option --set" + see_inspect},
        {{"inspect", "a", "--threads", "2"}, "corvane-patch inspect: unknown option --threads" + see_inspect},
        {{"inspect", "a", "--settings"}, "corvane-patch inspect: option --settings needs a value" + see_inspect},
        {{"inspect", "a", "--settings="}, "corvane-patch inspect: option --settings needs a value" + see_inspect},
        {{"inspect", "a", "--settings", ""}, "corvane-patch inspect: option --settings needs a value" + see_inspect},
        {{"inspect", "a", "--settings", "x", "--settings=y"},
         "corvane-patch inspect: option --settings is given twice" + see_inspect},
        {{"makesteam", "--original", "a", "--translated", "b"}, "corvane-patch makesteam: missing --output" + see_makesteam},
        {{"makesteam", "--output", "c"}, "corvane-patch makesteam: missing --original" + see_makesteam},
        {{"makesteam", "--original", "a", "x"}, "corvane-patch makesteam: unexpected argument x" + see_makesteam},
        {with(steam, {"--threads", "0"}),
         "corvane-patch makesteam: --threads takes a whole number from 1 to 9999" + see_makesteam},
        {with(steam, {"--threads", "10000"}),
         "corvane-patch makesteam: --threads takes a whole number from 1 to 9999" + see_makesteam},
        {with(steam, {"--threads=-1"}),
         "corvane-patch makesteam: --threads takes a whole number from 1 to 9999" + see_makesteam},
        {with(steam, {"--threads", "deux"}),
         "corvane-patch makesteam: --threads takes a whole number from 1 to 9999" + see_makesteam},
        {with(steam, {"--quiet=oui"}), "corvane-patch makesteam: option --quiet takes no value" + see_makesteam},
        {with(steam, {"--quiet", "--quiet"}), "corvane-patch makesteam: option --quiet is given twice" + see_makesteam},
        {{"make3ds", "--original-game", "a", "--translated-game", "b", "--settings", "s", "--output", "o",
          "--original-dlc", "d"},
         "corvane-patch make3ds: --original-dlc and --translated-dlc go together (see corvane-patch make3ds --help)\n"},
        {{"apply", "p", "--game"}, "corvane-patch apply: option --game needs a value (see corvane-patch apply --help)\n"},
    };
    for (const bad_case& c : cases) {
        std::string line;
        for (const std::string& a : c.args)
            line += a + " ";
        SCOPED_TRACE(line);
        const run_result r = run_tool(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    // No command at all: the program's help, on standard error.
    const run_result none = run_tool({});
    // The text is the same as that of --help, but the status is 2 and the stream differs, so a
    // script that forgets the command notices it.
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.err, run_tool({"--help"}).out);
}

TEST(CommandLine, HelpForACommandReadsTheSameEveryWay)
{
    for (const char* name : {"make3ds", "makesteam", "inspect", "apply"}) {
        SCOPED_TRACE(name);
        const run_result asked = run_tool({"help", name});
        EXPECT_EQ(asked.status, 0);
        EXPECT_EQ(asked.out.rfind(std::string("Usage: corvane-patch ") + name, 0), 0u);
        // Fixes the layout as well: a heading on a line of its own, then options indented by two
        // spaces.
        EXPECT_NE(asked.out.find("\nOptions:\n  --"), std::string::npos) << asked.out;
        // Help wins over the other words, even wrong ones, up to "--".
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {name, "--help"}, {name, "-h"}, {name, "--colour", "x", "--help"}}) {
            // In the third form --colour is unknown, and without --help the line would be an error
            // with status 2.
            const run_result r = run_tool(args);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, asked.out);
        }
    }
    const run_result main_help = run_tool({"--help"});
    // "help" with a word that is no command falls back to the general help with status 0. A
    // leading --help also gives the general help, even when a command follows it.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"-h"}, {"help"}, {"help", "nothing"}, {"--help", "apply"}}) {
        const run_result r = run_tool(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, main_help.out);
    }
    // The options of apply, as the manual page shows them.
    EXPECT_NE(run_tool({"apply", "--help"}).out.find("\n  --steam FOLDER          the Steam installation folder\n"
                                                     "  --settings FILE         release settings (default: those "
                                                     "shipped with the program)\n"),
              std::string::npos);
}

// On a terminal, apply draws its bar on standard error and clears it before anything follows;
// with --quiet, or when standard error is a file, only the messages are written.
TEST(Apply, DrawsProgressOnATerminalOnly)
{
    ds_fixture f;
    ASSERT_EQ(run_tool(f.make_args()).status, 0);
    const std::vector<std::string> common = {"--settings", f.settings.string(), "--catalogue", f.catalogue.string()};
    // Builds an apply command with both game and DLC; the tests below vary only the game, the
    // output folder and the last options. Passing the translated game as the original is the way
    // to make it fail.
    const auto apply_args = [&](const fs::path& game, const fs::path& output, std::vector<std::string> more) {
        std::vector<std::string> args = {"apply", f.patch.string(), "--game", game.string(), "--dlc",
                                         f.original_dlc.string(), "--output", output.string()};
        args.insert(args.end(), common.begin(), common.end());
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };

    const terminal_result shown = run_on_terminal(apply_args(f.original_game, f.output, {}));
    ASSERT_EQ(shown.status, 0) << shown.terminal;
    EXPECT_EQ(shown.out, "3DS\nPatch appliqué !\nFichiers créés : " + (f.output / "jeu patché.cia").string() + ", " +
                             (f.output / "dlc patché.cia").string() + "\n");
    EXPECT_EQ(shown.terminal.rfind("\rVérification de jeu original.cia...", 0), 0u) << shown.terminal;
    // Guards the substr below: on a shorter text the subtraction would wrap round and substr would
    // throw.
    ASSERT_GE(shown.terminal.size(), 4u);
    // The four bytes are the carriage return, escape, "[" and "K": back to the first column and
    // clear to the end of the line. Ending with them means that no piece of the bar stays on the
    // screen.
    EXPECT_EQ(shown.terminal.substr(shown.terminal.size() - 4), "\r\033[K");
    for (const std::string& drawing : drawings(shown.terminal)) {
        // The terminal has 100 columns and a drawing may use 99. One that filled the last column
        // could make the terminal wrap, and the next carriage return would then go back to the
        // wrong line.
        EXPECT_LE(columns_of(drawing), 99u) << drawing;
        EXPECT_EQ(drawing.find('\n'), std::string::npos) << drawing;
    }
    EXPECT_EQ(read_bytes(f.output / "jeu patché.cia"), read_bytes(f.translated_game));

    // --quiet: not a byte on the terminal.
    const fs::path quiet_output = f.dir.path / "silencieux";
    // A folder of its own, so the files made by the first run can't be mistaken for those of this
    // one.
    fs::create_directory(quiet_output);
    const terminal_result quiet = run_on_terminal(apply_args(f.original_game, quiet_output, {"--quiet"}));
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.terminal, "");
    EXPECT_EQ(quiet.out, "3DS\nPatch appliqué !\nFichiers créés : " + (quiet_output / "jeu patché.cia").string() +
                             ", " + (quiet_output / "dlc patché.cia").string() + "\n");

    // A failure: the bar is cleared, then the message has a line of its own.
    const terminal_result failed = run_on_terminal(apply_args(f.translated_game, quiet_output, {}));
    EXPECT_EQ(failed.status, 1);
    // The last clearing in the text is the one that removes the bar. The sequence is four bytes
    // long, so the message begins at cleared + 4.
    const std::size_t cleared = failed.terminal.rfind("\r\033[K");
    ASSERT_NE(cleared, std::string::npos) << failed.terminal;
    const std::string after = failed.terminal.substr(cleared + 4);
    EXPECT_NE(after.find("Cette rom n'est pas la bonne."), std::string::npos) << failed.terminal;
    // The program writes "\n" and the terminal turns it into "\r\n". The first carriage return
    // must therefore be the last byte but one: in "abc\r\n", of 5 bytes, it stands at 3. A second
    // line or another drawing would put one earlier.
    EXPECT_EQ(after.find('\r'), after.size() - 2) << after;  // the terminal's own \r\n ends it

    // Standard error a file: the message and nothing else.
    const run_result on_file = run_tool(apply_args(f.translated_game, quiet_output, {}));
    EXPECT_EQ(on_file.status, 1);
    EXPECT_TRUE(one_line(on_file.err)) << on_file.err;
    // Neither a carriage return nor an escape may reach a log file.
    EXPECT_EQ(on_file.err.find_first_of("\r\033"), std::string::npos) << on_file.err;

    // A Steam apply shows the check of the listed files first.
    const fs::path demo = fs::path(CORVANE_BINARY_DIR) / "demo" / "steam";
    // Works on a copy of the demo's installation, because apply creates its result beside the
    // folder it is given and would otherwise write into the build folder.
    fs::copy(demo / "installation", f.dir.path / "installation", fs::copy_options::recursive);
    const terminal_result steam = run_on_terminal({"apply", (demo / "demo_steam.qzpatch").string(), "--steam",
                                                   (f.dir.path / "installation").string(), "--catalogue",
                                                   f.catalogue.string()});
    EXPECT_EQ(steam.status, 0) << steam.terminal;
    EXPECT_EQ(steam.terminal.rfind("\rExtraction des données du patch...", 0), 0u) << steam.terminal;
    EXPECT_EQ(steam.terminal.substr(steam.terminal.size() - 4), "\r\033[K");
}

// The catalogue names the output files; a name that leads out of the output folder, or a member
// that is no text, is refused before anything is written.
TEST(Apply, RefusesACatalogueThatTheWindowRefuses)
{
    ds_fixture f;
    ASSERT_EQ(run_tool(f.make_args()).status, 0);
    const std::string good = read_text(f.catalogue);
    struct bad_case {
        std::string name;
        // The first occurrence of from in the good catalogue is replaced by to. Both include the
        // quotation marks, so the result is still valid JSON.
        std::string from, to;
        // The member that the error line has to name, next to the path of the catalogue.
        std::string part;
    };
    const std::vector<bad_case> cases = {
        {"game name above the folder", "\"jeu patché.cia\"", "\"../jeu.cia\"", "gamename"},
        {"absolute game name", "\"jeu patché.cia\"", "\"" + (f.dir.path / "ailleurs.cia").string() + "\"", "gamename"},
        {"DLC name of ..", "\"dlc patché.cia\"", "\"..\"", "dlcname"},
        {"a member that is no text", "{\"patchtitle\"", "{\"version\": 2, \"patchtitle\"", "version"},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = good;
        text.replace(text.find(c.from), c.from.size(), c.to);
        const fs::path catalogue = f.dir.path / "mauvais.json";
        write_bytes(catalogue, buffer(text.begin(), text.end()));
        // No --dlc is given, yet a bad dlcname must be refused too: the catalogue is checked as a
        // whole, not just the names that this run needs.
        const run_result r = run_tool({"apply", f.patch.string(), "--game", f.original_game.string(), "--output",
                                       f.output.string(), "--settings", f.settings.string(), "--catalogue",
                                       catalogue.string()});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(one_line(r.err)) << r.err;
        EXPECT_NE(r.err.find(c.part), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(catalogue.string()), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(fs::is_empty(f.output));
        // "../jeu.cia" seen from the output folder would be this file, and the absolute name leads
        // to the one below. An empty output folder alone would not show that nothing was written
        // outside it.
        EXPECT_FALSE(fs::exists(f.dir.path / "jeu.cia"));
        EXPECT_FALSE(fs::exists(f.dir.path / "ailleurs.cia"));
    }
}

// Without --settings the tool reads the release settings beside itself, never those of the
// folder it is started from.
TEST(CommandLine, ShippedSettingsAreNeverTakenFromTheWorkingDirectory)
{
    ds_fixture f;
    ASSERT_EQ(run_tool(f.make_args()).status, 0);
    scratch_dir dir;
    // The program is copied to a folder of its own, where at first no release.ini lies beside it.
    const fs::path tool = dir.path / "bin" / "corvane-patch";
    fs::create_directories(tool.parent_path());
    fs::copy_file(kTool, tool);
    const fs::path started_in = dir.path / "ici";
    fs::create_directories(started_in);
    // Valid settings in the folder the program is started from. They hold the right key, so using
    // them by mistake would show as a payload that decrypts.
    fs::copy_file(f.settings, started_in / "release.ini");

    const fs::path before = fs::current_path();
    // The working directory belongs to the whole process and is inherited by the child. It is put
    // back before the checks, so that the other tests do not run from a scratch folder.
    fs::current_path(started_in);
    const run_result without = run_tool({"inspect", f.patch.string()}, tool);
    // The same file is now placed beside the program. Nothing else differs between the two runs,
    // so the changed result can only come from there.
    fs::copy_file(f.settings, tool.parent_path() / "release.ini");
    const run_result beside = run_tool({"inspect", f.patch.string()}, tool);
    fs::current_path(before);

    // Missing settings are no error for inspect: it still shows the rest and says why the payload
    // stayed closed.
    EXPECT_EQ(without.status, 0) << without.err;
    EXPECT_NE(without.out.find("payload not decrypted: no release settings"), std::string::npos) << without.out;
    EXPECT_EQ(beside.status, 0) << beside.err;
    EXPECT_NE(beside.out.find("payload: decrypts"), std::string::npos) << beside.out;
}

// The demo kit makes its patches with its own settings; they are those of demo_release.ini, the
// settings that ship by default, so that both demo patches apply right after the first build.
TEST(DemoKit, MadeWithItsOwnSettingsWhichAreTheDefaultOnes)
{
    const fs::path demo = fs::path(CORVANE_BINARY_DIR) / "demo";
    const engine::release_settings fallback = engine::read_release_settings(CORVANE_DEMO_SETTINGS);
    const engine::release_settings made = engine::read_release_settings(demo / "release.ini");
    EXPECT_EQ(made.patch_key, fallback.patch_key);
    EXPECT_EQ(made.patch_iv, fallback.patch_iv);
    EXPECT_EQ(made.gameromfshash, fallback.gameromfshash);
    EXPECT_EQ(made.dlcromfshash, fallback.dlcromfshash);
    EXPECT_EQ(made.chat_link, fallback.chat_link);
    EXPECT_EQ(made.forum_link, fallback.forum_link);
    // Equal settings would not help if both were out of date. These two lines check that the
    // digests really belong to the demo's original files.
    EXPECT_EQ(engine::md5_hex(engine::getromfs(demo / "3ds" / "original_game.cia")), made.gameromfshash);
    EXPECT_EQ(engine::md5_hex(engine::getdlcromfs(demo / "3ds" / "original_dlc.cia")), made.dlcromfshash);

    scratch_dir dir;
    const fs::path catalogue = write_catalogue(dir.path);
    const run_result ds = run_tool({"apply", (demo / "3ds" / "demo_3ds.qzpatch").string(), "--game",
                                    (demo / "3ds" / "original_game.cia").string(), "--dlc",
                                    (demo / "3ds" / "original_dlc.cia").string(), "--output", dir.path.string(),
                                    "--settings", (demo / "release.ini").string(), "--catalogue", catalogue.string()});
    ASSERT_EQ(ds.status, 0) << ds.err;
    EXPECT_EQ(read_bytes(dir.path / "jeu patché.cia"), read_bytes(demo / "3ds" / "translated_game.cia"));
    EXPECT_EQ(read_bytes(dir.path / "dlc patché.cia"), read_bytes(demo / "3ds" / "translated_dlc.cia"));

    // No --catalogue either: the shipped one serves.
    fs::copy(demo / "steam" / "installation", dir.path / "installation", fs::copy_options::recursive);
    const run_result steam =
        run_tool({"apply", (demo / "steam" / "demo_steam.qzpatch").string(), "--steam", (dir.path / "installation").string()});
    ASSERT_EQ(steam.status, 0) << steam.err;
    EXPECT_EQ(steam.out.rfind("steam\n", 0), 0u) << steam.out;
    // Follows the translated demo file by file, so a file added to the demo later is checked
    // without a change here. A file found only in the copy would not be noticed.
    for (const auto& entry : fs::recursive_directory_iterator(demo / "steam" / "translated")) {
        if (!entry.is_regular_file())
            continue;
        // The path below the translated folder, used to find the same file in the copy that apply
        // made beside the installation.
        const fs::path name = entry.path().lexically_relative(demo / "steam" / "translated");
        SCOPED_TRACE(name.string());
        EXPECT_EQ(read_bytes(dir.path / "VELDRFRPATCH" / name), read_bytes(entry.path()));
    }
}

// The newcomer's path: the window, with the demo's settings, takes both demo patches.
TEST(DemoKit, AppliesInTheWindowWithItsOwnSettings)
{
    const fs::path demo = fs::path(CORVANE_BINARY_DIR) / "demo";
    scratch_dir dir;
    const fs::path resources = dir.path / "resources";
    const fs::path output = dir.path / "sortie";
    fs::create_directories(output);
    testing_support::write_test_resources(resources);
    testing_support::window_options options;
    options.settings = engine::read_release_settings(demo / "release.ini");
    // One set of prepared answers, used for both rounds below. They replace the file and folder
    // dialogs, which nobody could operate in a test.
    auto& answers = testing_support::recorded();

    testing_support::set_up_window(resources, options);
    // The answers must stand in the order in which the handlers below ask for them: patch, game,
    // DLC. Folders have a list of their own.
    answers.file_answers = {app::to_text(demo / "3ds" / "demo_3ds.qzpatch"),
                            app::to_text(demo / "3ds" / "original_game.cia"),
                            app::to_text(demo / "3ds" / "original_dlc.cia")};
    answers.folder_answers = {app::to_text(output)};
    app::explorepatch();
    app::exploregame();
    app::exploredlc();  // the window never enables its button; the handler works all the same
    app::exploreoutput();
    // Checked before the click, because a click on a disabled button does nothing and the failure
    // would only show later as missing files.
    ASSERT_TRUE(app::state.applybutton->isEnabled());
    ::testing::internal::CaptureStdout();
    // click() calls the connected handlers directly, and the test reads the output right
    // afterwards, so the rebuild has to be finished when it returns.
    app::state.applybutton->click();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "3DS\n");
    // The names differ from those in write_catalogue because the window works with the resources
    // folder written above.
    EXPECT_EQ(read_bytes(output / "jeu.cia"), read_bytes(demo / "3ds" / "translated_game.cia"));
    EXPECT_EQ(read_bytes(output / "dlc.cia"), read_bytes(demo / "3ds" / "translated_dlc.cia"));
    // app::state is shared by the whole process, so the first window is taken down before the
    // Steam round sets up another.
    testing_support::tear_down_window();

    fs::copy(demo / "steam" / "installation", dir.path / "installation", fs::copy_options::recursive);
    testing_support::set_up_window(resources, options);
    answers.file_answers = {app::to_text(demo / "steam" / "demo_steam.qzpatch")};
    // For a Steam patch the folder asked for is the installation, not an output folder. The result
    // appears beside it, in the scratch folder.
    answers.folder_answers = {app::to_text(dir.path / "installation")};
    app::explorepatch();
    app::exploreSteamFolder();
    ASSERT_TRUE(app::state.applybutton->isEnabled());
    ::testing::internal::CaptureStdout();
    app::state.applybutton->click();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "steam\n");
    for (const char* name : {"text/dialogue.bin", "ui/font.bin", "models.bin"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(read_bytes(dir.path / "VELDRFRPATCH" / "nativeDX11x64" / name),
                  read_bytes(demo / "steam" / "translated" / "nativeDX11x64" / name));
    }
    testing_support::tear_down_window();
}

}  // namespace
