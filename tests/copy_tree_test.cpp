#include "engine/files/copy_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/files.hpp"
#include "tests/support/full_disk.hpp"
#include "tests/support/install_tree.hpp"
#include "tests/support/thread_refusal.hpp"
#include "tests/support/patch_writer.hpp"
#include "tests/support/tree_snapshot.hpp"

#include "engine/files/thread_count.hpp"
#include "engine/files/unique_fd.hpp"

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

std::string failure_of(const fs::path& from, const fs::path& to, unsigned threads)
{
    try {
        engine::copy_tree(from, to, threads);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// The thread counts at which every case runs: the copy and its message must not depend on it.
class CopyTree : public testing::TestWithParam<unsigned> {};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Threads, CopyTree, testing::Values(1u, 4u),
                         [](const testing::TestParamInfo<unsigned>& info) {
                             return std::to_string(info.param) + "_threads";
                         });

TEST_P(CopyTree, CopiesEverythingElseAndNamesEveryEntryLeftOut)
{
    scratch_dir dir;
    const fs::path inst = dir.path / "Jeu installé";
    const fs::path copy = dir.path / "copie";
    const odd_tree tree = make_odd_tree(inst, copy);
    const tree_snapshot before = snapshot_tree(inst);

    const std::string message = failure_of(inst, copy, GetParam());
    ASSERT_FALSE(message.empty()) << "the copy should fail at the end";
    EXPECT_NE(message.find("cannot copy " + std::to_string(tree.failing.size()) + " entries"),
              std::string::npos)
        << message;
    for (const std::string& entry : tree.failing)
        EXPECT_NE(message.find((inst / entry).string() + " ("), std::string::npos)
            << entry << " not named in: " << message;
    EXPECT_NE(message.find("cyclic symbolic link"), std::string::npos) << message;
    EXPECT_NE(message.find("dangling symbolic link"), std::string::npos) << message;
    // In the tree's sorted order, whichever worker finished first.
    std::size_t previous = 0;
    for (const std::string& entry : tree.failing) {
        const std::size_t at = message.find((inst / entry).string() + " (");
        EXPECT_GT(at, previous) << entry << " out of order in: " << message;
        previous = at;
    }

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

TEST_P(CopyTree, CopiesAFolderTreeWithoutOddEntriesWithoutFailing)
{
    scratch_dir dir;
    const fs::path inst = dir.path / "inst";
    fs::create_directories(inst / "a" / "b" / "c");
    write_bytes(inst / "a" / "b" / "c" / "big.bin", random_bytes(5 << 20, 7));
    write_bytes(inst / "top.txt", bytes_of("x"));
    fs::create_symlink("a/b", inst / "b_link");
    set_times(inst / "a" / "b", 1, 2, 3, 4);
    const tree_snapshot before = snapshot_tree(inst);

    ASSERT_NO_THROW(engine::copy_tree(inst, dir.path / "out", GetParam()));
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
TEST_P(CopyTree, LinksToFoldersAboveTheSourceAreLeftOutAsCycles)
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
    const std::string message = failure_of(inst, copy, GetParam());
    EXPECT_NE(message.find("cannot copy 2 entries"), std::string::npos) << message;
    for (const char* link : {"parent", "nativeDX11x64/grand-parent"})
        EXPECT_NE(message.find((inst / link).string() + " (cannot copy cyclic symbolic link)"),
                  std::string::npos)
            << link << " in: " << message;
    EXPECT_EQ(entries_below(copy), (std::set<std::string>{"nativeDX11x64", "nativeDX11x64/a.arc"}));
    EXPECT_EQ(snapshot_tree(inst), before);
}

TEST_P(CopyTree, CopiesOntoAnotherFilesystem)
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

    EXPECT_NO_THROW(engine::copy_tree(inst, out, GetParam()));
    expect_same_entry(inst / "sub" / "f.bin", out / "sub" / "f.bin");
    fs::remove_all(out, ec);
}

TEST_P(CopyTree, FailsBeforeCreatingAnything)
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
        EXPECT_THROW(engine::copy_tree(c.from, c.to, GetParam()), std::runtime_error);
        EXPECT_EQ(snapshot_tree(dir.path), expected);
    }
}

