#include "engine/atomic_file.hpp"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/files.hpp"
#include "tests/support/full_disk.hpp"
#include "tests/support/patch_writer.hpp"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

std::set<std::string> names_in(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.insert(e.path().filename().string());
    return names;
}

mode_t mode_of(const fs::path& p)
{
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

engine::byte_view view(const buffer& b)
{
    return {b.data(), b.size()};
}

// write_file_atomic on a disk that fills up after `limit` bytes.
int write_under_size_limit(const fs::path& target, const buffer& a, const buffer& b, rlim_t limit)
{
    return run_under_file_size_limit(limit,
                                     [&] { engine::write_file_atomic(target, {view(a), view(b)}); });
}

}  // namespace

TEST(WriteFileAtomic, WritesThePartsInOrderAndLeavesNoTemporaryFile)
{
    scratch_dir dir;
    const mode_t old_umask = ::umask(022);
    const buffer a = random_bytes(1000, 1), b = {}, c = random_bytes(77, 2);
    engine::write_file_atomic(dir.path / "jeu é.cia", {view(a), view(b), view(c)});
    ::umask(old_umask);

    buffer expected = a;
    expected.insert(expected.end(), c.begin(), c.end());
    EXPECT_EQ(read_bytes(dir.path / "jeu é.cia"), expected);
    EXPECT_EQ(mode_of(dir.path / "jeu é.cia"), 0644u);
    EXPECT_EQ(names_in(dir.path), std::set<std::string>{"jeu é.cia"});

    engine::write_file_atomic(dir.path / "empty", {});
    EXPECT_TRUE(read_bytes(dir.path / "empty").empty());
}

TEST(WriteFileAtomic, ReplacesAnOlderFileKeepingItsPermissionBits)
{
    scratch_dir dir;
    const fs::path target = dir.path / "data.arc";
    write_bytes(target, random_bytes(5000, 3));
    ASSERT_EQ(::chmod(target.c_str(), 0751), 0);
    const buffer fresh = random_bytes(10, 4);
    engine::write_file_atomic(target, {view(fresh)});
    EXPECT_EQ(read_bytes(target), fresh);
    EXPECT_EQ(mode_of(target), 0751u);
    EXPECT_EQ(names_in(dir.path), std::set<std::string>{"data.arc"});
}

TEST(WriteFileAtomic, WritesThroughALinkToAFile)
{
    scratch_dir dir;
    fs::create_directories(dir.path / "real");
    write_bytes(dir.path / "real" / "out.cia", bytes_of("old"));
    fs::create_symlink("real/out.cia", dir.path / "link.cia");
    engine::write_file_atomic(dir.path / "link.cia", {view(bytes_of("new"))});
    EXPECT_TRUE(fs::is_symlink(dir.path / "link.cia"));
    EXPECT_EQ(text_of(read_bytes(dir.path / "real" / "out.cia")), "new");
    EXPECT_EQ(names_in(dir.path / "real"), std::set<std::string>{"out.cia"});
}

TEST(WriteFileAtomic, FailsWithoutTouchingAnything)
{
    scratch_dir dir;
    fs::create_directories(dir.path / "folder");
    write_bytes(dir.path / "folder" / "inside", bytes_of("x"));
    struct failing_case {
        const char* what;
        fs::path target;
    };
    const failing_case cases[] = {
        {"missing folder", dir.path / "absent" / "out.cia"},
        {"target is a folder", dir.path / "folder"},
        {"no file name", dir.path / "folder" / ""},
    };
    for (const failing_case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(engine::write_file_atomic(c.target, {view(bytes_of("data"))}), std::runtime_error);
        EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"folder"}));
        EXPECT_EQ(names_in(dir.path / "folder"), std::set<std::string>{"inside"});
    }
}

// A full disk in the middle of the write: the older file stays whole under its name and the
// partial temporary file is removed; with no older file, nothing is left under the name.
TEST(WriteFileAtomic, FullDiskKeepsTheOlderFileAndLeavesNoPartialFile)
{
    struct limit_case {
        const char* what;
        std::size_t first, second;  // the two parts written
        rlim_t limit;
    };
    const limit_case cases[] = {
        {"first part too large", 20000, 10, 8192},
        {"second part cut short", 6000, 6000, 8192},
        {"exactly one byte too many", 4096, 4097, 8192},
    };
    for (const limit_case& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        const fs::path target = dir.path / "game.cia";
        const buffer older = random_bytes(3000, 5);
        write_bytes(target, older);
        EXPECT_EQ(write_under_size_limit(target, random_bytes(c.first, 6), random_bytes(c.second, 7),
                                         c.limit),
                  1);
        EXPECT_EQ(read_bytes(target), older);
        EXPECT_EQ(names_in(dir.path), std::set<std::string>{"game.cia"});

        fs::remove(target);
        EXPECT_EQ(write_under_size_limit(target, random_bytes(c.first, 6), random_bytes(c.second, 7),
                                         c.limit),
                  1);
        EXPECT_TRUE(names_in(dir.path).empty());
    }
    // Within the limit the same child succeeds: the limit is what failed the writes above.
    scratch_dir dir;
    EXPECT_EQ(write_under_size_limit(dir.path / "ok.cia", random_bytes(4000, 8),
                                     random_bytes(4192, 9), 8192),
              0);
    EXPECT_EQ(fs::file_size(dir.path / "ok.cia"), 8192u);
}

// One write() call moves at most about 2 GiB; the loop must carry on to the end. The source is
// untouched anonymous memory and the sink /dev/null, so nothing large is allocated or stored.
TEST(WriteAll, WritesMoreThanOneCallCanTake)
{
    const std::size_t size = (std::size_t(5) << 30) / 2;  // 2.5 GiB
    void* mem = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(engine::write_all(fd, engine::byte_view(static_cast<const std::uint8_t*>(mem), size)), 0);
    ::close(fd);
    ::munmap(mem, size);

    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    ::close(pipefd[0]);
    ::signal(SIGPIPE, SIG_IGN);
    const buffer data = bytes_of("x");
    EXPECT_EQ(engine::write_all(pipefd[1], view(data)), EPIPE);
    ::close(pipefd[1]);
}
