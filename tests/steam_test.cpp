#include "engine/jobs/steam.hpp"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/files/atomic_file.hpp"
#include "engine/files/fault_point.hpp"
#include "engine/files/thread_count.hpp"
#include "engine/files/free_space.hpp"
#include "engine/files/partial_folder.hpp"
#include "engine/files/unique_fd.hpp"
#include "tests/support/bsdiff_tool.hpp"
#include "tests/support/files.hpp"
#include "tests/support/full_disk.hpp"
#include "tests/support/install_tree.hpp"
#include "tests/support/patch_writer.hpp"
#include "tests/support/tree_snapshot.hpp"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

const char* const kCopying = "copying";
const char* const kReading = "reading_patch";
const char* const kDone = "done";

// One progress event, written short for comparisons: "patching_file 1/3 sub/b.arc".
std::string event_text(const engine::progress& p)
{
    switch (p.stage) {
    case engine::progress_stage::copying:
        return kCopying;
    case engine::progress_stage::reading_patch:
        return kReading;
    case engine::progress_stage::patching_file:
        return "patching_file " + std::to_string(p.index) + "/" + std::to_string(p.count) + " " + p.name;
    case engine::progress_stage::done:
        return kDone;
    case engine::progress_stage::cleaning:
        return "cleaning " + p.name;
    case engine::progress_stage::left_behind:
        return "left " + p.name;
    default:
        return "other";
    }
}

// Each stage once: the byte counts within a stage are left out.
void note(std::vector<std::string>& log, const engine::progress& p)
{
    if (p.bytes_done == 0)
        log.push_back(event_text(p));
}

buffer edited(buffer data, std::uint32_t seed, std::size_t grow)
{
    const buffer noise = random_bytes(grow + 64, seed);
    for (std::size_t i = 0; i < data.size(); i += 97)
        data[i] ^= 0x5A;
    data.insert(data.begin() + std::ptrdiff_t(data.size() / 2), noise.begin(), noise.begin() + 64);
    data.insert(data.end(), noise.begin() + 64, noise.end());
    return data;
}

// The installation's data files, their patched forms and the deltas between them.
const std::vector<steam_data_file>& data_files()
{
    static const std::vector<steam_data_file> files = [] {
        const std::pair<const char*, buffer> originals[] = {
            {"a.arc", random_bytes(4000, 1)},
            {"sub/b.arc", random_bytes(3000, 2)},
            {"Éléments/données été.arc", random_bytes(2000, 3)},
        };
        std::vector<steam_data_file> made;
        for (std::size_t i = 0; i < std::size(originals); ++i) {
            const auto& [name, original] = originals[i];
            made.push_back(make_steam_data_file(name, original, edited(original, std::uint32_t(10 + i), 300 * (i + 1))));
        }
        return made;
    }();
    return files;
}

const steam_data_file& file_named(const std::string& name)
{
    for (const steam_data_file& f : data_files())
        if (f.name == name)
            return f;
    throw std::runtime_error("no data file " + name);
}

steam_entry entry_for(const steam_data_file& f, buffer& area)
{
    return data_file_entries({f}, area).front();
}

// The entries of every data file, in order.
std::vector<steam_entry> all_entries(buffer& area)
{
    return data_file_entries(data_files(), area);
}

// An entry for `f` whose delta makes `patched` of it (instead of f's own patched form).
steam_entry entry_making(const steam_data_file& f, const buffer& patched, buffer& area)
{
    return steam_entries_for({{f.name, f.original, run_bsdiff(f.original, patched)}}, area).front();
}

steam_entry raw_entry(const buffer& name, std::uint32_t offset = 0, std::uint32_t size = 0,
                      const buffer& digest = buffer(16, 0))
{
    return {name, offset, size, digest};
}

// An installation beside which the output folder goes, a patch file, and what patchsteam hands
// back through its parameters.
struct steam_fixture {
    scratch_dir dir;
    fs::path inst = dir.path / "Mon Jeu é";
    fs::path out = dir.path / "VELDRFRPATCH";
    fs::path patch = dir.path / "correctif é.qzpatch";
    fs::path applypath;
    std::vector<std::string> progress;

    steam_fixture()
    {
        write_steam_install(inst, data_files(),
                            {{"nativeDX11x64/untouched.arc", random_bytes(500, 4)},
                             {"docs/lisez-moi.txt", bytes_of("Bonjour\n")}});
        EXPECT_EQ(::chmod((inst / "nativeDX11x64" / "a.arc").c_str(), 0604), 0);
    }

    void write_patch(const std::vector<steam_entry>& entries, const buffer& area,
                     std::optional<std::uint16_t> count = std::nullopt)
    {
        write_bytes(patch, make_steam_patch(entries, area, count));
    }
    // The patch of every data file.
    void write_whole_patch()
    {
        buffer area;
        const std::vector<steam_entry> entries = all_entries(area);
        write_patch(entries, area);
    }

    engine::steam_result run(const fs::path& gamepath)
    {
        return engine::patchsteam(gamepath, patch, applypath, [this](const engine::progress& p) {
            note(progress, p);
        }, engine::default_thread_count());
    }
    engine::steam_result run() { return run(inst); }

    // The output folder holds the whole installation, with the files in `patched` patched and
    // every other data file as it was; every folder keeps the permission bits and times of the
    // installation's, even where a file was replaced (or a replacement failed) inside it.
    void expect_output(const std::set<std::string>& patched) const
    {
        tree_snapshot copy = snapshot_tree(out);
        tree_snapshot source = snapshot_tree(inst);
        for (const steam_data_file& f : data_files()) {
            const std::string rel = "nativeDX11x64/" + f.name;
            SCOPED_TRACE(rel);
            EXPECT_EQ(read_bytes(out / rel), patched.count(f.name) ? f.patched : f.original);
            copy.erase(rel);
            source.erase(rel);
        }
        EXPECT_EQ(copy, source);
    }
};

}  // namespace