// Two copies side by side: what one link of a file into the copy sees must not depend on whether
// a worker has already written that file.
TEST_P(CopyTree, LinkToAFileOfTheCopyIsLeftOutWrittenOrNot)
{
    scratch_dir dir;
    const fs::path inst = dir.path / "inst";
    const fs::path copy = dir.path / "copie";
    fs::create_directories(inst);
    write_bytes(inst / "zz_gros.bin", random_bytes(8 << 20, 4));
    fs::create_symlink(copy / "zz_gros.bin", inst / "aa_lien");
    fs::create_symlink("zz_gros.bin", inst / "ab_lien_sur");

    const std::string message = failure_of(inst, copy, GetParam());
    EXPECT_NE(message.find("cannot copy 1 entry"), std::string::npos) << message;
    EXPECT_NE(message.find((inst / "aa_lien").string() + " (cannot copy a link into the copy being made)"),
              std::string::npos)
        << message;
    EXPECT_EQ(entries_below(copy), (std::set<std::string>{"ab_lien_sur", "zz_gros.bin"}));
    expect_same_entry(inst / "zz_gros.bin", copy / "ab_lien_sur");
}

namespace {

// A wide tree with failures of every kind spread through it: some found by the walk (kinds,
// links), some only while a worker copies the file (a read that fails with EIO).
void make_wide_tree(const fs::path& root)
{
    for (int f = 0; f < 12; ++f) {
        const fs::path folder = root / ("dossier " + std::to_string(f));
        fs::create_directories(folder / "sous");
        for (int i = 0; i < 25; ++i) {
            const fs::path file = folder / joined({"f", std::to_string(i), ".bin"});
            write_bytes(file, random_bytes(std::size_t(i * 7919 + f * 131) % 200000, std::uint32_t(f * 100 + i)));
            ::chmod(file.c_str(), i % 3 ? 0644 : 0600);
            set_times(file, 1000000 + i, i, 2000000 + f, f * 1000 + i);
        }
        for (int i = 0; i < 5; ++i)
            write_bytes(folder / "sous" / joined({"g", std::to_string(i)}), random_bytes(std::size_t(i) * 1000, 5));
        if (f % 3 == 0)
            fs::create_symlink("/proc/self/mem", folder / ("m" + std::to_string(f)));
        if (f % 4 == 1)
            fs::create_symlink("absent", folder / "sous" / "perdu");
        if (f % 5 == 2)
            fs::create_symlink("..", folder / "sous" / "retour");
        if (f == 7 && ::mkfifo((folder / "tube").c_str(), 0644) != 0)
            throw std::runtime_error("cannot make a FIFO");
        set_times(folder / "sous", 3000000, 1, 3000001, f);
        set_times(folder, 4000000, 2, 4000001, f);
    }
    set_times(root, 5000000, 3, 5000001, 4);
}

std::string replaced(std::string text, const std::string& what, const std::string& by)
{
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + by.size()))
        text.replace(at, what.size(), by);
    return text;
}

}  // namespace

