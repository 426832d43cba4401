#include "engine/copy_tree.hpp"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

#include <sys/stat.h>

#include "tests/support/files.hpp"
#include "tests/support/install_tree.hpp"
#include "tests/support/patch_writer.hpp"
#include "tests/support/tree_snapshot.hpp"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

struct stat stat_of(const fs::path& p, bool follow = true)
{
    struct stat st {};
    const int rc = follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
    if (rc != 0)
        throw std::runtime_error("cannot stat " + p.string());
    return st;
}

std::set<std::string> entries_below(const fs::path& root)
{
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root))
        names.insert(e.path().lexically_relative(root).string());
    return names;
}

// The copy of `source` at `copy`: same type, permission bits, times to the nanosecond, content;
// never a link.
void expect_same_entry(const fs::path& source, const fs::path& copy)
{
    SCOPED_TRACE(copy.string());
    const struct stat s = stat_of(source);
    const struct stat c = stat_of(copy, false);
    EXPECT_FALSE(S_ISLNK(c.st_mode));
    EXPECT_EQ(s.st_mode & S_IFMT, c.st_mode & S_IFMT);
    EXPECT_EQ(s.st_mode & 07777, c.st_mode & 07777);
    EXPECT_EQ(s.st_mtim.tv_sec, c.st_mtim.tv_sec);
    EXPECT_EQ(s.st_mtim.tv_nsec, c.st_mtim.tv_nsec);
    EXPECT_EQ(s.st_atim.tv_sec, c.st_atim.tv_sec);
    EXPECT_EQ(s.st_atim.tv_nsec, c.st_atim.tv_nsec);
    if (S_ISREG(s.st_mode)) {
        EXPECT_EQ(digest_of(source), digest_of(copy));
    }
}

