#include "engine/files/atomic_file.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "engine/files/fault_point.hpp"
#include "tests/support/files.hpp"
#include "tests/support/full_disk.hpp"
#include "tests/support/patch_writer.hpp"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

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

TEST(WriteFileAtomic, WritesThroughALinkToAFileWhenAsked)
{
    scratch_dir dir;
    fs::create_directories(dir.path / "real");
    write_bytes(dir.path / "real" / "out.cia", bytes_of("old"));
    fs::create_symlink("real/out.cia", dir.path / "link.cia");
    engine::write_file_atomic(dir.path / "link.cia", {view(bytes_of("new"))},
                              engine::link_policy::write_through);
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
    ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0644), 0);
    const failing_case cases[] = {
        {"missing folder", dir.path / "absent" / "out.cia"},
        {"target is a folder", dir.path / "folder"},
        {"no file name", dir.path / "folder" / ""},
        {"target is a FIFO", dir.path / "fifo"},
    };
    for (const failing_case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(engine::write_file_atomic(c.target, {view(bytes_of("data"))}), std::runtime_error);
        EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"fifo", "folder"}));
        EXPECT_TRUE(fs::is_fifo(dir.path / "fifo"));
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

// The same for writes at an offset, which a streamed output uses for every chunk.
TEST(WriteAll, WritesAtAnOffsetMoreThanOneCallCanTake)
{
    const std::size_t size = (std::size_t(5) << 30) / 2;  // 2.5 GiB
    void* mem = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const engine::byte_view all(static_cast<const std::uint8_t*>(mem), size);
    EXPECT_EQ(engine::write_all_at(fd, std::uint64_t(3) << 30, all), 0);
    EXPECT_EQ(engine::write_all_at(fd, UINT64_MAX - 10, all.first(20)), EFBIG);  // no wrap-around
    ::close(fd);
    ::munmap(mem, size);

    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    EXPECT_EQ(engine::write_all_at(pipefd[1], 0, view(bytes_of("x"))), ESPIPE);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
}