TEST(Patchsteam, PatchesTheMatchingFilesOfTheCopyAndCountsThem)
{
    steam_fixture fx;
    const tree_snapshot before = snapshot_tree(fx.inst);
    buffer area;
    std::vector<steam_entry> entries = all_entries(area);
    entries[1].digest[0] ^= 1;  // sub/b.arc is not the expected file: left as copied
    fx.write_patch(entries, area);
    const tree_snapshot patch_before = {{"patch", snapshot_entry(fx.patch)}};

    const engine::steam_result r = fx.run();
    EXPECT_EQ(r.count, 3);
    EXPECT_EQ(r.success, 2);
    EXPECT_EQ(fx.applypath, fx.out);
    EXPECT_EQ(fx.progress,
              (std::vector<std::string>{kReading, kCopying, "patching_file 0/3 a.arc",
                                        "patching_file 1/3 sub/b.arc",
                                        "patching_file 2/3 Éléments/données été.arc", kDone}));
    fx.expect_output({"a.arc", "Éléments/données été.arc"});
    // A patched file keeps the permission bits of the copy that it replaces.
    struct stat st {};
    ASSERT_EQ(::stat((fx.out / "nativeDX11x64" / "a.arc").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(snapshot_tree(fx.inst), before);
    EXPECT_EQ((tree_snapshot{{"patch", snapshot_entry(fx.patch)}}), patch_before);
    EXPECT_TRUE(hidden_copies(fx.dir.path).empty());

    // The output folder is never removed: the next apply finds it.
    fx.progress.clear();
    const engine::steam_result again = fx.run();
    EXPECT_EQ(again.count, -1);
    EXPECT_EQ(again.success, -1);
    EXPECT_TRUE(fx.progress.empty());
}

// A folder without write permission in the installation is copied as it is; replacing a file in
// it still works, as writing over the file would have, and the folder keeps its bits and times.
// (Root may write anywhere: run as another user, this also shows the permission lifted and put
// back.)
TEST(Patchsteam, ReplacesFilesInFoldersWithoutWritePermission)
{
    steam_fixture fx;
    const fs::path sub = fx.inst / "nativeDX11x64" / "sub";
    set_times(sub, 1000000000, 0, 1000000000, 0);
    ASSERT_EQ(::chmod(sub.c_str(), 0555), 0);
    buffer area;
    fx.write_patch({entry_for(file_named("sub/b.arc"), area)}, area);

    const engine::steam_result r = fx.run();
    EXPECT_EQ(r.count, 1);
    EXPECT_EQ(r.success, 1);
    fx.expect_output({"sub/b.arc"});
}

TEST(Patchsteam, ExistingOutputFolderGivesMinusOneAndDoesNothing)
{
    steam_fixture fx;
    fs::create_directory(fx.out);
    fx.applypath = "before";
    // No patch file at all: it is not opened.
    const engine::steam_result r = fx.run();
    EXPECT_EQ(r.count, -1);
    EXPECT_EQ(r.success, -1);
    EXPECT_EQ(fx.applypath, fx.out);
    EXPECT_TRUE(fx.progress.empty());
    EXPECT_TRUE(fs::is_empty(fx.out));
}

// "Mon Jeu é/" names the same folder as "Mon Jeu é": the output goes beside it either way.
TEST(Patchsteam, OutputGoesBesideTheInstallationHoweverItIsSpelled)
{
    steam_fixture fx;
    fx.write_patch({}, {});
    const std::string base = fx.inst.string();
    const std::string spellings[] = {base + "/", base + "//", base + "/.", base + "/./",
                                     base + "/../Mon Jeu é", base};
    bool first = true;
    for (const std::string& spelling : spellings) {
        SCOPED_TRACE(spelling);
        fx.applypath.clear();
        const engine::steam_result r = fx.run(spelling);
        EXPECT_EQ(fx.applypath, fx.out);
        EXPECT_EQ(r.count, first ? 0 : -1);
        EXPECT_EQ(r.success, first ? 0 : -1);
        first = false;
    }
    EXPECT_FALSE(fs::exists(fx.inst / "VELDRFRPATCH"));
    fx.expect_output({});
}

// An installation whose output folder would lie inside it ("/" is the plain case; here a link
// that names a folder from inside it) fails before anything is created.
TEST(Patchsteam, InstallationHoldingItsOwnOutputFolderFailsBeforeCreatingIt)
{
    steam_fixture fx;
    fx.write_patch({}, {});
    fs::create_directory_symlink("..", fx.inst / "docs" / "back");  // names the installation
    const tree_snapshot before = snapshot_tree(fx.inst);
    EXPECT_THROW(fx.run(fx.inst / "docs" / "back"), std::runtime_error);
    EXPECT_EQ(fx.applypath, fx.inst / "docs" / "VELDRFRPATCH");
    EXPECT_FALSE(fs::exists(fx.inst / "docs" / "VELDRFRPATCH"));
    EXPECT_EQ(snapshot_tree(fx.inst), before);

    // No installation chosen: nothing to copy, and the working folder is not taken for one.
    fx.progress.clear();
    EXPECT_THROW(fx.run(""), std::runtime_error);
    EXPECT_TRUE(fx.progress.empty());
}

// "/" as the installation: the output would be "/VELDRFRPATCH", inside it. Tried in a child process
// whose root is a scratch folder (chroot, in a user namespace when not root), so that a fault
// could only ever copy that folder.
TEST(Patchsteam, RootFolderAsInstallationFailsBeforeCreatingAnything)
{
    scratch_dir dir;
    fs::create_directories(dir.path / "nativeDX11x64");
    write_bytes(dir.path / "nativeDX11x64" / "a.arc", bytes_of("a"));
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::geteuid() != 0 && ::unshare(CLONE_NEWUSER) != 0)
            ::_exit(77);
        if (::chroot(dir.path.c_str()) != 0 || ::chdir("/") != 0)
            ::_exit(77);
        fs::path applypath;
        std::vector<std::string> progress;
        try {
            engine::patchsteam("/", "/correctif.qzpatch", applypath,
                               [&](const engine::progress& p) { note(progress, p); }, 1);
            ::_exit(1);  // no failure at all
        } catch (const std::runtime_error&) {
        }
        if (applypath != "/VELDRFRPATCH")
            ::_exit(2);
        ::_exit(::access("/VELDRFRPATCH", F_OK) == 0 ? 3 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "cannot change the root folder here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no failure, 2: wrong applypath, 3: output created";
    EXPECT_FALSE(fs::exists(dir.path / "VELDRFRPATCH"));
}

// Every odd entry of an installation is left out and named; the rest is copied and nothing is
// patched.
TEST(Patchsteam, InstallationWithOddEntriesIsCopiedWithoutThem)
{
    steam_fixture fx;
    const odd_tree tree = make_odd_tree(fx.inst, fx.out);
    fx.write_patch({}, {});
    const tree_snapshot before = snapshot_tree(fx.inst);
    std::string message;
    try {
        fx.run();
    } catch (const std::runtime_error& e) {
        message = e.what();
    }
    for (const std::string& entry : tree.failing)
        EXPECT_NE(message.find((fx.inst / entry).string() + " ("), std::string::npos) << entry;
    // The copy has its final name by the time the message is read, and the message gives that one.
    EXPECT_NE(message.find(" to " + fx.out.string() + ": "), std::string::npos) << message;
    EXPECT_EQ(message.find(".VELDRFRPATCH."), std::string::npos) << message;
    EXPECT_TRUE(hidden_copies(fx.dir.path).empty());
    EXPECT_EQ(fx.progress, (std::vector<std::string>{kReading, kCopying}));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(fx.out / "folder_link" / "caractères-ñ.bin")));
    for (const steam_data_file& f : data_files())
        EXPECT_EQ(read_bytes(fx.out / "nativeDX11x64" / f.name), f.original);
    EXPECT_EQ(snapshot_tree(fx.inst), before);
}

