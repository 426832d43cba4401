/*
 * Checks that the kind of a patch is decided by its first six bytes: the magic Q, Z, P, 0, then 00
 * 01 for 3DS or 00 53 for Steam. Other contents, and paths that cannot be read as a regular file,
 * give the kind none instead of an exception. The last tests tie this to its neighbours: the
 * functions that read a patch must refuse a pipe, and the header writer must produce what the
 * detection recognises.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/files/bytes.hpp"
#include "engine/formats/ds_patch.hpp"
#include "engine/formats/patch_kind.hpp"
#include "tests/support/files.hpp"
#include "tests/support/patch_writer.hpp"

using engine::getpatchkind;
using engine::patch_kind;
using namespace testing_support;

TEST(Getpatchkind, KindComesFromTheSixHeaderBytesOnly)
{
    const buffer magic = {'Q', 'Z', 'P', 0};
    // Takes the tail by value and puts it after the magic, so a row that uses it differs from the
    // others in its tag or what follows.
    const auto with = [&](buffer tail) {
        buffer b = magic;
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    struct row {
        const char* name;
        buffer content;
        patch_kind kind;
    };
    // The rows vary one thing at a time: bytes after the sixth change nothing, fewer than six give
    // none, and so does a change to the magic, the tag or the position. For instance 00 53 is
    // Steam but 00 73, the lower-case letter, is not.
    const row rows[] = {
        {"3DS header alone", with({0x00, 0x01}), patch_kind::ds},
        {"Steam header alone", with({0x00, 0x53}), patch_kind::steam},
        {"3DS header then anything", with({0x00, 0x01, 0xFF, 'S', 0, 1}), patch_kind::ds},
        {"Steam header then anything", with({0x00, 0x53, 0x00, 0x01}), patch_kind::steam},
        {"five bytes", with({0x00}), patch_kind::none},
        {"magic alone", magic, patch_kind::none},
        {"three bytes", {'Q', 'Z', 'P'}, patch_kind::none},
        {"empty file", {}, patch_kind::none},
        {"tag bytes swapped", with({0x01, 0x00}), patch_kind::none},
        {"lower-case s", with({0x00, 0x73}), patch_kind::none},
        {"tag 00 00", with({0x00, 0x00}), patch_kind::none},
        {"magic QZP1", {'Q', 'Z', 'P', '1', 0x00, 0x01}, patch_kind::none},
        {"magic QZP space", {'Q', 'Z', 'P', ' ', 0x00, 0x53}, patch_kind::none},
        {"magic qzp", {'q', 'z', 'p', 0, 0x00, 0x01}, patch_kind::none},
        {"shifted by one", {0, 'Q', 'Z', 'P', 0, 0x00, 0x01}, patch_kind::none},
    };
    scratch_dir dir;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const auto file = dir.path / "patch.qzpatch";
        // The same name serves for all the rows, so the content alone can change the result.
        write_bytes(file, r.content);
        EXPECT_EQ(getpatchkind(file), r.kind);
    }
}

TEST(Getpatchkind, NameAndExtensionPlayNoPart)
{
    scratch_dir dir;
    // The names mislead on purpose: a .txt file holds a Steam header, and the file with the patch
    // extension holds plain text.
    write_bytes(dir.path / "notes.txt", patch_header(0x00, 0x53));
    write_bytes(dir.path / "sans extension", patch_header(0x00, 0x01));
    write_bytes(dir.path / "faux.qzpatch", bytes_of("not a patch at all"));
    EXPECT_EQ(getpatchkind(dir.path / "notes.txt"), patch_kind::steam);
    EXPECT_EQ(getpatchkind(dir.path / "sans extension"), patch_kind::ds);
    EXPECT_EQ(getpatchkind(dir.path / "faux.qzpatch"), patch_kind::none);
}

TEST(Getpatchkind, UnreadablePathsGiveNone)
{
    scratch_dir dir;
    // An empty path, a folder, a missing file and a missing parent folder all give an answer
    // rather than throw.
    EXPECT_EQ(getpatchkind(""), patch_kind::none);
    EXPECT_EQ(getpatchkind(dir.path), patch_kind::none);
    EXPECT_EQ(getpatchkind(dir.path / "absent.qzpatch"), patch_kind::none);
    EXPECT_EQ(getpatchkind(dir.path / "absent" / "below.qzpatch"), patch_kind::none);

    // A FIFO nobody writes to must not hang the window's thread.
    const auto fifo = dir.path / "fifo.qzpatch";
    // A plain open for reading waits until someone opens the other end; a regression would show
    // here as a test that never ends.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(getpatchkind(fifo), patch_kind::none);

    if (::geteuid() != 0) {  // root reads through any permission bits
        const auto locked = dir.path / "locked.qzpatch";
        write_bytes(locked, patch_header(0x00, 0x01));
        // With no permission bits the open itself fails, although the header inside is a good one.
        ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
        EXPECT_EQ(getpatchkind(locked), patch_kind::none);
    }
}

TEST(Getpatchkind, AccentedPathsWork)
{
    scratch_dir dir;
    // Accents in both the folder and the file name, written as UTF-8 bytes in this source.
    const auto folder = dir.path / "Téléchargements";
    std::filesystem::create_directory(folder);
    write_bytes(folder / "correctif été.qzpatch", patch_header(0x00, 0x01));
    EXPECT_EQ(getpatchkind(folder / "correctif été.qzpatch"), patch_kind::ds);
}

TEST(KindName, NamesTheKinds)
{
    EXPECT_STREQ(engine::kind_name(patch_kind::ds), "3DS");
    EXPECT_STREQ(engine::kind_name(patch_kind::steam), "steam");
    // An empty string and not a null pointer, so callers can print it as it is.
    EXPECT_STREQ(engine::kind_name(patch_kind::none), "");
}

TEST(PatchInput, AFifoHoldingAWholePatchIsRefusedAtOnce)
{
    // Every reader opens the patch anew; through a pipe each would get different bytes, so the
    // kind is none and every reader refuses it, without waiting for more bytes.
    const buffer patch = make_3ds_patch(ds_section{bytes_of("head"), bytes_of("delta"), bytes_of("foot")},
                                        ds_section{});
    ASSERT_LT(patch.size(), 65536u);  // fits in the pipe, so the write below cannot block
    scratch_dir dir;
    const auto fifo = dir.path / "pipe.qzpatch";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opened for both reading and writing, which on Linux does not wait for another process. It
    // also keeps a writer on the pipe, so a reader that emptied it would wait for more instead of
    // seeing the end.
    const int fd = ::open(fifo.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, patch.data(), patch.size()), ssize_t(patch.size()));

    EXPECT_EQ(getpatchkind(fifo), patch_kind::none);
    // Each reader is wrapped in a std::function so that one loop can hold calls of different types
    // to the same demand.
    for (const auto& read : {std::function<void()>([&] { engine::getdescriptor(fifo, engine::section::game); }),
                             std::function<void()>([&] { engine::getpayload(fifo); }),
                             std::function<void()>([&] { engine::read_file(fifo, "patch file"); })}) {
        const std::string m = message_of(read);
        // One wording for the three readers, giving the path and the reason.
        EXPECT_NE(m.find("cannot open patch file " + fifo.string() + ": not a regular file"),
                  std::string::npos)
            << m;
    }
    ::close(fd);
}

TEST(PatchHeader, WritesTheMagicAndTheKindTagThatGetpatchkindReads)
{
    scratch_dir dir;
    // The second tag byte tells the kinds apart; the first is 00 for both.
    for (const auto& [kind, tag1] : {std::pair{patch_kind::ds, std::uint8_t(0x01)},
                                     std::pair{patch_kind::steam, std::uint8_t(0x53)}}) {
        SCOPED_TRACE(engine::kind_name(kind));
        const engine::bytes header = engine::patch_header(kind);
        // Compares the engine's header with the one built by the test support, which the tests
        // above feed to getpatchkind.
        EXPECT_EQ(buffer(header.begin(), header.end()), patch_header(0x00, tag1));
        // The kind is read back twice, from the bytes in memory here and from a file below; both
        // ways must agree.
        EXPECT_EQ(engine::kind_of_header(header), kind);
        write_bytes(dir.path / "p", buffer(header.begin(), header.end()));
        EXPECT_EQ(getpatchkind(dir.path / "p"), kind);
    }
    // There is no header to write for none, so asking for one is an error, whereas reading one
    // that is cut to five bytes or has its tag swapped quietly gives none.
    EXPECT_THROW(engine::patch_header(patch_kind::none), std::runtime_error);
    EXPECT_EQ(engine::kind_of_header(truncated(patch_header(0x00, 0x01), 5)), patch_kind::none);
    EXPECT_EQ(engine::kind_of_header(patch_header(0x01, 0x00)), patch_kind::none);
}