namespace {

// The two forms of temporary file: unnamed where the filesystem allows it, named elsewhere.
struct temporary_form {
    const char* what;
    bool unnamed;
};
constexpr temporary_form kForms[] = {{"unnamed temporary file", true}, {"named temporary file", false}};

// An output of `target` written through the temporary file of `form`.
engine::atomic_output open_output(const fs::path& target, const temporary_form& form,
                                  const engine::output_options& options = {})
{
    std::optional<named_temporaries> named;
    if (!form.unnamed)
        named.emplace();
    return engine::atomic_output(target, options);
}

// The names in `folder` that look like temporary files, whoever made them.
std::set<std::string> temporaries_in(const fs::path& folder)
{
    std::set<std::string> names;
    for (const std::string& name : names_in(folder))
        if (name.size() > 6 && name[0] == '.' && name.compare(name.size() - 5, 5, ".part") == 0)
            names.insert(name);
    return names;
}

// The extended attributes of `file` (not following a link), name to value.
std::map<std::string, std::string> attributes_of(const fs::path& file)
{
    std::map<std::string, std::string> found;
    char names[4096];
    const ssize_t length = ::llistxattr(file.c_str(), names, sizeof names);
    for (ssize_t at = 0; at < length; at += ssize_t(std::strlen(names + at)) + 1) {
        char value[4096];
        const ssize_t got = ::lgetxattr(file.c_str(), names + at, value, sizeof value);
        found[names + at] = got < 0 ? "" : std::string(value, std::size_t(got));
    }
    return found;
}

struct stat stat_of(const fs::path& p)
{
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

}  // namespace

// Head, a body in several chunks and a foot, then a field of the head filled in at the end: the
// file under the final name appears only at commit, whole.
TEST(AtomicOutput, StreamsChunksAndWritesAtOffsets)
{
    for (const temporary_form& form : kForms) {
        SCOPED_TRACE(form.what);
        scratch_dir dir;
        const fs::path target = dir.path / "jeu_patché.cia";
        const buffer older = random_bytes(700, 10);
        write_bytes(target, older);
        const buffer head = random_bytes(64, 11), body = random_bytes(100000, 12),
                     foot = random_bytes(33, 13), field = bytes_of("SIZE");
        {
            engine::atomic_output out = open_output(target, form);
            EXPECT_EQ(out.unnamed, form.unnamed);
            out.append(view(head));
            for (std::size_t at = 0; at < body.size(); at += 30000)
                out.append(engine::byte_view(body).subspan(at, std::min<std::size_t>(30000, body.size() - at)));
            out.append(view(foot));
            out.write_at(8, view(field));
            EXPECT_EQ(out.appended, head.size() + body.size() + foot.size());
            // While it is written, nothing but the older file is visible, except the locked
            // temporary name where the filesystem has no unnamed files.
            EXPECT_EQ(read_bytes(target), older);
            EXPECT_EQ(temporaries_in(dir.path).size(), form.unnamed ? 0u : 1u);
            out.commit();
            EXPECT_TRUE(out.committed);
            EXPECT_THROW(out.append(view(foot)), std::runtime_error);
        }
        // The mark of a temporary file is not left on the output.
        EXPECT_TRUE(attributes_of(target).empty());
        buffer expected = head;
        expected.insert(expected.end(), body.begin(), body.end());
        expected.insert(expected.end(), foot.begin(), foot.end());
        std::copy(field.begin(), field.end(), expected.begin() + 8);
        EXPECT_EQ(read_bytes(target), expected);
        EXPECT_EQ(names_in(dir.path), std::set<std::string>{"jeu_patché.cia"});

        // A write past the end leaves a gap of zeros; appends go on from their own position.
        {
            engine::atomic_output out = open_output(dir.path / "sparse.bin", form);
            out.write_at(10, view(bytes_of("end")));
            out.append(view(bytes_of("ab")));
            EXPECT_EQ(out.size, 13u);
            out.commit();
        }
        buffer sparse = bytes_of("ab");
        sparse.resize(10, 0);
        const buffer end = bytes_of("end");
        sparse.insert(sparse.end(), end.begin(), end.end());
        EXPECT_EQ(read_bytes(dir.path / "sparse.bin"), sparse);
    }
}

TEST(AtomicOutput, UncommittedLeavesNothingAndTheOlderFileAsItWas)
{
    for (const temporary_form& form : kForms) {
        SCOPED_TRACE(form.what);
        scratch_dir dir;
        const fs::path target = dir.path / "game.cia";
        const buffer older = random_bytes(3000, 14);
        write_bytes(target, older);
        {
            engine::atomic_output out = open_output(target, form);
            out.append(view(random_bytes(5000, 15)));
        }
        EXPECT_EQ(read_bytes(target), older);
        EXPECT_EQ(names_in(dir.path), std::set<std::string>{"game.cia"});

        // A throw between the pieces, as when the new RomFS cannot be made.
        EXPECT_THROW(
            {
                engine::atomic_output out = open_output(dir.path / "new.cia", form);
                out.append(view(random_bytes(5000, 16)));
                throw std::runtime_error("delta rejected");
            },
            std::runtime_error);
        EXPECT_EQ(names_in(dir.path), std::set<std::string>{"game.cia"});
    }
}

TEST(AtomicOutput, NewNamesFollowTheUmaskAndReplacedFilesKeepModeAndOwner)
{
    for (const temporary_form& form : kForms) {
        SCOPED_TRACE(form.what);
        scratch_dir dir;
        const mode_t old_umask = ::umask(027);
        engine::write_file_atomic(dir.path / "fresh", {view(bytes_of("x"))});
        {
            engine::atomic_output out = open_output(dir.path / "fresh-streamed", form);
            out.append(view(bytes_of("x")));
            out.commit();
        }
        ::umask(old_umask);
        EXPECT_EQ(mode_of(dir.path / "fresh"), 0640u);
        EXPECT_EQ(mode_of(dir.path / "fresh-streamed"), 0640u);

        const fs::path target = dir.path / "kept.cia";
        write_bytes(target, bytes_of("old"));
        ASSERT_EQ(::chmod(target.c_str(), 0604), 0);
        const bool root = ::geteuid() == 0;
        if (root) {
            ASSERT_EQ(::chown(target.c_str(), 4321, 4322), 0);
        }
        {
            engine::atomic_output out = open_output(target, form);
            out.append(view(bytes_of("new")));
            out.commit();
        }
        EXPECT_EQ(text_of(read_bytes(target)), "new");
        EXPECT_EQ(mode_of(target), 0604u);
        if (root) {
            EXPECT_EQ(stat_of(target).st_uid, 4321u);
            EXPECT_EQ(stat_of(target).st_gid, 4322u);
        }
    }
}

// A name that is a link, in a shared folder, may point at someone else's file: by default the
// link itself is replaced and whatever it points to is left as it was.
TEST(AtomicOutput, ReplacesALinkItselfByDefault)
{
    struct link_case {
        const char* what;
        const char* points_to;  // relative to the scratch folder's "out" subfolder
    };
    const link_case cases[] = {
        {"link to a file in another folder", "../other/their.cia"},
        {"link to a folder", "../other"},
        {"dangling link", "../other/absent.cia"},
        {"link to a link", "chain"},
    };
    for (const temporary_form& form : kForms) {
        for (const link_case& c : cases) {
            SCOPED_TRACE(std::string(form.what) + ", " + c.what);
            scratch_dir dir;
            fs::create_directories(dir.path / "out");
            fs::create_directories(dir.path / "other");
            write_bytes(dir.path / "other" / "their.cia", bytes_of("theirs"));
            ASSERT_EQ(::chmod((dir.path / "other" / "their.cia").c_str(), 0600), 0);
            fs::create_symlink("../other/their.cia", dir.path / "out" / "chain");
            fs::create_symlink(c.points_to, dir.path / "out" / "jeu.cia");

            const mode_t old_umask = ::umask(022);
            {
                engine::atomic_output out = open_output(dir.path / "out" / "jeu.cia", form);
                out.append(view(bytes_of("new")));
                out.commit();
            }
            ::umask(old_umask);
            const fs::path written = dir.path / "out" / "jeu.cia";
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(written)));
            EXPECT_EQ(text_of(read_bytes(written)), "new");
            EXPECT_EQ(mode_of(written), 0644u);  // nothing taken over from the link's target
            EXPECT_EQ(text_of(read_bytes(dir.path / "other" / "their.cia")), "theirs");
            EXPECT_EQ(mode_of(dir.path / "other" / "their.cia"), 0600u);
            EXPECT_EQ(names_in(dir.path / "other"), std::set<std::string>{"their.cia"});
            EXPECT_EQ(names_in(dir.path / "out"), (std::set<std::string>{"chain", "jeu.cia"}));
        }
    }
}