// Many entries left out (a full disk meets every file after the first that does not fit) give a
// message of a few lines: the count, each of the commonest causes with how many entries met it and
// the first few of them in tree order, and how many more met other causes.
TEST_P(CopyTree, SummarisesManyEntriesLeftOutByCause)
{
    scratch_dir dir;
    const fs::path inst = dir.path / "inst";
    const fs::path copy = dir.path / "copie";
    fs::create_directories(inst);
    fs::create_symlink(".", inst / "boucle");
    for (int i = 0; i < 20; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%02d", i);
        ASSERT_EQ(::mkfifo((inst / name).c_str(), 0644), 0);
    }
    for (int i = 0; i < 5; ++i)
        fs::create_symlink("nulle/part", inst / ("lien" + std::to_string(i)));
    fs::create_symlink("/proc/self/mem", inst / "mem");  // reading it fails with EIO
    write_bytes(inst / "z.bin", bytes_of("copié"));

    const std::string message = failure_of(inst, copy, GetParam());
    const std::string in = inst.string() + "/";
    EXPECT_EQ(message, "cannot copy 27 entries of " + inst.string() + " to " + copy.string() +
                           ": a FIFO, not copied (20 entries: " + in + "f00, " + in + "f01, " + in +
                           "f02 and 17 more); dangling symbolic link: No such file or directory (5 entries: " +
                           in + "lien0, " + in + "lien1, " + in + "lien2 and 2 more); cannot copy cyclic symbolic link (1 entry: " +
                           in + "boucle); and 1 more for 1 other cause");
    EXPECT_EQ(text_of(read_bytes(copy / "z.bin")), "copié");

    // A full disk: every file that did not fit is one entry of the same cause.
    small_tmpfs disk(256 * 1024);
    if (!disk.mounted)
        GTEST_SKIP() << "no tmpfs mount (needs root)";
    const fs::path many = dir.path / "beaucoup";
    fs::create_directories(many);
    for (int i = 0; i < 400; ++i)
        write_bytes(many / ("fichier " + std::to_string(1000 + i) + ".bin"), random_bytes(8192, std::uint32_t(i)));
    const std::string full = failure_of(many, disk.path / "copie", GetParam());
    SCOPED_TRACE(full);
    EXPECT_EQ(full.rfind("cannot copy ", 0), 0u);
    EXPECT_NE(full.find("No space left on device ("), std::string::npos);
    EXPECT_NE(full.find(" more)"), std::string::npos);
    EXPECT_LT(full.size(), 1000u);
}

TEST(CopyTreeThreads, SameCopyAndSameMessageAtAnyThreadCount)
{
    scratch_dir dir;
    const fs::path inst = dir.path / "inst";
    make_wide_tree(inst);
    const tree_snapshot before = snapshot_tree(inst);

    std::string first_message;
    std::set<std::string> first_entries;
    // The counts asked for, and the threads that the system starts (-1: all; fewer as a full
    // address space or a thread limit would give).
    const std::pair<unsigned, int> counts[] = {{1u, -1}, {2u, -1}, {8u, -1}, {engine::default_thread_count(), -1},
                                               {8u, 0}, {8u, 3}};
    for (std::size_t round = 0; round < std::size(counts); ++round) {
        const auto [threads, allowed] = counts[round];
        SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(allowed) + " allowed");
        const thread_refusal refusal(allowed);
        const fs::path copy = dir.path / ("copie-" + std::to_string(round));
        const std::string message = replaced(failure_of(inst, copy, threads), copy.string(), "COPY");
        // Checked before listing it: listing a folder of the copy would set its access time.
        expect_same_entry(inst, copy);
        for (int f = 0; f < 12; ++f) {
            const std::string folder = "dossier " + std::to_string(f);
            expect_same_entry(inst / folder, copy / folder);
            expect_same_entry(inst / folder / "sous", copy / folder / "sous");
            for (int i = 0; i < 25; ++i)
                expect_same_entry(inst / folder / joined({"f", std::to_string(i), ".bin"}),
                                  copy / folder / joined({"f", std::to_string(i), ".bin"}));
        }
        const std::set<std::string> entries = entries_below(copy);
        if (first_message.empty()) {
            first_message = message;
            first_entries = entries;
            EXPECT_NE(message.find("cannot copy 10 entries"), std::string::npos) << message;
            EXPECT_EQ(entries.size(), 12u * (2 + 25 + 5));
        } else {
            EXPECT_EQ(message, first_message);
            EXPECT_EQ(entries, first_entries);
        }
    }
    EXPECT_EQ(snapshot_tree(inst), before);
}

TEST(MeasureTree, CountsWhatTheCopyWouldHoldAndFailsWithoutAFolder)
{
    scratch_dir dir;
    const fs::path inst = dir.path / "inst";
    const fs::path copy = dir.path / "copie";
    make_odd_tree(inst, copy);

    const engine::tree_size size = engine::survey_tree(inst).size;
    ASSERT_FALSE(failure_of(inst, copy, 1).empty());
    std::uint64_t bytes = 0, files = 0, folders = 1;
    for (const auto& e : fs::recursive_directory_iterator(copy)) {
        if (e.is_directory()) {
            ++folders;
        } else {
            ++files;
            bytes += e.file_size();
        }
    }
    // What the copy could not read counts too: /proc/self/mem, and the unreadable file.
    const bool unreadable = ::geteuid() != 0;
    EXPECT_EQ(size.bytes, bytes + (unreadable ? 10 : 0));
    EXPECT_EQ(size.files, files + 1 + (unreadable ? 1 : 0));
    EXPECT_EQ(size.folders, folders);
    EXPECT_EQ(bytes, 70000u + 2 * 3000 + 2 * 8 + 10);

    EXPECT_THROW(engine::survey_tree(dir.path / "absent"), std::runtime_error);
    EXPECT_THROW(engine::survey_tree(inst / "lancer.sh"), std::runtime_error);
}