// Each failing step, and what the output folder holds afterwards.
TEST(Patchsteam, FailuresLeaveWhatWasDoneBeforeThem)
{
    const buffer bad_utf8 = [] {
        buffer name(70, 'x');
        name.push_back(0xE2);  // "€" (E2 82 AC) cut by the end of the 72-byte field
        name.push_back(0x82);
        name.push_back(0xAC);
        return name;
    }();
    enum class holds { nothing, nothing_new, copy_without_entry, copy_first_patched };
    struct failure_case {
        const char* what;
        // Adds the entries that follow a valid first entry for a.arc (or changes the fixture).
        std::function<void(steam_fixture&, std::vector<steam_entry>&, buffer&)> arrange;
        holds output;
        std::string last_progress;
    };
    const std::vector<failure_case> cases = {
        {"a file named VELDRFRPATCH beside the installation",
         [](steam_fixture& fx, auto&, auto&) { write_bytes(fx.out, bytes_of("a file")); },
         holds::nothing_new, kCopying},
        {"an entry of the installation that cannot be copied",
         [](steam_fixture& fx, auto&, auto&) {
             fs::create_symlink("nowhere", fx.inst / "docs" / "dangling");
         },
         holds::copy_without_entry, kCopying},
        {"no patch file", [](steam_fixture& fx, auto&, auto&) { fx.patch = fx.dir.path / "absent"; },
         holds::nothing, kReading},
        {"a name that is not valid UTF-8",
         [&](steam_fixture&, auto& entries, auto&) { entries.push_back(raw_entry(bad_utf8)); },
         holds::nothing, kReading},
        {"an empty name",
         [](steam_fixture&, auto& entries, auto&) { entries.push_back(raw_entry(buffer(72, 0))); },
         holds::nothing, kReading},
        {"an absolute name",
         [](steam_fixture&, auto& entries, auto&) {
             entries.push_back(raw_entry(bytes_of("/etc/hostname")));
         },
         holds::nothing, kReading},
        {"a \"..\" component",
         [](steam_fixture&, auto& entries, auto&) {
             entries.push_back(raw_entry(bytes_of("sub/../../docs/lisez-moi.txt")));
         },
         holds::nothing, kReading},
        {"a listed file missing from the installation",
         [](steam_fixture&, auto& entries, auto&) {
             entries.push_back(raw_entry(bytes_of("absent.arc")));
         },
         holds::nothing, kReading},
        {"a delta that starts past the end of the data area (empty)",
         [](steam_fixture&, auto& entries, auto& area) {
             steam_entry e = entry_for(file_named("sub/b.arc"), area);
             e.offset = std::uint32_t(area.size());
             entries.push_back(e);
         },
         holds::copy_first_patched, "patching_file 1/2 sub/b.arc"},
        {"a delta that does not fit the file",
         [](steam_fixture&, auto& entries, auto& area) {
             steam_entry e = entry_for(file_named("sub/b.arc"), area);
             const buffer garbage = random_bytes(100, 77);
             e.offset = std::uint32_t(area.size());
             e.size = std::uint32_t(garbage.size());
             area.insert(area.end(), garbage.begin(), garbage.end());
             entries.push_back(e);
         },
         holds::copy_first_patched, "patching_file 1/2 sub/b.arc"},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.what);
        steam_fixture fx;
        buffer area;
        std::vector<steam_entry> entries = {entry_for(file_named("a.arc"), area)};
        c.arrange(fx, entries, area);
        if (fx.patch.filename() != "absent")
            fx.write_patch(entries, area);
        const tree_snapshot before = snapshot_tree(fx.inst);

        EXPECT_THROW(fx.run(), std::runtime_error);
        EXPECT_EQ(fx.applypath, fx.out);
        ASSERT_FALSE(fx.progress.empty());
        EXPECT_EQ(fx.progress.back(), c.last_progress);
        EXPECT_EQ(snapshot_tree(fx.inst), before);
        EXPECT_TRUE(hidden_copies(fx.dir.path).empty());
        switch (c.output) {
        case holds::nothing:
            EXPECT_FALSE(fs::exists(fs::symlink_status(fx.out)));
            break;
        case holds::nothing_new:
            EXPECT_EQ(text_of(read_bytes(fx.out)), "a file");
            break;
        case holds::copy_without_entry:
            EXPECT_FALSE(fs::exists(fs::symlink_status(fx.out / "docs" / "dangling")));
            EXPECT_TRUE(fs::exists(fx.out / "docs" / "lisez-moi.txt"));
            for (const steam_data_file& f : data_files())
                EXPECT_EQ(read_bytes(fx.out / "nativeDX11x64" / f.name), f.original);
            break;
        case holds::copy_first_patched:
            fx.expect_output({"a.arc"});
            break;
        }
        // What a failure left stays, and the next apply for this installation finds it.
        if (c.output != holds::nothing_new && c.output != holds::nothing) {
            EXPECT_EQ(fx.run().count, -1);
        }
    }
}

// The file table: names with NUL bytes, whole 72-byte names, repeated names, a table cut short.
TEST(Patchsteam, ReadsTheFileTableByItsShortFileRules)
{
    // No entries: the full copy and (0, 0).
    {
        steam_fixture fx;
        fx.write_patch({}, bytes_of("unused data area"));
        const engine::steam_result r = fx.run();
        EXPECT_EQ(r.count, 0);
        EXPECT_EQ(r.success, 0);
        EXPECT_EQ(fx.progress, (std::vector<std::string>{kReading, kCopying, kDone}));
        fx.expect_output({});
    }
    // NUL bytes anywhere in the name field are dropped and the parts joined.
    {
        steam_fixture fx;
        buffer area;
        steam_entry e = entry_for(file_named("sub/b.arc"), area);
        e.name = {0, 's', 'u', 0, 0, 'b', '/', 'b', 0, '.', 'a', 'r', 'c'};
        fx.write_patch({e}, area);
        const engine::steam_result r = fx.run();
        EXPECT_EQ(r.success, 1);
        EXPECT_EQ(fx.progress[2], "patching_file 0/1 sub/b.arc");
        fx.expect_output({"sub/b.arc"});
    }
    // A delta range whose end passes 2^32 is clipped to the data area, not wrapped around.
    {
        steam_fixture fx;
        buffer area = random_bytes(40, 20);  // bytes before the delta
        steam_entry e = entry_for(file_named("sub/b.arc"), area);
        e.size = 0xFFFFFFFFu;
        fx.write_patch({e}, area);
        EXPECT_EQ(fx.run().success, 1);
        fx.expect_output({"sub/b.arc"});
    }
    // A name that fills all 72 bytes is used whole.
    {
        steam_fixture fx;
        const std::string long_name = "sub/" + std::string(64, 'n') + ".arc";
        ASSERT_EQ(long_name.size(), 72u);
        const steam_data_file& b = file_named("sub/b.arc");
        write_bytes(fx.inst / "nativeDX11x64" / long_name, b.original);
        buffer area;
        std::vector<steam_entry> entries = steam_entries_for({{long_name, b.original, b.delta}}, area);
        fx.write_patch(entries, area);
        EXPECT_EQ(fx.run().success, 1);
        EXPECT_EQ(read_bytes(fx.out / "nativeDX11x64" / long_name), b.patched);
    }
    // Two entries of one name: both read the unpatched file; the later one's result stays.
    {
        steam_fixture fx;
        const steam_data_file& a = file_named("a.arc");
        const buffer other = edited(a.original, 99, 10);
        buffer area;
        std::vector<steam_entry> entries = {entry_for(a, area)};
        entries.push_back(entry_making(a, other, area));
        fx.write_patch(entries, area);
        const engine::steam_result r = fx.run();
        EXPECT_EQ(r.count, 2);
        EXPECT_EQ(r.success, 2);
        EXPECT_EQ(read_bytes(fx.out / "nativeDX11x64" / "a.arc"), other);
    }
    // A table cut short: an entry cut inside its digest never matches, so here nothing matches
    // and the folder is refused; one wholly past the end has the empty name and fails. Either way
    // before anything is copied. A huge count is no allocation of that size.
    for (const std::uint16_t count : {std::uint16_t(2), std::uint16_t(3), std::uint16_t(65535)}) {
        SCOPED_TRACE(count);
        steam_fixture fx;
        buffer area;
        std::vector<steam_entry> entries = {entry_for(file_named("a.arc"), area),
                                            entry_for(file_named("sub/b.arc"), area)};
        entries[0].digest[5] ^= 0xFF;
        const buffer full = make_steam_patch(entries, {}, count);
        write_bytes(fx.patch, truncated(full, 16 + 96 + 90));  // the second digest keeps 10 bytes
        if (count == 2) {
            const engine::steam_result r = fx.run();
            EXPECT_EQ(r.count, 2);
            EXPECT_EQ(r.success, 0);
            EXPECT_TRUE(r.wrong_installation);
        } else {
            EXPECT_NE(message_of([&] { fx.run(); }).find("file entry 2 of the patch"), std::string::npos);
        }
        EXPECT_EQ(fx.progress.back(), kReading);
        EXPECT_FALSE(fs::exists(fx.out));
        EXPECT_TRUE(hidden_copies(fx.dir.path).empty());
    }
}