// The settings file of a release is kept where its link points: write-through follows the whole
// chain and replaces the end file in its own folder.
TEST(AtomicOutput, WriteThroughFollowsEveryLinkToTheEndFile)
{
    struct through_case {
        const char* what;
        const char* link_name;
        const char* points_to;
        const char* end_file;  // what must hold the new bytes afterwards
    };
    const through_case cases[] = {
        {"link in another folder", "settings.ini", "../real/settings.ini", "real/settings.ini"},
        {"chain of two links", "settings.ini", "hop.ini", "real/settings.ini"},
        {"dangling link creates its end", "settings.ini", "../real/absent.ini", "real/absent.ini"},
    };
    for (const through_case& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        fs::create_directories(dir.path / "links");
        fs::create_directories(dir.path / "real");
        write_bytes(dir.path / "real" / "settings.ini", bytes_of("old"));
        ASSERT_EQ(::chmod((dir.path / "real" / "settings.ini").c_str(), 0640), 0);
        fs::create_symlink("../real/settings.ini", dir.path / "links" / "hop.ini");
        fs::create_symlink(c.points_to, dir.path / "links" / c.link_name);

        engine::output_options options;
        options.links = engine::link_policy::write_through;
        {
            engine::atomic_output out(dir.path / "links" / c.link_name, options);
            out.append(view(bytes_of("new")));
            out.commit();
        }
        EXPECT_TRUE(fs::is_symlink(dir.path / "links" / c.link_name));
        EXPECT_EQ(text_of(read_bytes(dir.path / c.end_file)), "new");
        if (std::string(c.end_file) == "real/settings.ini") {
            EXPECT_EQ(mode_of(dir.path / c.end_file), 0640u);
        }
        EXPECT_TRUE(temporaries_in(dir.path / "real").empty());
        EXPECT_TRUE(temporaries_in(dir.path / "links").empty());
    }

    // A loop of links ends nowhere: refused, and nothing is created.
    scratch_dir dir;
    fs::create_symlink("b", dir.path / "a");
    fs::create_symlink("a", dir.path / "b");
    engine::output_options options;
    options.links = engine::link_policy::write_through;
    EXPECT_THROW(engine::atomic_output(dir.path / "a", options), std::runtime_error);
    EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"a", "b"}));
}

// A full disk in the middle of a streamed write, for both forms of temporary file.
TEST(AtomicOutput, FullDiskWhileStreamingLeavesNothing)
{
    for (const temporary_form& form : kForms) {
        SCOPED_TRACE(form.what);
        scratch_dir dir;
        const fs::path target = dir.path / "game.cia";
        const buffer older = random_bytes(3000, 17);
        write_bytes(target, older);
        const buffer chunk = random_bytes(3000, 18);
        auto stream = [&](const fs::path& to, int chunks) {
            engine::atomic_output out = open_output(to, form);
            for (int i = 0; i < chunks; ++i)
                out.append(view(chunk));
            out.commit();
        };
        EXPECT_EQ(run_under_file_size_limit(8192, [&] { stream(target, 4); }), 1);
        EXPECT_EQ(read_bytes(target), older);
        EXPECT_EQ(run_under_file_size_limit(8192, [&] { stream(dir.path / "new.cia", 4); }), 1);
        EXPECT_EQ(names_in(dir.path), std::set<std::string>{"game.cia"});
        EXPECT_EQ(run_under_file_size_limit(8192, [&] { stream(dir.path / "fits.cia", 2); }), 0);
        EXPECT_EQ(fs::file_size(dir.path / "fits.cia"), 6000u);
    }
}