namespace {

// A chain of folders deeper than one path may be long (600 levels of 16 bytes: over twice
// PATH_MAX) and than the open files the copy is allowed (256), with a file every 100 levels and,
// half way down, a second folder that the copy reaches only after the whole chain below its
// sibling.
// Every path below it is walked here a level at a time, one descriptor open at once.
constexpr int kDeepLevels = 600;
constexpr const char* kDeepName = "dossier-profond";
constexpr const char* kSideName = "à-côté";

// Goes one level from `fd` to `name`, closing the level left.
engine::unique_fd step(engine::unique_fd fd, const char* name)
{
    return engine::unique_fd(::openat(fd.fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

struct timespec deep_time(int level, int which)
{
    return {time_t(1000000000 + 1000 * which + level), long(level * 3 + which)};
}

void make_deep_tree(const fs::path& root)
{
    fs::create_directory(root);
    engine::unique_fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int level = 1; level <= kDeepLevels && fd; ++level) {
        if (::mkdirat(fd.fd, kDeepName, 0755) != 0)
            throw std::runtime_error("cannot make level " + std::to_string(level));
        fd = step(std::move(fd), kDeepName);
        if (fd && level % 100 == 0) {
            const buffer data = random_bytes(std::size_t(level) * 10, std::uint32_t(level));
            engine::unique_fd file(::openat(fd.fd, "f.bin", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640));
            if (!file || ::write(file.fd, data.data(), data.size()) != ssize_t(data.size()))
                throw std::runtime_error("cannot write the file of level " + std::to_string(level));
            const struct timespec times[2] = {deep_time(level, 2), deep_time(level, 3)};
            ::futimens(file.fd, times);
        }
        if (fd && level == kDeepLevels / 2) {
            engine::unique_fd side;
            if (::mkdirat(fd.fd, kSideName, 0700) == 0)
                side = step(engine::unique_fd(::openat(fd.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), kSideName);
            engine::unique_fd file(side ? ::openat(side.fd, "g.bin", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600) : -1);
            const struct timespec times[2] = {deep_time(level, 4), deep_time(level, 5)};
            if (!file || ::write(file.fd, "côté", 6) != 6 || ::futimens(side.fd, times) != 0)
                throw std::runtime_error("cannot make the side folder");
        }
    }
    if (!fd)
        throw std::runtime_error("cannot build the deep tree");
    // Permission bits and times from the bottom up, so that nothing touches them afterwards.
    for (int level = kDeepLevels; level >= 0 && fd; --level) {
        const struct timespec times[2] = {deep_time(level, 0), deep_time(level, 1)};
        if (::fchmod(fd.fd, level % 2 ? 0755 : 0750) != 0 || ::futimens(fd.fd, times) != 0)
            throw std::runtime_error("cannot set level " + std::to_string(level));
        if (level > 0)
            fd = step(std::move(fd), "..");
    }
}

std::vector<std::string> names_in(int fd)
{
    std::vector<std::string> names;
    DIR* dir = ::fdopendir(::dup(fd));
    if (!dir)
        return names;
    while (const dirent* e = ::readdir(dir))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            names.push_back(e->d_name);
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

std::string content_of(int dir, const char* name)
{
    engine::unique_fd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOATIME));
    std::string text;
    char chunk[65536];
    for (ssize_t got; fd && (got = ::read(fd.fd, chunk, sizeof chunk)) > 0;)
        text.append(chunk, std::size_t(got));
    return text;
}

// Whether two stats agree on everything that the copy carries over.
std::string difference(const struct stat& s, const struct stat& c)
{
    if ((s.st_mode & S_IFMT) != (c.st_mode & S_IFMT))
        return "type";
    if ((s.st_mode & 07777) != (c.st_mode & 07777))
        return "permission bits";
    if (s.st_mtim.tv_sec != c.st_mtim.tv_sec || s.st_mtim.tv_nsec != c.st_mtim.tv_nsec)
        return "modification time";
    if (s.st_atim.tv_sec != c.st_atim.tv_sec || s.st_atim.tv_nsec != c.st_atim.tv_nsec)
        return "access time";
    return "";
}

// The copy against its source, level by level; stops at the first difference.
void expect_same_deep_tree(const fs::path& source, const fs::path& copy)
{
    engine::unique_fd s(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    engine::unique_fd c(::open(copy.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int level = 0;
    for (; s && c; ++level) {
        struct stat ss {}, cs {};
        ASSERT_EQ(::fstat(s.fd, &ss), 0);
        ASSERT_EQ(::fstat(c.fd, &cs), 0);
        ASSERT_EQ(difference(ss, cs), "") << "folder at level " << level;
        const std::vector<std::string> names = names_in(s.fd);
        ASSERT_EQ(names_in(c.fd), names) << "level " << level;
        for (const char* file : {"f.bin", kSideName, "à-côté/g.bin"}) {
            if (::fstatat(s.fd, file, &ss, 0) != 0)
                continue;
            ASSERT_EQ(::fstatat(c.fd, file, &cs, 0), 0) << file << " at level " << level;
            ASSERT_EQ(difference(ss, cs), "") << file << " at level " << level;
            if (S_ISREG(ss.st_mode)) {
                ASSERT_EQ(content_of(s.fd, file), content_of(c.fd, file)) << file << " at level " << level;
            }
        }
        if (std::find(names.begin(), names.end(), kDeepName) == names.end())
            break;
        s = step(std::move(s), kDeepName);
        c = step(std::move(c), kDeepName);
    }
    EXPECT_EQ(level, kDeepLevels);
}

// Removes a tree whatever its depth: down to a folder without sub-folders, then up by "..".
void remove_deep_tree(const fs::path& root)
{
    std::vector<std::string> below;
    engine::unique_fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    while (fd) {
        std::string sub;
        for (const std::string& name : names_in(fd.fd)) {
            struct stat st {};
            if (::fstatat(fd.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
                sub = name;
            else
                ::unlinkat(fd.fd, name.c_str(), 0);
        }
        if (!sub.empty()) {
            ::fchmod(fd.fd, 0700);
            below.push_back(sub);
            fd = step(std::move(fd), sub.c_str());
            continue;
        }
        if (below.empty())
            break;
        fd = step(std::move(fd), "..");
        if (fd)
            ::unlinkat(fd.fd, below.back().c_str(), AT_REMOVEDIR);
        below.pop_back();
    }
    fd.reset();
    ::rmdir(root.c_str());
}

// Runs the copy in a child process whose open files are limited to `open_files`: its exit status,
// 0 when the copy succeeded and survey_tree saw every level.
int copy_in_child(const fs::path& from, const fs::path& to, unsigned threads, rlim_t open_files)
{
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const struct rlimit limit = {open_files, open_files};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            ::_exit(4);
        try {
            engine::copy_tree(from, to, threads);
            if (engine::survey_tree(from).size.folders != kDeepLevels + 2)
                ::_exit(3);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%.2000s\n", e.what());
            ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TEST_P(CopyTree, CopiesATreeDeeperThanAPathUnderFewOpenFiles)
{
    scratch_dir dir;
    const fs::path inst = dir.path / "inst";
    const fs::path copy = dir.path / "copie";
    struct cleanup {
        fs::path a, b;
        ~cleanup()
        {
            remove_deep_tree(a);
            remove_deep_tree(b);
        }
    } removed{inst, copy};
    make_deep_tree(inst);

    EXPECT_EQ(copy_in_child(inst, copy, GetParam(), 256), 0);
    expect_same_deep_tree(inst, copy);
}

// A path through more links than one lookup of the kernel follows (40): the copy still reaches
// the file at its end, as a folder at a time would.
TEST_P(CopyTree, FollowsMoreLinksOnOnePathThanOneLookupTakes)
{
    scratch_dir dir;
    const fs::path inst = dir.path / "inst";
    constexpr int kLinks = 45;
    for (int k = 0; k <= kLinks; ++k) {
        fs::create_directories(inst / "réel" / std::to_string(k));
        if (k < kLinks)
            fs::create_symlink("../" + std::to_string(k + 1), inst / "réel" / std::to_string(k) / "suite");
    }
    write_bytes(inst / "réel" / std::to_string(kLinks) / "fin.txt", bytes_of("fin"));
    fs::create_symlink("réel/0", inst / "entrée");

    const fs::path copy = dir.path / "copie";
    ASSERT_NO_THROW(engine::copy_tree(inst, copy, GetParam()));
    fs::path end = copy / "entrée";
    for (int k = 0; k < kLinks; ++k)
        end /= "suite";
    expect_same_entry(inst / "réel" / std::to_string(kLinks) / "fin.txt", end / "fin.txt");
}

// Holes stay holes: only the data are written, wherever the holes lie, and the bytes are the same.
TEST_P(CopyTree, KeepsTheHolesOfSparseFiles)
{
    constexpr off_t kMiB = 1 << 20;
    struct layout {
        const char* what;
        off_t length;
        std::vector<off_t> data;  // 64 KiB of data at each of these offsets
    };
    const std::vector<layout> layouts = {
        {"data, then a hole to the end", 8 * kMiB, {0}},
        {"a hole, data in the middle, a hole", 8 * kMiB, {4 * kMiB}},
        {"data at both ends and between", 8 * kMiB, {0, 2 * kMiB, 8 * kMiB - 65536}},
        {"nothing but a hole", 8 * kMiB, {}},
    };
    scratch_dir dir;
    const fs::path inst = dir.path / "inst";
    fs::create_directories(inst);
    for (std::size_t i = 0; i < layouts.size(); ++i) {
        const fs::path file = inst / ("creux" + std::to_string(i) + ".bin");
        const engine::unique_fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
        ASSERT_TRUE(fd);
        const buffer data = random_bytes(65536, std::uint32_t(i + 1));
        for (const off_t at : layouts[i].data)
            ASSERT_EQ(::pwrite(fd.fd, data.data(), data.size(), at), ssize_t(data.size()));
        ASSERT_EQ(::ftruncate(fd.fd, layouts[i].length), 0);
    }
    const fs::path copy = dir.path / "copie";
    ASSERT_EQ(failure_of(inst, copy, GetParam()), "");
    for (std::size_t i = 0; i < layouts.size(); ++i) {
        SCOPED_TRACE(layouts[i].what);
        const std::string name = "creux" + std::to_string(i) + ".bin";
        const struct stat s = stat_of(inst / name), c = stat_of(copy / name);
        EXPECT_EQ(c.st_size, layouts[i].length);
        EXPECT_LE(c.st_blocks, s.st_blocks + 16) << "the holes were filled";
        EXPECT_EQ(digest_of(copy / name), digest_of(inst / name));
    }
}

// Root copying files that another user or group owns gets copies that root owns: those must not
// become set-user-ID or set-group-ID programs of root. Every other mode bit stays, and a copy
// with the source's owner and group keeps those two bits as well.
TEST_P(CopyTree, DropsSetIdBitsFromCopiesWithAnotherOwnerOrGroup)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give the source files another owner";
    struct owned {
        const char* name;
        uid_t uid;
        gid_t gid;
        mode_t mode;
        mode_t copied;
        bool folder;
    };
    const uid_t me = ::geteuid();
    const gid_t mine = ::getegid();
    const std::vector<owned> cases = {
        {"own-setuid", me, mine, 06755, 06755, false},
        {"other-user-setuid", 1234, mine, 04755, 0755, false},
        {"other-group-setgid", me, 1234, 02755, 0755, false},
        {"other-both", 1234, 1234, 06775, 0775, false},
        {"other-user-sticky", 1234, 1234, 01777, 01777, false},
        {"other-group-folder", me, 1234, 02775, 0775, true},
        {"own-folder", me, mine, 03775, 03775, true},
    };
    scratch_dir dir;
    const fs::path inst = dir.path / "inst";
    fs::create_directories(inst);
    for (const owned& c : cases) {
        const fs::path p = inst / c.name;
        if (c.folder)
            fs::create_directory(p);
        else
            write_bytes(p, bytes_of("#!/bin/sh\n"));
        ASSERT_EQ(::chown(p.c_str(), c.uid, c.gid), 0);
        ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
    }
    const fs::path copy = dir.path / "copie";
    ASSERT_EQ(failure_of(inst, copy, GetParam()), "");
    for (const owned& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stat_of(copy / c.name).st_mode & 07777, c.copied);
        EXPECT_EQ(stat_of(inst / c.name).st_mode & 07777, c.mode);
    }
}

// On a filesystem where listing a folder always sets its access time, a process that does not own
// the folders cannot list them without moving their times. A survey made before anything else
// looked keeps the times that the copy's folders get.
TEST_P(CopyTree, FoldersGetTheTimesASurveySawBeforeListingThem)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: a strictatime tmpfs is mounted, and the copy runs as another user";
    small_tmpfs disk(64 << 20, MS_STRICTATIME);
    if (!disk.mounted)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    const fs::path inst = disk.path / "inst";
    const std::vector<std::string> folders = {"", "a", "a/b", "c"};
    for (const std::string& f : folders)
        fs::create_directories(inst / f);
    write_bytes(inst / "a" / "b" / "data.bin", random_bytes(5000, 3));
    ASSERT_EQ(::chmod(disk.dir.path.c_str(), 0755), 0);  // a scratch folder is its owner's alone
    ASSERT_EQ(::chmod(disk.path.c_str(), 0777), 0);
    for (std::size_t i = 0; i < folders.size(); ++i) {
        const struct timespec times[2] = {{1000000000 + long(i), 123}, {900000000 + long(i), 456}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (inst / folders[i]).c_str(), times, 0), 0);
    }
    const fs::path copy = disk.path / "copie";
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(77);
        try {
            const engine::tree_survey seen = engine::survey_tree(inst);
            engine::copy_tree(inst, copy, GetParam(), &seen);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    for (std::size_t i = 0; i < folders.size(); ++i) {
        SCOPED_TRACE("folder \"" + folders[i] + "\"");
        const struct stat c = stat_of(copy / folders[i]);
        EXPECT_EQ(c.st_atim.tv_sec, 1000000000 + long(i));
        EXPECT_EQ(c.st_atim.tv_nsec, 123);
        EXPECT_EQ(c.st_mtim.tv_sec, 900000000 + long(i));
        EXPECT_EQ(c.st_mtim.tv_nsec, 456);
        // The listings did move the installation's own times: the survey is what kept them.
        EXPECT_NE(stat_of(inst / folders[i]).st_atim.tv_sec, 1000000000 + long(i));
    }
}

// The bytes copied are told on the calling thread, growing to the tree's file data; what the hook
// throws ends the copy there, the workers giving up their files.
TEST_P(CopyTree, TellsTheBytesCopiedAndStopsWhenTheHookThrows)
{
    scratch_dir dir;
    const fs::path from = dir.path / "jeu";
    std::uint64_t total = 0;
    for (int i = 0; i < 8; ++i) {
        const buffer data = random_bytes((3u << 20) + std::size_t(i) * 1000, std::uint32_t(60 + i));
        const fs::path file = from / ("dossier " + std::to_string(i % 3)) / ("f" + std::to_string(i) + ".bin");
        fs::create_directories(file.parent_path());
        write_bytes(file, data);
        total += data.size();
    }
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<std::uint64_t> told;
    engine::copy_tree(from, dir.path / "copie", GetParam(), nullptr, [&](std::uint64_t copied) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        told.push_back(copied);
    });
    ASSERT_FALSE(told.empty());
    EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
    EXPECT_EQ(told.back(), total);

    struct enough {};
    std::uint64_t stopped_at = 0;
    EXPECT_THROW(engine::copy_tree(from, dir.path / "arrêtée", GetParam(), nullptr,
                                   [&](std::uint64_t copied) {
                                       stopped_at = copied;
                                       throw enough{};
                                   }),
                 enough);
    EXPECT_GT(stopped_at, 0u);
    EXPECT_LE(stopped_at, total);
    // On one thread the first report comes after the first file, so the stop leaves the rest
    // uncopied; workers may all finish before the calling thread first reports.
    if (GetParam() == 1) {
        EXPECT_LT(stopped_at, total);
    }
}