// A full disk while a patched file is written: the copied file stays whole under its name and no
// partial file is left beside it; the files patched before stay patched.
TEST(Patchsteam, FullDiskWhilePatchingKeepsTheCopiedFile)
{
    steam_fixture fx;
    const steam_data_file& a = file_named("a.arc");
    const steam_data_file& b = file_named("sub/b.arc");
    // b's patched form grows far past the size limit; everything copied stays under it.
    const buffer big = edited(b.original, 5, 40000);
    buffer area;
    std::vector<steam_entry> entries = {entry_for(a, area)};
    entries.push_back(entry_making(b, big, area));
    fx.write_patch(entries, area);
    const tree_snapshot before = snapshot_tree(fx.inst);

    EXPECT_EQ(run_under_file_size_limit(16384, [&] { fx.run(); }), 1);

    fx.expect_output({"a.arc"});
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(fx.out / "nativeDX11x64" / "sub"))
        names.insert(e.path().filename().string());
    EXPECT_EQ(names, std::set<std::string>{"b.arc"});
    EXPECT_EQ(snapshot_tree(fx.inst), before);
}

// Another apply may create the output folder between the check and the copy: that is the
// existing-folder outcome, and that folder is left as the other apply has it.
TEST(Patchsteam, OutputFolderCreatedMeanwhileGivesMinusOne)
{
    steam_fixture fx;
    buffer area;
    fx.write_patch({entry_for(file_named("a.arc"), area)}, area);
    std::vector<std::string> seen;
    const engine::steam_result r =
        engine::patchsteam(fx.inst, fx.patch, fx.applypath, [&](const engine::progress& p) {
            note(seen, p);
            if (p.stage == engine::progress_stage::copying)
                fs::create_directory(fx.out);
        }, 1);
    EXPECT_EQ(r.count, -1);
    EXPECT_EQ(r.success, -1);
    EXPECT_EQ(fx.applypath, fx.out);
    EXPECT_EQ(seen, (std::vector<std::string>{kReading, kCopying}));
    EXPECT_TRUE(fs::is_empty(fx.out));

    // A file created meanwhile is no folder that exists: the copy fails, as it does for a file
    // that was there from the start.
    steam_fixture other;
    other.write_patch({}, {});
    EXPECT_THROW(engine::patchsteam(other.inst, other.patch, other.applypath,
                                    [&](const engine::progress& p) {
                                        if (p.stage == engine::progress_stage::copying)
                                            write_bytes(other.out, bytes_of("un fichier"));
                                    }, 1),
                 std::runtime_error);
}

// With the patch's bytes handed over, the file is never opened: the same result from bytes whose
// file is gone.
TEST(Patchsteam, PatchBytesReadByTheCallerAreUsedAsTheyAre)
{
    steam_fixture fx;
    buffer area;
    const std::vector<steam_entry> entries = all_entries(area);
    const buffer patch = make_steam_patch(entries, area);
    const engine::steam_result r = engine::patchsteam(
        fx.inst, engine::byte_view(patch), fx.dir.path / "absent.qzpatch", fx.applypath,
        [&](const engine::progress& p) { note(fx.progress, p); }, engine::default_thread_count());
    EXPECT_EQ(r.count, 3);
    EXPECT_EQ(r.success, 3);
    EXPECT_FALSE(fs::exists(fx.dir.path / "absent.qzpatch"));
    EXPECT_EQ(fx.progress.size(), 6u);
    fx.expect_output({"a.arc", "sub/b.arc", "Éléments/données été.arc"});
}