// A real full disk: a small tmpfs with no room for the new file.
TEST(AtomicOutput, NoSpaceLeftKeepsTheOlderFileAndFreesTheSpace)
{
    small_tmpfs disk(256 * 1024);
    if (!disk.mounted)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    for (const temporary_form& form : kForms) {
        SCOPED_TRACE(form.what);
        const fs::path target = disk.path / "game.cia";
        const buffer older = random_bytes(60000, 19);
        write_bytes(target, older);
        const std::string message = message_of([&] {
            engine::atomic_output out = open_output(target, form);
            for (int i = 0; i < 10; ++i)
                out.append(view(random_bytes(50000, 20)));
            out.commit();
        });
        EXPECT_NE(message.find("No space left on device"), std::string::npos) << message;
        EXPECT_NE(message.find(target.string()), std::string::npos) << message;
        EXPECT_EQ(read_bytes(target), older);
        EXPECT_EQ(names_in(disk.path), std::set<std::string>{"game.cia"});
        // The space of the discarded file is back: a file that fits beside the older one is written.
        engine::write_file_atomic(disk.path / "small.cia", {view(random_bytes(100000, 21))});
        fs::remove(disk.path / "small.cia");
    }
}

// A temporary name is recognised only for its own final name, whole: a change to any part of a
// real one, or the form of an earlier version without the check, is another program's file.
TEST(TemporaryNames, RecognisesOnlyTheirOwnWhole)
{
    scratch_dir dir;
    engine::atomic_output out = open_output(dir.path / "jeu_patche.cia", kForms[1]);
    const std::string real = out.temporary_name;
    ASSERT_EQ(real.rfind(".jeu_patche.cia.", 0), 0u) << real;
    EXPECT_TRUE(engine::is_temporary_name(real, "jeu_patche.cia"));

    // The fields between the final name and ".part": pid, counter, attempt, check.
    const std::string start = ".jeu_patche.cia.";
    const std::string fields = real.substr(start.size(), real.size() - start.size() - 5);
    std::vector<std::string> f;
    for (std::size_t at = 0;;) {
        const std::size_t dash = fields.find('-', at);
        f.push_back(fields.substr(at, dash - at));
        if (dash == std::string::npos)
            break;
        at = dash + 1;
    }
    ASSERT_EQ(f.size(), 4u) << real;
    const auto with = [&](std::size_t field, const std::string& value) {
        std::vector<std::string> g = f;
        g[field] = value;
        return start + g[0] + "-" + g[1] + "-" + g[2] + "-" + g[3] + ".part";
    };
    const auto bumped = [](std::string digits) {
        digits.back() = digits.back() == '9' ? '0' : char(digits.back() + 1);
        return digits;
    };
    std::string other_check = f[3];
    other_check[0] = other_check[0] == 'a' ? 'b' : 'a';
    std::string upper_check = f[3];
    for (char& c : upper_check)
        c = char(std::toupper(static_cast<unsigned char>(c)));

    struct look_alike {
        const char* what;
        std::string name;
        std::string final_name;
    };
    const look_alike cases[] = {
        {"not hidden", real.substr(1), "jeu_patche.cia"},
        {"another final name", real, "jeu_patche.cib"},
        {"a final name that it begins with", real, "jeu_patche"},
        {"another program's file", ".rapport.odt.12-3-4-ab.part", "rapport.odt"},
        {"the final name changed", ".jeu_patche.cib." + fields + ".part", "jeu_patche.cib"},
        {"one more part in the final name", ".jeu_patche.cia.bak." + fields + ".part", "jeu_patche.cia"},
        {"another pid", with(0, bumped(f[0])), "jeu_patche.cia"},
        {"another counter", with(1, bumped(f[1])), "jeu_patche.cia"},
        {"another attempt", with(2, bumped(f[2])), "jeu_patche.cia"},
        {"another check", with(3, other_check), "jeu_patche.cia"},
        {"the check in capitals", with(3, upper_check), "jeu_patche.cia"},
        {"a letter in a number", with(1, "x"), "jeu_patche.cia"},
        {"an empty number", with(1, ""), "jeu_patche.cia"},
        {"no check", start + f[0] + "-" + f[1] + "-" + f[2] + ".part", "jeu_patche.cia"},
        {"one field more", start + fields + "-0.part", "jeu_patche.cia"},
        {"an earlier version's form", ".jeu_patche.cia.48213-0-0-1a2b3c4d.part", "jeu_patche.cia"},
        {"no suffix", real.substr(0, real.size() - 5), "jeu_patche.cia"},
        {"a longer suffix", real + "~", "jeu_patche.cia"},
        {"another suffix", start + fields + ".partial", "jeu_patche.cia"},
        {"no final name", "." + fields + ".part", ""},
        {"empty", "", "jeu_patche.cia"},
    };
    for (const look_alike& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + c.name);
        // A check of digits alone has no capitals: that case then names the real temporary.
        if (c.name == real && c.final_name == "jeu_patche.cia")
            continue;
        EXPECT_FALSE(engine::is_temporary_name(c.name, c.final_name));
    }

    // The names really made, from a long name with multi-byte characters included.
    std::string long_name;
    for (int i = 0; i < 60; ++i)
        long_name += "é";  // 120 bytes: the cut at 160 bytes falls inside a character of the next
    long_name += "ééééééééééééééééééééééé.cia";
    engine::atomic_output long_out = open_output(dir.path / long_name, kForms[1]);
    EXPECT_TRUE(engine::is_temporary_name(long_out.temporary_name, long_name)) << long_out.temporary_name;
    EXPECT_FALSE(engine::is_temporary_name(long_out.temporary_name, long_name + "x"));
    EXPECT_EQ(long_out.temporary_name.substr(0, 161), "." + long_name.substr(0, 160));
    EXPECT_EQ(temporaries_in(dir.path), (std::set<std::string>{real, long_out.temporary_name}));
}