std::string failure_of(const fs::path& from, const fs::path& to)
{
    try {
        engine::copy_tree(from, to);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(CopyTree, CopiesEverythingElseAndNamesEveryEntryLeftOut)
{
    scratch_dir dir;
    const fs::path inst = dir.path / "Jeu installé";
    const fs::path copy = dir.path / "copie";
    const odd_tree tree = make_odd_tree(inst, copy);
    const tree_snapshot before = snapshot_tree(inst);

    const std::string message = failure_of(inst, copy);
    ASSERT_FALSE(message.empty()) << "the copy should fail at the end";
    EXPECT_NE(message.find("cannot copy " + std::to_string(tree.failing.size()) + " entries"),
              std::string::npos)
        << message;
    for (const std::string& entry : tree.failing)
        EXPECT_NE(message.find((inst / entry).string() + " ("), std::string::npos)
            << entry << " not named in: " << message;
    EXPECT_NE(message.find("cyclic symbolic link"), std::string::npos) << message;
    EXPECT_NE(message.find("dangling symbolic link"), std::string::npos) << message;

    // Links are followed: the copy holds real files and folders in their place.
    const std::set<std::string> expected = {
        "docs", "docs/lisez-moi.txt", "docs/vide", "file_link", "folder_link",
        "folder_link/caractères-ñ.bin", "lancer.sh", "nativeDX11x64", "nativeDX11x64/arc",
        "nativeDX11x64/arc/data001.arc", "nativeDX11x64/Éléments",
        "nativeDX11x64/Éléments/caractères-ñ.bin", "vide.dat"};
    // Times first: listing a folder of the copy would set its access time.
    expect_same_entry(inst, copy);
    for (const std::string& entry : expected)
        expect_same_entry(inst / entry, copy / entry);
    EXPECT_EQ(entries_below(copy), expected);

    EXPECT_EQ(snapshot_tree(inst), before);
}

TEST(CopyTree, CopiesAFolderTreeWithoutOddEntriesWithoutFailing)
{
    scratch_dir dir;
    const fs::path inst = dir.path / "inst";
    fs::create_directories(inst / "a" / "b" / "c");
    write_bytes(inst / "a" / "b" / "c" / "big.bin", random_bytes(5 << 20, 7));
    write_bytes(inst / "top.txt", bytes_of("x"));
    fs::create_symlink("a/b", inst / "b_link");
    set_times(inst / "a" / "b", 1, 2, 3, 4);
    const tree_snapshot before = snapshot_tree(inst);

    ASSERT_NO_THROW(engine::copy_tree(inst, dir.path / "out"));
    const std::set<std::string> expected = {"a", "a/b", "a/b/c", "a/b/c/big.bin", "b_link",
                                            "b_link/c", "b_link/c/big.bin", "top.txt"};
    for (const std::string& entry : expected)
        expect_same_entry(inst / entry, dir.path / "out" / entry);
    EXPECT_EQ(entries_below(dir.path / "out"), expected);
    EXPECT_EQ(snapshot_tree(inst), before);
}

// The read/write fallback serves where the kernel will not copy between two filesystems.
// A link to a folder above the installation is a cycle too: following it would copy the user's
// other folders (or, for "/", the whole disk) into the output. The links here stay inside the
// scratch folder, so that a fault cannot copy more than it.
TEST(CopyTree, LinksToFoldersAboveTheSourceAreLeftOutAsCycles)
{
    scratch_dir dir;
    const fs::path inst = dir.path / "bibliothèque" / "jeu";
    fs::create_directories(inst / "nativeDX11x64");
    write_bytes(inst / "nativeDX11x64" / "a.arc", bytes_of("a"));
    fs::create_directories(dir.path / "bibliothèque" / "autre jeu");
    write_bytes(dir.path / "bibliothèque" / "autre jeu" / "gros.bin", bytes_of("b"));
    fs::create_symlink("..", inst / "parent");
    fs::create_symlink("../..", inst / "nativeDX11x64" / "grand-parent");
    const tree_snapshot before = snapshot_tree(inst);

    const fs::path copy = dir.path / "bibliothèque" / "VELDRFRPATCH";
    const std::string message = failure_of(inst, copy);
    EXPECT_NE(message.find("cannot copy 2 entries"), std::string::npos) << message;
    for (const char* link : {"parent", "nativeDX11x64/grand-parent"})
        EXPECT_NE(message.find((inst / link).string() + " (cannot copy cyclic symbolic link)"),
                  std::string::npos)
            << link << " in: " << message;
    EXPECT_EQ(entries_below(copy), (std::set<std::string>{"nativeDX11x64", "nativeDX11x64/a.arc"}));
    EXPECT_EQ(snapshot_tree(inst), before);
}

TEST(CopyTree, CopiesOntoAnotherFilesystem)
{
    scratch_dir dir;
    struct stat here {}, shm {};
    if (::stat(dir.path.c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 ||
        here.st_dev == shm.st_dev || ::access("/dev/shm", W_OK) != 0)
        GTEST_SKIP() << "no second writable filesystem at /dev/shm";
    const fs::path inst = dir.path / "inst";
    fs::create_directories(inst / "sub");
    write_bytes(inst / "sub" / "f.bin", random_bytes(3 << 20, 9));
    const fs::path out = fs::path("/dev/shm") / ("corvane-copy-" + dir.path.filename().string());
    std::error_code ec;
    fs::remove_all(out, ec);

    EXPECT_NO_THROW(engine::copy_tree(inst, out));
    expect_same_entry(inst / "sub" / "f.bin", out / "sub" / "f.bin");
    fs::remove_all(out, ec);
}

TEST(CopyTree, FailsBeforeCreatingAnything)
{
    scratch_dir dir;
    const fs::path inst = dir.path / "inst";
    fs::create_directories(inst / "sub");
    write_bytes(inst / "sub" / "f", bytes_of("f"));
    write_bytes(dir.path / "plain_file", bytes_of("not a folder"));
    fs::create_directories(dir.path / "existing");
    write_bytes(dir.path / "existing" / "keep", bytes_of("keep"));
    const tree_snapshot before = snapshot_tree(dir.path);

    struct failing_case {
        const char* what;
        fs::path from;
        fs::path to;
        const char* created;  // what may exist at `to` afterwards: the same as before
    };
    const failing_case cases[] = {
        {"missing source", dir.path / "absent", dir.path / "out", nullptr},
        {"source is a file", dir.path / "plain_file", dir.path / "out", nullptr},
        {"target exists as a folder", inst, dir.path / "existing", nullptr},
        {"target exists as a file", inst, dir.path / "plain_file", nullptr},
        {"target's parent missing", inst, dir.path / "no" / "such" / "out", nullptr},
        {"target inside the source", inst, inst / "sub" / "out", nullptr},
        {"target is the source", inst, inst, nullptr},
        {"target inside the source through a link", inst, dir.path / "inst_link" / "out", nullptr},
    };
    fs::create_directory_symlink("inst", dir.path / "inst_link");
    tree_snapshot expected = before;
    expected["inst_link"] = snapshot_entry(dir.path / "inst_link");
    expected["."] = snapshot_entry(dir.path);
    for (const failing_case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(engine::copy_tree(c.from, c.to), std::runtime_error);
        EXPECT_EQ(snapshot_tree(dir.path), expected);
    }
}