// A copy whose top folder may not be written to (the installation's own bits) still takes its
// final name, and keeps those bits and its times.
TEST(Patchsteam, ReadOnlyInstallationFolderIsCopiedAndNamed)
{
    steam_fixture fx;
    buffer area;
    fx.write_patch({entry_for(file_named("a.arc"), area)}, area);
    set_times(fx.inst, 1100000000, 5, 1200000000, 7);
    ASSERT_EQ(::chmod(fx.inst.c_str(), 0555), 0);
    const engine::steam_result r = fx.run();
    ASSERT_EQ(::chmod(fx.inst.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(fx.out.c_str(), 0755), 0);
    set_times(fx.out, 1100000000, 5, 1200000000, 7);  // compared below with the restored bits
    EXPECT_EQ(r.success, 1);
    fx.expect_output({"a.arc"});
    EXPECT_TRUE(hidden_copies(fx.dir.path).empty());
}

namespace {

// The child's hook: killed at the first file replacement.
void kill_when_replacing(const char* step)
{
    if (std::string(step) == "steam-file-replacing")
        ::kill(::getpid(), SIGKILL);
}

// The hook of the concurrent apply below: another apply's folder takes the name first.
fs::path concurrent_output;
void create_output_first(const char* step)
{
    if (std::string(step) == "steam-placing") {
        fs::create_directory(concurrent_output);
        write_bytes(concurrent_output / "autre.txt", bytes_of("autre"));
    }
}

struct hook_reset {
    ~hook_reset() { engine::set_fault_hook(nullptr); }
};

// Writes a marker as the program does, so that a hand-made folder has a dead writer's form.
void write_marker(const fs::path& folder, const std::string& text = "corvane partial folder\n")
{
    write_bytes(folder / engine::kPartialMarker, bytes_of(text));
}

// `depth` nested folders "d" under `top` (a path too long for the kernel to take whole), each
// fifth one without write permission, with a file at the bottom.
void make_deep_tree(const fs::path& top, int depth)
{
    engine::unique_fd at(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(at);
    for (int i = 0; i < depth; ++i) {
        ASSERT_EQ(::mkdirat(at.fd, "d", 0755), 0) << i;
        engine::unique_fd down(::openat(at.fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(down) << i;
        if (i % 5 == 4) {
            ASSERT_EQ(::fchmod(at.fd, 0555), 0);
        }
        at = std::move(down);
    }
    engine::unique_fd file(::openat(at.fd, "fond.bin", O_WRONLY | O_CREAT | O_CLOEXEC, 0444));
    ASSERT_TRUE(file);
}

}  // namespace

// An apply killed on the way leaves no VELDRFRPATCH, only its hidden copy; the next apply says that
// it removes it, removes it, and makes the whole copy.
TEST(Patchsteam, KilledApplyLeavesOnlyAHiddenCopyThatTheNextApplyRemoves)
{
    steam_fixture fx;
    fx.write_whole_patch();

    const pid_t pid = ::fork();
    if (pid == 0) {
        engine::set_fault_hook(kill_when_replacing);
        try {
            fx.run();
        } catch (...) {
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_FALSE(fs::exists(fs::symlink_status(fx.out)));
    const std::set<std::string> left = hidden_copies(fx.dir.path);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(engine::is_partial_folder_name(*left.begin(), "VELDRFRPATCH"));

    const engine::steam_result r = fx.run();
    EXPECT_EQ(r.count, 3);
    EXPECT_EQ(r.success, 3);
    ASSERT_FALSE(fx.progress.empty());
    EXPECT_EQ(fx.progress.front(), "cleaning " + (fx.dir.path / *left.begin()).string());
    EXPECT_EQ(fx.progress[1], kReading);
    EXPECT_EQ(fx.progress[2], kCopying);
    fx.expect_output({"a.arc", "sub/b.arc", "Éléments/données été.arc"});
    EXPECT_TRUE(hidden_copies(fx.dir.path).empty());
}

// Only abandoned copies of this program's own form go, whole, however deep; nothing they link to
// and nothing mounted inside one is touched; everything that merely looks like one stays.
TEST(Patchsteam, RemovesOnlyAbandonedCopiesAndNothingBeyondThem)
{
    steam_fixture fx;
    fx.write_patch({}, {});
    const fs::path& d = fx.dir.path;
    // Outside, reached from the abandoned copy by links.
    const fs::path outside = d / "dehors";
    fs::create_directories(outside / "sous");
    write_bytes(outside / "sous" / "garder.txt", bytes_of("à garder"));
    write_bytes(d / "fichier dehors.txt", bytes_of("aussi"));

    const fs::path abandoned = d / ".VELDRFRPATCH.76-abcd.part";
    fs::create_directories(abandoned / "VELDRFRPATCH" / "nativeDX11x64");
    write_marker(abandoned);
    write_bytes(abandoned / "VELDRFRPATCH" / "nativeDX11x64" / "a.arc", bytes_of("coupé"));
    fs::create_directory_symlink(outside, abandoned / "VELDRFRPATCH" / "lien dossier");
    fs::create_symlink(d / "fichier dehors.txt", abandoned / "VELDRFRPATCH" / "lien fichier");
    make_deep_tree(abandoned / "VELDRFRPATCH", 3000);
    ASSERT_EQ(::chmod((abandoned / "VELDRFRPATCH" / "nativeDX11x64").c_str(), 0500), 0);

    // Look-alikes that must stay.
    const fs::path unmarked = d / ".VELDRFRPATCH.77-abc.part";
    fs::create_directories(unmarked / "VELDRFRPATCH");
    const fs::path held = d / ".VELDRFRPATCH.78-abd.part";
    fs::create_directories(held / "VELDRFRPATCH");
    write_marker(held);
    const engine::unique_fd lock(::open((held / engine::kPartialMarker).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(lock.fd, LOCK_EX | LOCK_NB), 0);  // a live writer
    const fs::path foreign = d / ".VELDRFRPATCH.79-abe.part";
    fs::create_directories(foreign / "VELDRFRPATCH");
    write_marker(foreign, "autre chose\n");
    const fs::path misnamed = d / ".VELDRFRPATCH.x-1.part";
    fs::create_directories(misnamed / "VELDRFRPATCH");
    write_marker(misnamed);
    const fs::path other_name = d / ".AUTRE.81-abc.part";
    fs::create_directories(other_name / "AUTRE");
    write_marker(other_name);
    const fs::path linked_target = d / "cible";
    fs::create_directories(linked_target / "VELDRFRPATCH");
    write_marker(linked_target);
    const fs::path linked = d / ".VELDRFRPATCH.80-abf.part";
    fs::create_directory_symlink(linked_target, linked);
    // An empty one (its writer stopped just after removing its marker) goes silently.
    const fs::path empty = d / ".VELDRFRPATCH.82-ac0.part";
    fs::create_directory(empty);

    // A filesystem mounted inside an abandoned copy is never entered; that copy stays, marked.
    const fs::path mounted_copy = d / ".VELDRFRPATCH.83-ac1.part";
    fs::create_directories(mounted_copy / "VELDRFRPATCH" / "disque");
    write_marker(mounted_copy);
    small_tmpfs disk(1 << 20, mounted_copy / "VELDRFRPATCH" / "disque");
    if (disk.mounted)
        write_bytes(disk.path / "monté.txt", bytes_of("monté"));
    else
        fs::remove_all(mounted_copy);

    // A bind mount of a folder of the same filesystem is another mount all the same.
    const fs::path bound_copy = d / ".VELDRFRPATCH.84-ac2.part";
    fs::create_directories(bound_copy / "VELDRFRPATCH" / "lié");
    write_marker(bound_copy);
    struct bind_mount {
        fs::path at;
        bool mounted = false;
        ~bind_mount()
        {
            if (mounted)
                (void)::umount2(at.c_str(), MNT_DETACH);
        }
    } bound{bound_copy / "VELDRFRPATCH" / "lié"};
    bound.mounted = ::mount(outside.c_str(), bound.at.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (!bound.mounted)
        fs::remove_all(bound_copy);

    const tree_snapshot outside_before = snapshot_tree(outside);
    const engine::steam_result r = fx.run();
    EXPECT_EQ(r.count, 0);

    // Said only of what was removed; the copies that stay are told as such.
    std::vector<std::string> expected;
    expected.push_back("cleaning " + abandoned.string());
    if (disk.mounted)
        expected.push_back("left " + mounted_copy.string());
    if (bound.mounted)
        expected.push_back("left " + bound_copy.string());
    std::vector<std::string> cleaning;
    for (const std::string& e : fx.progress)
        if (e.rfind("cleaning ", 0) == 0 || e.rfind("left ", 0) == 0)
            cleaning.push_back(e);
    std::sort(cleaning.begin(), cleaning.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(cleaning, expected);
    EXPECT_FALSE(fs::exists(fs::symlink_status(abandoned)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(empty)));
    EXPECT_EQ(snapshot_tree(outside), outside_before);
    EXPECT_EQ(text_of(read_bytes(d / "fichier dehors.txt")), "aussi");
    for (const fs::path& kept : {unmarked, held, foreign, misnamed, other_name}) {
        SCOPED_TRACE(kept.string());
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(kept)));
    }
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(linked)));
    EXPECT_TRUE(fs::exists(linked_target / engine::kPartialMarker));
    EXPECT_TRUE(fs::exists(linked_target / "VELDRFRPATCH"));
    if (disk.mounted) {
        EXPECT_EQ(text_of(read_bytes(disk.path / "monté.txt")), "monté");
        EXPECT_TRUE(fs::exists(mounted_copy / engine::kPartialMarker));
    }
    if (bound.mounted) {
        EXPECT_TRUE(fs::exists(bound_copy / engine::kPartialMarker));
    }
    fx.expect_output({});
}

// A copy that the free space cannot hold fails before anything is created, naming the folder,
// the space needed and the space free. (tmpfs clones nothing, so the whole size is needed.)
// A file of the game named as a dead writer's temporary file of a patched file is the game's: it
// is copied and stays, even where the name alone would mark it as a leftover (ramfs keeps no
// extended attributes, so the name's check is the mark there).
TEST(Patchsteam, NeverRemovesAFileOfTheCopyThatLooksLikeALeftover)
{
    ramfs_disk disk;
    if (!disk.mounted)
        GTEST_SKIP() << "no ramfs mount (needs root)";
    const steam_data_file& f = file_named("a.arc");
    const fs::path data = disk.path / "Jeu" / "nativeDX11x64";
    fs::create_directories(data);
    write_bytes(data / f.name, f.original);
    std::string look_alike;
    {
        const named_temporaries named;
        engine::atomic_output real(data / f.name);
        look_alike = real.temporary_name;
    }
    ASSERT_TRUE(engine::is_temporary_name(look_alike, f.name));
    write_bytes(data / look_alike, bytes_of("du jeu"));
    buffer area;
    const std::vector<steam_entry> entries = {entry_for(f, area)};
    const fs::path patch = disk.path / "p.qzpatch";
    write_bytes(patch, make_steam_patch(entries, area));
    fs::path applypath;
    const engine::steam_result r = engine::patchsteam(disk.path / "Jeu", patch, applypath, {}, engine::default_thread_count());
    EXPECT_EQ(r.success, 1);
    const fs::path copied = disk.path / "VELDRFRPATCH" / "nativeDX11x64";
    EXPECT_EQ(read_bytes(copied / f.name), f.patched);
    EXPECT_EQ(text_of(read_bytes(copied / look_alike)), "du jeu");
    EXPECT_EQ(text_of(read_bytes(data / look_alike)), "du jeu");
}

TEST(Patchsteam, TooLittleFreeSpaceFailsBeforeCopying)
{
    small_tmpfs disk(1 << 20);
    if (!disk.mounted)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    const fs::path inst = disk.path / "Mon Jeu";
    fs::create_directories(inst / "nativeDX11x64");
    write_bytes(inst / "nativeDX11x64" / "gros.arc", random_bytes(600000, 8));
    write_bytes(inst / "lisez-moi.txt", bytes_of("Bonjour\n"));
    scratch_dir elsewhere;
    const fs::path patch = elsewhere.path / "correctif.qzpatch";
    write_bytes(patch, make_steam_patch({}, {}));
    const std::uint64_t free_before = engine::free_space(disk.path);

    fs::path applypath;
    std::vector<std::string> progress;
    const std::string message = message_of([&] {
        engine::patchsteam(inst, patch, applypath,
                           [&](const engine::progress& p) { note(progress, p); }, 1);
    });
    EXPECT_NE(message.find("not enough free space in " + disk.path.string()), std::string::npos) << message;
    // The blocks that the files take count, whole pages on a tmpfs.
    struct stat big {}, small {};
    ASSERT_EQ(::stat((inst / "nativeDX11x64" / "gros.arc").c_str(), &big), 0);
    ASSERT_EQ(::stat((inst / "lisez-moi.txt").c_str(), &small), 0);
    const std::uint64_t needed = std::uint64_t(big.st_blocks + small.st_blocks) * 512;
    EXPECT_GE(needed, 600000u + 8);
    EXPECT_NE(message.find(engine::size_text(needed) + " needed"), std::string::npos) << message;
    EXPECT_NE(message.find(engine::size_text(free_before) + " free"), std::string::npos) << message;
    EXPECT_EQ(progress, (std::vector<std::string>{kReading, kCopying}));
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(disk.path))
        names.insert(e.path().filename().string());
    EXPECT_EQ(names, std::set<std::string>{"Mon Jeu"});
}

// A game whose files have holes needs room for their data only, and its copy keeps the holes.
TEST(Patchsteam, SparseGameIsCopiedWhereItsDataFit)
{
    small_tmpfs disk(4 << 20);
    if (!disk.mounted)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    const fs::path inst = disk.path / "Mon Jeu";
    const fs::path sparse = inst / "nativeDX11x64" / "creux.arc";
    fs::create_directories(sparse.parent_path());
    const buffer data = random_bytes(65536, 9);
    {
        const engine::unique_fd fd(::open(sparse.c_str(), O_WRONLY | O_CREAT, 0644));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::pwrite(fd.fd, data.data(), data.size(), off_t(512) << 20), ssize_t(data.size()));
        ASSERT_EQ(::ftruncate(fd.fd, off_t(1) << 30), 0);
    }
    scratch_dir elsewhere;
    const fs::path patch = elsewhere.path / "correctif.qzpatch";
    write_bytes(patch, make_steam_patch({}, {}));

    fs::path applypath;
    const engine::steam_result r = engine::patchsteam(inst, patch, applypath, {}, engine::default_thread_count());
    EXPECT_EQ(r.count, 0);
    const fs::path copied = disk.path / "VELDRFRPATCH" / "nativeDX11x64" / "creux.arc";
    struct stat st {};
    ASSERT_EQ(::stat(copied.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, off_t(1) << 30);
    EXPECT_LE(st.st_blocks * 512, 1 << 20);
    buffer back(data.size());
    const engine::unique_fd fd(::open(copied.c_str(), O_RDONLY));
    ASSERT_EQ(::pread(fd.fd, back.data(), back.size(), off_t(512) << 20), ssize_t(back.size()));
    EXPECT_EQ(back, data);
}

// On a filesystem where every listing sets the folder's access time, the copy's folders, its top
// folder included, keep the installation's times, also around a patched file.
TEST(Patchsteam, CopyKeepsEveryFolderTimeWhereListingsSetAccessTimes)
{
    small_tmpfs disk(16 << 20, MS_STRICTATIME);
    if (!disk.mounted)
        GTEST_SKIP() << "cannot mount a strictatime tmpfs here (needs root)";
    const fs::path inst = disk.path / "Mon Jeu";
    const std::vector<std::string> folders = {"", "docs", "nativeDX11x64", "nativeDX11x64/sub",
                                              "nativeDX11x64/vide"};
    for (const std::string& f : folders)
        fs::create_directories(inst / f);
    const steam_data_file& b = file_named("sub/b.arc");
    write_bytes(inst / "nativeDX11x64" / b.name, b.original);
    write_bytes(inst / "docs" / "lisez-moi.txt", bytes_of("Bonjour\n"));
    for (std::size_t i = 0; i < folders.size(); ++i) {
        const struct timespec times[2] = {{1100000000 + long(i), 7}, {1000000000 + long(i), 9}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (inst / folders[i]).c_str(), times, 0), 0);
    }
    scratch_dir elsewhere;
    const fs::path patch = elsewhere.path / "correctif.qzpatch";
    buffer area;
    const steam_entry entry = entry_for(b, area);
    write_bytes(patch, make_steam_patch({entry}, area));

    for (const unsigned threads : {1u, 8u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        fs::remove_all(disk.path / "VELDRFRPATCH");
        fs::path applypath;
        const engine::steam_result r = engine::patchsteam(inst, patch, applypath, {}, threads);
        EXPECT_EQ(r.success, 1);
        for (std::size_t i = 0; i < folders.size(); ++i) {
            SCOPED_TRACE("folder \"" + folders[i] + "\"");
            struct stat st {};
            ASSERT_EQ(::stat((applypath / folders[i]).c_str(), &st), 0);
            EXPECT_EQ(st.st_atim.tv_sec, 1100000000 + long(i));
            EXPECT_EQ(st.st_atim.tv_nsec, 7);
            EXPECT_EQ(st.st_mtim.tv_sec, 1000000000 + long(i));
            EXPECT_EQ(st.st_mtim.tv_nsec, 9);
        }
    }
}

namespace {

fs::path frozen_folder;

// Makes the folder that holds the installation immutable just before the copy takes its name, so
// that the rename is refused (EPERM, even for root).
void freeze_when_placing(const char* step)
{
    if (std::string(step) != "steam-placing")
        return;
    const engine::unique_fd fd(::open(frozen_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int flags = 0;
    if (fd && ::ioctl(fd.fd, FS_IOC_GETFLAGS, &flags) == 0) {
        flags |= FS_IMMUTABLE_FL;
        (void)::ioctl(fd.fd, FS_IOC_SETFLAGS, &flags);
    }
}

void thaw(const fs::path& folder)
{
    const engine::unique_fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int flags = 0;
    if (fd && ::ioctl(fd.fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL)) {
        flags &= ~FS_IMMUTABLE_FL;
        (void)::ioctl(fd.fd, FS_IOC_SETFLAGS, &flags);
    }
}

}  // namespace

// A copy that cannot take its final name fails naming both: the hidden copy and the final name.
TEST(Patchsteam, AFailedRenameOfTheCopyNamesTheHiddenCopyAndTheFinalName)
{
    steam_fixture fx;
    buffer area;
    fx.write_patch({entry_for(file_named("a.arc"), area)}, area);
    frozen_folder = fx.dir.path;
    struct unfreeze {
        fs::path folder;
        ~unfreeze() { thaw(folder); }
    } unfrozen{fx.dir.path};
    const hook_reset reset;
    engine::set_fault_hook(freeze_when_placing);
    std::string message;
    try {
        fx.run();
    } catch (const std::runtime_error& e) {
        message = e.what();
    }
    engine::set_fault_hook(nullptr);
    thaw(fx.dir.path);
    if (message.empty() && fs::exists(fx.out))
        GTEST_SKIP() << "the filesystem takes no immutable flag here (or not from this user)";
    const std::set<std::string> hidden = hidden_copies(fx.dir.path);
    ASSERT_EQ(hidden.size(), 1u) << message;  // removing it was refused as well
    EXPECT_EQ(message, "cannot rename " + (fx.dir.path / *hidden.begin() / "VELDRFRPATCH").string() + " to " +
                           fx.out.string() + ": " + std::strerror(EPERM));
    EXPECT_FALSE(fs::exists(fx.out));
}

// Another apply may give VELDRFRPATCH to its own copy at the very end: this run's outcome is then
// the existing folder's, whether it succeeded or failed, and its own copy is gone.
TEST(Patchsteam, OutputNamedByAnotherApplyAtTheEndGivesMinusOne)
{
    for (const bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "a run that fails" : "a run that succeeds");
        steam_fixture fx;
        buffer area;
        std::vector<steam_entry> entries = {entry_for(file_named("a.arc"), area)};
        if (failing) {  // a delta that does not fit, found once the copy is made
            steam_entry e = entry_for(file_named("sub/b.arc"), area);
            e.size = 40;
            entries.push_back(e);
        }
        fx.write_patch(entries, area);
        concurrent_output = fx.out;
        const hook_reset reset;
        engine::set_fault_hook(create_output_first);
        const engine::steam_result r = fx.run();
        EXPECT_EQ(r.count, -1);
        EXPECT_EQ(r.success, -1);
        EXPECT_EQ(fx.applypath, fx.out);
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(fx.out))
            names.insert(e.path().filename().string());
        EXPECT_EQ(names, std::set<std::string>{"autre.txt"});
        EXPECT_TRUE(hidden_copies(fx.dir.path).empty());
    }
}

// A file of tens of MiB is hashed as it is read and patched by position into its replacement: the
// same bytes as bspatch makes at one thread and at several, with the new bytes made told every
// few MiB after the entry's start.
TEST(Patchsteam, LargeFileAtEveryThreadCountWithTheBytesMade)
{
    const buffer original = random_bytes(18 * 1024 * 1024, 51);
    const std::int64_t n = std::int64_t(original.size());
    buffer diff(original.size(), 0);
    for (std::size_t i = 0; i < diff.size(); i += 5003)
        diff[i] = 7;
    const buffer delta = write_delta_by_hand({{n, 0, 0}}, diff, {}, n);
    const buffer patched = run_bspatch(original, delta);

    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        steam_fixture fx;
        write_bytes(fx.inst / "nativeDX11x64" / "big.arc", original);
        buffer area;
        fx.write_patch(steam_entries_for({{"big.arc", original, delta}}, area), area);
        std::vector<engine::progress> events;
        const engine::steam_result r = engine::patchsteam(
            fx.inst, fx.patch, fx.applypath, [&](const engine::progress& p) { events.push_back(p); }, threads);
        EXPECT_EQ(r.count, 1);
        EXPECT_EQ(r.success, 1);
        EXPECT_EQ(read_bytes(fx.out / "nativeDX11x64" / "big.arc"), patched);
        std::vector<std::uint64_t> made;
        for (const engine::progress& p : events)
            if (p.stage == engine::progress_stage::patching_file && p.bytes_done != 0) {
                EXPECT_EQ(p.name, "big.arc");
                EXPECT_EQ(p.bytes_total, patched.size());
                made.push_back(p.bytes_done);
            }
        ASSERT_GE(made.size(), 2u);
        EXPECT_TRUE(std::is_sorted(made.begin(), made.end()));
        EXPECT_EQ(made.back(), patched.size());
    }
}

namespace {

// The change that change_input_at makes to `changed_file` at the fault point `change_step`, once.
enum class change { rewrite_in_place, rename_over, truncate };
std::string change_step;
change change_kind = change::rewrite_in_place;
fs::path changed_file;
bool change_made = false;

void change_input_at(const char* step)
{
    if (change_made || change_step != step)
        return;
    change_made = true;
    buffer data = read_bytes(changed_file);
    switch (change_kind) {
    case change::rewrite_in_place: {
        for (std::size_t i = data.size() / 2; i < data.size(); ++i)
            data[i] ^= 0xA5;
        const engine::unique_fd fd(::open(changed_file.c_str(), O_WRONLY));
        (void)!::pwrite(fd.fd, data.data(), data.size(), 0);
        break;
    }
    case change::rename_over: {
        data[0] ^= 1;
        const fs::path other = changed_file.string() + ".nouveau";
        write_bytes(other, data);
        fs::rename(other, changed_file);
        break;
    }
    case change::truncate:
        fs::resize_file(changed_file, data.size() / 2);
        break;
    }
}

}  // namespace

// A listed file that changes after its check (rewritten in place, replaced by another file, cut
// short) while it is hashed, between its hash and its patch, or while its delta reads it, fails
// the run with a message that says so, and leaves no output at all, so that trying again works.
TEST(Patchsteam, InputChangedAfterItsCheckFailsAndLeavesNoOutput)
{
    const std::vector<std::pair<const char*, change>> changes = {
        {"rewritten in place", change::rewrite_in_place},
        {"renamed over", change::rename_over},
        {"truncated", change::truncate}};
    const char* const moments[] = {"steam-hashing", "steam-copied", "steam-patching"};
    for (const unsigned threads : {1u, 8u})
        for (const char* moment : moments)
            for (const auto& [what, kind] : changes) {
                SCOPED_TRACE(std::string(what) + " at " + moment + ", " + std::to_string(threads) + " threads");
                steam_fixture fx;
                fx.write_whole_patch();
                // The first entry's file: the first hash and the first read of a delta are its own.
                const steam_data_file& b = file_named("a.arc");
                changed_file = fx.inst / "nativeDX11x64" / b.name;
                change_step = moment;
                change_kind = kind;
                change_made = false;
                const hook_reset reset;
                engine::set_fault_hook(change_input_at);
                const std::string message = message_of([&] {
                    engine::patchsteam(fx.inst, fx.patch, fx.applypath, {}, threads);
                });
                engine::set_fault_hook(nullptr);
                EXPECT_TRUE(change_made);
                EXPECT_EQ(message, changed_file.string() + " changed while it was being patched; try again");
                EXPECT_FALSE(fs::exists(fs::symlink_status(fx.out)));
                EXPECT_TRUE(hidden_copies(fx.dir.path).empty());
                // Nothing is in the way of the next try, which patches the file as it is now
                // where it still matches: the changed file is left as it is copied.
                const engine::steam_result again = fx.run();
                EXPECT_EQ(again.count, 3);
                EXPECT_EQ(again.success, 2);
                EXPECT_EQ(read_bytes(fx.out / "nativeDX11x64" / b.name), read_bytes(changed_file));
            }
}

// A folder that is not the game the patch was made for (none of the listed files there, or none
// with the expected digest, as in the already translated version) is refused before anything is
// copied; one matching file is enough for the copy and the partial result.
TEST(Patchsteam, FolderWithoutAnyMatchingFileIsRefusedBeforeCopying)
{
    struct refusal {
        const char* what;
        std::function<void(steam_fixture&)> arrange;
    };
    const std::vector<refusal> cases = {
        {"an unrelated folder", [](steam_fixture& fx) { fs::remove_all(fx.inst / "nativeDX11x64"); }},
        {"the translated version",
         [](steam_fixture& fx) {
             for (const steam_data_file& f : data_files())
                 write_bytes(fx.inst / "nativeDX11x64" / f.name, f.patched);
         }},
        {"some files missing, the others different",
         [](steam_fixture& fx) {
             fs::remove(fx.inst / "nativeDX11x64" / "a.arc");
             write_bytes(fx.inst / "nativeDX11x64" / "sub" / "b.arc", bytes_of("autre"));
         }},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.what);
        steam_fixture fx;
        buffer area;
        std::vector<steam_entry> entries = all_entries(area);
        if (std::string(c.what) == "some files missing, the others different")
            entries.pop_back();
        fx.write_patch(entries, area);
        c.arrange(fx);
        const tree_snapshot before = snapshot_tree(fx.inst);
        const engine::steam_result r = fx.run();
        EXPECT_TRUE(r.wrong_installation);
        EXPECT_EQ(r.count, long(entries.size()));
        EXPECT_EQ(r.success, 0);
        EXPECT_EQ(fx.applypath, fx.out);
        EXPECT_EQ(fx.progress, std::vector<std::string>{kReading});
        EXPECT_FALSE(fs::exists(fs::symlink_status(fx.out)));
        EXPECT_TRUE(hidden_copies(fx.dir.path).empty());
        EXPECT_EQ(snapshot_tree(fx.inst), before);
    }

    // One file of three as expected: copied, that one patched, the others as they were.
    steam_fixture fx;
    fx.write_whole_patch();
    write_bytes(fx.inst / "nativeDX11x64" / "a.arc", file_named("a.arc").patched);
    write_bytes(fx.inst / "nativeDX11x64" / "sub" / "b.arc", file_named("sub/b.arc").patched);
    const engine::steam_result r = fx.run();
    EXPECT_FALSE(r.wrong_installation);
    EXPECT_EQ(r.count, 3);
    EXPECT_EQ(r.success, 1);
    EXPECT_EQ(read_bytes(fx.out / "nativeDX11x64" / "Éléments/données été.arc"),
              file_named("Éléments/données été.arc").patched);
    EXPECT_EQ(read_bytes(fx.out / "nativeDX11x64" / "a.arc"), file_named("a.arc").patched);
}

// The copy tells its bytes as it goes; a stop asked for halfway through it (the callback throws
// engine::work_stopped) leaves nothing beside the installation, which is as it was.
TEST(Patchsteam, StopHalfwayThroughTheCopyLeavesNothing)
{
    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        steam_fixture fx;
        for (int i = 0; i < 6; ++i)
            write_bytes(fx.inst / ("gros " + std::to_string(i) + ".bin"), random_bytes(8u << 20, std::uint32_t(40 + i)));
        fx.write_whole_patch();
        const tree_snapshot before = snapshot_tree(fx.inst);

        engine::progress stopped_at;
        std::vector<std::string> stages;
        const auto stop_in_the_copy = [&](const engine::progress& p) {
            if (p.bytes_done == 0)
                stages.push_back(event_text(p));
            if (p.stage == engine::progress_stage::copying && p.bytes_done > 0) {
                stopped_at = p;
                throw engine::work_stopped{};
            }
        };
        EXPECT_THROW(engine::patchsteam(fx.inst, fx.patch, fx.applypath, stop_in_the_copy, threads),
                     engine::work_stopped);
        // The listed files are checked first, then the copy starts.
        EXPECT_EQ(stages, (std::vector<std::string>{kReading, kCopying}));
        EXPECT_GT(stopped_at.bytes_done, 0u);
        EXPECT_LT(stopped_at.bytes_done, stopped_at.bytes_total);
        EXPECT_GE(stopped_at.bytes_total, 48u << 20);
        EXPECT_EQ(stopped_at.name, fx.inst.string());
        EXPECT_FALSE(fs::exists(fx.out));
        EXPECT_TRUE(hidden_copies(fx.dir.path).empty());
        EXPECT_EQ(snapshot_tree(fx.inst), before);

        // Not stopped, the bytes told grow to the whole installation.
        std::uint64_t last = 0, total = 0;
        const engine::steam_result r = engine::patchsteam(fx.inst, fx.patch, fx.applypath, [&](const engine::progress& p) {
            if (p.stage == engine::progress_stage::copying && p.bytes_done > 0) {
                EXPECT_GT(p.bytes_done, last);
                last = p.bytes_done;
                total = p.bytes_total;
            }
        }, threads);
        EXPECT_EQ(r.success, 3);
        EXPECT_EQ(last, total);
    }
}