namespace {

// A writer in a child process that stops at a fault point until it is killed.
const char* g_stop_step = nullptr;
int g_ready_fd = -1;

void stop_at(const char* step)
{
    if (std::strcmp(step, g_stop_step) != 0)
        return;
    const char ready = 'r';
    (void)!::write(g_ready_fd, &ready, 1);
    for (;;)
        ::pause();
}

struct stopped_writer {
    pid_t pid = -1;

    // `cleaning`: whether the writer removes dead writers' files of its name first, as outputs do.
    stopped_writer(const fs::path& target, const temporary_form& form, const char* step, bool cleaning = true)
    {
        int ready[2];
        if (::pipe(ready) != 0)
            throw std::runtime_error("pipe");
        pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            g_stop_step = step;
            g_ready_fd = ready[1];
            engine::set_fault_hook(stop_at);
            try {
                engine::output_options options;
                options.remove_stale = cleaning;
                engine::atomic_output out = open_output(target, form, options);
                out.append(view(random_bytes(20000, 22)));
                out.commit();
            } catch (...) {
            }
            ::_exit(4);  // the step was never reached
        }
        ::close(ready[1]);
        char got = 0;
        const bool stopped = pid > 0 && ::read(ready[0], &got, 1) == 1;
        ::close(ready[0]);
        if (!stopped)
            throw std::runtime_error("the writer never reached its step");
    }
    void kill()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    ~stopped_writer() { kill(); }
};

}  // namespace

namespace {

// The named temporary file that a writer of `target` killed while writing leaves, as it is.
std::string dead_writers_file(const fs::path& target)
{
    const std::set<std::string> before = temporaries_in(target.parent_path());
    stopped_writer writer(target, kForms[1], "output-written", false);
    writer.kill();
    std::set<std::string> left = temporaries_in(target.parent_path());
    for (const std::string& name : before)
        left.erase(name);
    if (left.size() != 1)
        throw std::runtime_error("the killed writer left no temporary file");
    return *left.begin();
}

// Gives `file` the extended attributes of `model`: a look-alike that carries the mark.
void copy_attributes(const fs::path& model, const fs::path& file)
{
    for (const auto& [name, value] : attributes_of(model))
        ASSERT_EQ(::lsetxattr(file.c_str(), name.c_str(), value.data(), value.size(), 0), 0) << name;
}

}  // namespace

// A later writer of the same final name removes the temporary file of a writer that is gone, and
// nothing else: not a live writer's, not one of another final name, not a file that has a real
// temporary name without the mark, nor one with the mark under a look-alike name, nor a folder, a
// link or a FIFO under a real temporary name.
TEST(StaleTemporaries, RemovesOnlyTheMarkedFilesOfDeadWritersOfTheirName)
{
    struct live_case {
        const char* what;
        temporary_form form;
        const char* step;
    };
    const live_case cases[] = {
        {"named file being written", kForms[1], "output-written"},
        {"named file complete, not yet renamed", kForms[1], "output-linked"},
        {"unnamed file just given its name", kForms[0], "output-linked"},
    };
    for (const live_case& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        scratch_dir elsewhere;
        const fs::path folder = dir.path;
        const fs::path target = folder / "jeu.cia";
        const std::string dead = dead_writers_file(target);
        ASSERT_FALSE(attributes_of(folder / dead).empty());  // marked where the filesystem allows
        std::set<std::string> kept;

        // Another final name's dead writer: the writer of "dlc.cia" removes it, not that of "jeu.cia".
        const std::string other_output = dead_writers_file(folder / "dlc.cia");
        kept.insert(other_output);
        // Real temporary names without the mark: the files of a killed writer's names, made again.
        const std::string unmarked = dead_writers_file(target);
        const std::string as_folder = dead_writers_file(target);
        const std::string as_link = dead_writers_file(target);
        const std::string as_fifo = dead_writers_file(target);
        for (const std::string& name : {unmarked, as_folder, as_link, as_fifo})
            fs::remove(folder / name);
        write_bytes(folder / unmarked, bytes_of("keep"));
        fs::create_directory(folder / as_folder);
        write_bytes(elsewhere.path / "target", bytes_of("keep"));
        fs::create_symlink(elsewhere.path / "target", folder / as_link);
        ASSERT_EQ(::mkfifo((folder / as_fifo).c_str(), 0644), 0);
        kept.insert({unmarked, as_folder, as_link, as_fifo});
        // Look-alike names, each carrying the mark; and names of no temporary form at all.
        const std::string fields = dead.substr(std::string(".jeu.cia.").size());
        const std::vector<std::string> look_alikes = {
            dead.substr(1), ".jeu.cib." + fields, ".jeu.cia.x" + fields, dead + "~",
            ".jeu.cia.48213-0-0-1a2b3c4d.part", ".rapport.odt.12-3-4-ab.part", "jeu.cia.part"};
        for (const std::string& name : look_alikes) {
            write_bytes(folder / name, bytes_of("keep"));
            copy_attributes(folder / dead, folder / name);
            kept.insert(name);
        }
        kept.insert("jeu.cia");
        write_bytes(target, bytes_of("older"));

        stopped_writer writer(target, c.form, c.step, false);
        const std::set<std::string> live = [&] {
            std::set<std::string> names = temporaries_in(folder);
            for (const std::string& name : kept)
                names.erase(name);
            names.erase(dead);
            return names;
        }();
        ASSERT_EQ(live.size(), 1u);

        EXPECT_EQ(engine::remove_stale_temporaries(target), 1);
        std::set<std::string> expected = kept;
        expected.insert(*live.begin());
        EXPECT_EQ(names_in(folder), expected);
        EXPECT_EQ(engine::remove_stale_temporaries(target), 0);

        // Once gone, the writer's own file goes too; the rest stays as it was.
        writer.kill();
        EXPECT_EQ(engine::remove_stale_temporaries(target), 1);
        EXPECT_EQ(names_in(folder), kept);
        for (const std::string& name : look_alikes)
            EXPECT_EQ(text_of(read_bytes(folder / name)), "keep") << name;
        EXPECT_EQ(text_of(read_bytes(folder / unmarked)), "keep");
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder / as_folder)));
        EXPECT_TRUE(fs::is_symlink(folder / as_link));
        EXPECT_EQ(text_of(read_bytes(elsewhere.path / "target")), "keep");
        EXPECT_TRUE(fs::is_fifo(fs::symlink_status(folder / as_fifo)));
        EXPECT_EQ(text_of(read_bytes(target)), "older");

        EXPECT_EQ(engine::remove_stale_temporaries(folder / "dlc.cia"), 1);
        EXPECT_FALSE(fs::exists(folder / other_output));
    }
}

// Where the filesystem keeps no extended attributes (ramfs), the check in the name is the mark: a
// dead writer's file is removed, a look-alike without the right check is not.
TEST(StaleTemporaries, WithoutExtendedAttributesTheNameCheckIsTheMark)
{
    ramfs_disk disk;
    if (!disk.mounted)
        GTEST_SKIP() << "no ramfs mount (needs root)";
    const fs::path target = disk.path / "jeu.cia";
    const std::string dead = dead_writers_file(target);
    EXPECT_TRUE(attributes_of(disk.path / dead).empty());
    const std::string look_alike = ".jeu.cia.48213-0-0-1a2b3c4d.part";
    write_bytes(disk.path / look_alike, bytes_of("keep"));
    engine::write_file_atomic(target, {view(bytes_of("new"))});
    EXPECT_EQ(names_in(disk.path), (std::set<std::string>{"jeu.cia", look_alike}));
}

// The next output of the same name clears what killed writers of it left there before it writes.
TEST(StaleTemporaries, TheNextWriteOfTheirNameRemovesThem)
{
    for (const temporary_form& form : kForms) {
        SCOPED_TRACE(form.what);
        scratch_dir dir;
        const std::string dead_game = dead_writers_file(dir.path / "jeu_patche.cia");
        const std::string dead_dlc = dead_writers_file(dir.path / "dlc.cia");
        {
            engine::atomic_output out = open_output(dir.path / "jeu_patche.cia", form);
            out.append(view(bytes_of("new")));
            out.commit();
        }
        EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"jeu_patche.cia", dead_dlc}));

        // Asked not to clean, it leaves them.
        engine::output_options options;
        options.remove_stale = false;
        engine::atomic_output out = open_output(dir.path / "dlc.cia", form, options);
        out.append(view(bytes_of("new")));
        out.commit();
        EXPECT_EQ(names_in(dir.path), (std::set<std::string>{dead_dlc, "dlc.cia", "jeu_patche.cia"}));
    }
}

namespace {

std::vector<std::string>* g_steps = nullptr;

void record_step(const char* step)
{
    g_steps->push_back(step);
}

const char* g_kill_step = nullptr;

void kill_at(const char* step)
{
    if (std::strcmp(step, g_kill_step) == 0)
        ::raise(SIGKILL);
}

}  // namespace

TEST(FaultPoints, AreReachedInOrder)
{
    struct order_case {
        temporary_form form;
        std::vector<std::string> steps;
    };
    const order_case cases[] = {
        {kForms[0],
         {"output-opened", "output-written", "output-written", "output-flushed", "output-linked",
          "output-renamed", "output-committed"}},
        {kForms[1],
         {"output-created", "output-opened", "output-written", "output-written", "output-flushed",
          "output-linked", "output-renamed", "output-committed"}},
    };
    for (const order_case& c : cases) {
        SCOPED_TRACE(c.form.what);
        scratch_dir dir;
        std::vector<std::string> steps;
        g_steps = &steps;
        engine::set_fault_hook(record_step);
        {
            engine::atomic_output out = open_output(dir.path / "jeu.cia", c.form);
            out.append(view(bytes_of("a")));
            out.write_at(0, view(bytes_of("b")));
            out.commit();
        }
        engine::set_fault_hook(nullptr);
        g_steps = nullptr;
        EXPECT_EQ(steps, c.steps);
        engine::fault_point("output-opened");  // no hook: nothing happens
    }
}

// The writer killed at each step in turn: the final name holds the older file or the complete new
// one, never anything else, and once a cleaning pass (or the next write) has run nothing else is
// left in the folder. With unnamed temporary files nothing is left even before that, up to the
// moment the complete file is given its name.
TEST(FaultPoints, KilledAtAnyStepLeavesOldOrNewAndNothingBehind)
{
    const char* const steps[] = {"output-created", "output-opened", "output-written",
                                 "output-flushed", "output-linked", "output-renamed",
                                 "output-committed"};
    const buffer older = random_bytes(5000, 26);
    const buffer first = random_bytes(40000, 27), second = random_bytes(25000, 28);
    buffer newer = first;
    newer.insert(newer.end(), second.begin(), second.end());

    for (const temporary_form& form : kForms) {
        bool renamed = false;  // steps from "output-renamed" on see the new file
        for (const char* step : steps) {
            SCOPED_TRACE(std::string(form.what) + ", killed at " + step);
            if (std::strcmp(step, "output-renamed") == 0)
                renamed = true;
            const bool reached = !(form.unnamed && std::strcmp(step, "output-created") == 0);
            scratch_dir dir;
            const fs::path target = dir.path / "jeu_patche.cia";
            write_bytes(target, older);

            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                g_kill_step = step;
                engine::set_fault_hook(kill_at);
                try {
                    engine::atomic_output out = open_output(target, form);
                    out.append(view(first));
                    out.append(view(second));
                    out.commit();
                } catch (...) {
                    ::_exit(4);
                }
                ::_exit(0);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            if (reached) {
                ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
            } else {
                ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            }

            EXPECT_EQ(read_bytes(target), renamed || !reached ? newer : older);
            const bool before_name = std::strcmp(step, "output-linked") != 0 && !renamed;
            if (form.unnamed && before_name) {
                EXPECT_EQ(names_in(dir.path), std::set<std::string>{"jeu_patche.cia"});
            }
            EXPECT_EQ(engine::remove_stale_temporaries(target) > 0, !renamed && reached &&
                                                                          !(form.unnamed && before_name));
            EXPECT_EQ(names_in(dir.path), std::set<std::string>{"jeu_patche.cia"});
        }
    }

    // Killed with a temporary file left, then a plain successful write: nothing else remains.
    for (const temporary_form& form : kForms) {
        SCOPED_TRACE(std::string(form.what) + ", next write after a kill");
        scratch_dir dir;
        const fs::path target = dir.path / "jeu_patche.cia";
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            g_kill_step = "output-linked";
            engine::set_fault_hook(kill_at);
            engine::atomic_output out = open_output(target, form);
            out.append(view(first));
            out.commit();
            ::_exit(0);
        }
        ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
        EXPECT_EQ(temporaries_in(dir.path).size(), 1u);
        engine::write_file_atomic(target, {view(first), view(second)});
        EXPECT_EQ(read_bytes(target), newer);
        EXPECT_EQ(names_in(dir.path), std::set<std::string>{"jeu_patche.cia"});
    }
}

namespace {

fs::path* g_clean_target = nullptr;
int g_cleaned = 0;

// A second run that cleans the folder at the worst moment: after the writer created its named
// file and before it took the lock.
void clean_once(const char* step)
{
    if (std::strcmp(step, "output-created") == 0 && g_cleaned == 0)
        g_cleaned = engine::remove_stale_temporaries(*g_clean_target);
}

}  // namespace

TEST(StaleTemporaries, AWriterWhoseNewFileWasTakenStartsAgainUnderAnotherName)
{
    scratch_dir dir;
    fs::path target = dir.path / "jeu.cia";
    g_clean_target = &target;
    g_cleaned = 0;
    engine::set_fault_hook(clean_once);
    const buffer data = random_bytes(10000, 29);
    {
        engine::atomic_output out = open_output(dir.path / "jeu.cia", kForms[1]);
        out.append(view(data));
        EXPECT_TRUE(fs::exists(dir.path / out.temporary_name));
        out.commit();
    }
    engine::set_fault_hook(nullptr);
    EXPECT_EQ(g_cleaned, 1);
    EXPECT_EQ(read_bytes(dir.path / "jeu.cia"), data);
    EXPECT_EQ(names_in(dir.path), std::set<std::string>{"jeu.cia"});
}

// Failures after the temporary file exists: it goes at once, the final name is untouched, and the
// output refuses to go on.
TEST(AtomicOutput, AFailureDiscardsTheFileAndEndsTheOutput)
{
    for (const temporary_form& form : kForms) {
        SCOPED_TRACE(form.what);
        scratch_dir dir;
        const fs::path target = dir.path / "jeu.cia";
        write_bytes(target, bytes_of("old"));
        {
            engine::atomic_output out = open_output(target, form);
            out.append(view(bytes_of("head")));
            const std::string message = message_of([&] { out.write_at(UINT64_MAX - 1, view(bytes_of("xy"))); });
            EXPECT_NE(message.find("File too large"), std::string::npos) << message;
            EXPECT_EQ(names_in(dir.path), std::set<std::string>{"jeu.cia"});
            EXPECT_NE(message_of([&] { out.append(view(bytes_of("more"))); }).find("closed after a failure"),
                      std::string::npos);
            EXPECT_THROW(out.commit(), std::runtime_error);
        }
        EXPECT_EQ(text_of(read_bytes(target)), "old");

        // The final name became a folder with something in it while the file was written: the
        // rename fails, and the folder and its contents stay.
        {
            engine::atomic_output out = open_output(dir.path / "late", form);
            out.append(view(bytes_of("data")));
            fs::create_directory(dir.path / "late");
            write_bytes(dir.path / "late" / "inside", bytes_of("keep"));
            const std::string message = message_of([&] { out.commit(); });
            EXPECT_EQ(message.rfind("cannot rename " + (dir.path / ".late.").string(), 0), 0u) << message;
            EXPECT_NE(message.find(".part to " + (dir.path / "late").string() + ": "), std::string::npos)
                << message;
        }
        EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"jeu.cia", "late"}));
        EXPECT_EQ(text_of(read_bytes(dir.path / "late" / "inside")), "keep");

        // The same written through a link: the message names the link's end and the link.
        fs::create_symlink("later", dir.path / "link");
        {
            engine::output_options through;
            through.links = engine::link_policy::write_through;
            engine::atomic_output out = open_output(dir.path / "link", form, through);
            out.append(view(bytes_of("data")));
            fs::create_directory(dir.path / "later");
            write_bytes(dir.path / "later" / "inside", bytes_of("keep"));
            const std::string message = message_of([&] { out.commit(); });
            EXPECT_EQ(message.rfind("cannot rename " + (dir.path / ".later.").string(), 0), 0u) << message;
            EXPECT_NE(message.find(".part to " + (dir.path / "later").string() + ", the end of the link " +
                                   (dir.path / "link").string() + ": "),
                      std::string::npos)
                << message;
        }
        EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"jeu.cia", "late", "later", "link"}));
    }
}
