/*
 * Checks that release settings survive being read from and written to a text file of name = value
 * lines. One good text feeds the reading tests, first whole, then with a single field's line
 * dropped or replaced, so each expected failure has one cause. Writing is checked by reading the
 * result back, through a symbolic link, and against targets that have to fail. Each test works in
 * its own scratch folder, and the writing tests count the entries there, so a leftover temporary
 * file makes them fail.
 */
#include <gtest/gtest.h>

#include <functional>

#include "engine/formats/release_settings.hpp"
#include "tests/support/files.hpp"
#include "tests/support/patch_writer.hpp"

using namespace testing_support;

namespace {

const char* const kGood =
    "# release 1.0\n"
    "\n"
    "patch_key = 2b7e151628aed2a6abf7158809cf4f3c\n"
    "patch_iv=000102030405060708090A0B0C0D0E0F\n"
    "  gameromfshash =  d41d8cd98f00b204e9800998ecf8427e  \r\n"
    "dlcromfshash = 0cc175b9c0f1b6a831c399e269772661\n"
    "chat_link = https://chat.example/invite/abc\n"
    "forum_link = http://forum.example/\n";

}  // namespace

TEST(ReleaseSettings, ReadsEveryField)
{
    scratch_dir dir;
    write_bytes(dir.path / "release.conf", bytes_of(kGood));
    const engine::release_settings s = engine::read_release_settings(dir.path / "release.conf");
    EXPECT_EQ(s.patch_key, kTestKey);
    // The digits A to F are capitals in the text for the iv and small for the key; both forms are
    // read.
    EXPECT_EQ(s.patch_iv, kTestIv);
    // In the text this value has spaces on both sides and a carriage return before the newline;
    // none of them may stay in the result.
    EXPECT_EQ(s.gameromfshash, "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(s.dlcromfshash, "0cc175b9c0f1b6a831c399e269772661");
    EXPECT_EQ(s.chat_link, "https://chat.example/invite/abc");
    EXPECT_EQ(s.forum_link, "http://forum.example/");
}

TEST(ReleaseSettings, RoundTripsThroughWrite)
{
    scratch_dir dir;
    engine::release_settings s;
    s.patch_key = kTestKey;
    // A byte below 0x10, such as the 0 here, has to be written as two hex digits, otherwise the
    // digits after it would shift when read back.
    s.patch_iv = {0xff, 0, 0x10, 0xab};
    s.gameromfshash = "900150983cd24fb0d6963f7d28e17f72";
    s.dlcromfshash = "f96b697d7cb7938d525a2f31aaf161d0";
    s.chat_link = "https://discord.example/x";
    // The value holds = signs of its own, so it comes back whole only if the reader splits the
    // line at the first one.
    s.forum_link = "https://forum.example/t?id=3&page=2";
    const auto file = dir.path / "réglages.conf";
    // The file exists beforehand, so the write has to replace its content: any rest of the old
    // text would be a line without =.
    write_bytes(file, bytes_of("old content"));
    engine::write_release_settings(file, s);
    const engine::release_settings back = engine::read_release_settings(file);
    EXPECT_EQ(back.patch_key, s.patch_key);
    EXPECT_EQ(back.patch_iv, s.patch_iv);
    EXPECT_EQ(back.gameromfshash, s.gameromfshash);
    EXPECT_EQ(back.dlcromfshash, s.dlcromfshash);
    EXPECT_EQ(back.chat_link, s.chat_link);
    EXPECT_EQ(back.forum_link, s.forum_link);
    // Nothing is left beside the file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1);
}

TEST(ReleaseSettings, WriteThroughALinkReplacesTheFileItPointsTo)
{
    scratch_dir dir;
    engine::release_settings s;
    s.patch_key = kTestKey;
    s.gameromfshash = s.dlcromfshash = "d41d8cd98f00b204e9800998ecf8427e";
    s.chat_link = s.forum_link = "https://example.org/";
    std::filesystem::create_directory(dir.path / "vraies");
    const auto target = dir.path / "vraies" / "release.ini";
    const auto link = dir.path / "lien.ini";
    write_bytes(target, bytes_of("old content"));
    // The link's target is relative, so it counts from the folder that holds the link, not from
    // the working directory of the test.
    std::filesystem::create_symlink(std::filesystem::path("vraies") / "release.ini", link);

    engine::write_release_settings(link, s);
    // A rename onto the link's own path would put a plain file in its place and leave the old
    // content in the target.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(engine::read_release_settings(target).gameromfshash, s.gameromfshash);
    EXPECT_EQ(engine::read_release_settings(link).patch_key, s.patch_key);
    // No temporary file is left beside the link or the file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 2);
    // The 2 entries above are the link and the folder "vraies"; the single one here is
    // release.ini.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path / "vraies"), {}), 1);
}

TEST(ReleaseSettings, FailuresNameTheFileAndTheField)
{
    struct row {
        const char* name;
        std::string field;
        std::string line;  // replaces the field's line; empty: the line is dropped
        const char* words;
    };
    // The first six rows drop a field, the others spoil one. The key has 32 hex digits, so the
    // rows try 31, 33, and 32 with a final g. Capitals are refused in a digest although the iv may
    // have them. For "must" only the start of the message is fixed, so the rest of its wording can
    // change.
    const row rows[] = {
        {"key missing", "patch_key", "", "patch_key is missing"},
        {"iv missing", "patch_iv", "", "patch_iv is missing"},
        {"game digest missing", "gameromfshash", "", "gameromfshash is missing"},
        {"dlc digest missing", "dlcromfshash", "", "dlcromfshash is missing"},
        {"chat link missing", "chat_link", "", "chat_link is missing"},
        {"forum link missing", "forum_link", "", "forum_link is missing"},
        {"key too short", "patch_key", "patch_key = 2b7e151628aed2a6abf7158809cf4f3",
         "patch_key must"},
        {"key too long", "patch_key", "patch_key = 2b7e151628aed2a6abf7158809cf4f3c0",
         "patch_key must"},
        {"key not hex", "patch_key", "patch_key = 2b7e151628aed2a6abf7158809cf4f3g",
         "patch_key must"},
        {"iv empty", "patch_iv", "patch_iv =", "patch_iv must"},
        {"digest upper case", "gameromfshash", "gameromfshash = D41D8CD98F00B204E9800998ECF8427E",
         "gameromfshash must"},
        {"digest short", "dlcromfshash", "dlcromfshash = 0cc175b9", "dlcromfshash must"},
        {"link not web", "chat_link", "chat_link = ftp://chat.example/", "chat_link must"},
        {"link bare scheme", "forum_link", "forum_link = https://", "forum_link must"},
        {"link with a space", "forum_link", "forum_link = https://forum.example/a b",
         "forum_link must"},
        {"line without =", "chat_link", "chat_link https://chat.example/", "line 7"},
    };
    scratch_dir dir;
    const auto file = dir.path / "release.conf";
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string text;
        std::size_t at = 0;
        const std::string good = kGood;
        // The first line has 13 characters: end is 13 and at becomes 14, where the blank line
        // starts. Without a final newline, find would give npos, end + 1 would wrap to 0 and the
        // loop would never end.
        while (at < good.size()) {
            const std::size_t end = good.find('\n', at);
            const std::string line = good.substr(at, end - at);
            // The name is looked for anywhere in the line because gameromfshash is indented, so no
            // other line of the good text may contain a field's name.
            if (line.find(r.field) == std::string::npos || line[0] == '#')
                text += line + "\n";
            else if (!r.line.empty())
                text += r.line + "\n";
            at = end + 1;
        }
        write_bytes(file, bytes_of(text));
        const std::string m = message_of([&] { engine::read_release_settings(file); });
        EXPECT_NE(m.find(file.string()), std::string::npos) << m;
        EXPECT_NE(m.find(r.words), std::string::npos) << m;
    }

    const std::string absent =
        message_of([&] { engine::read_release_settings(dir.path / "none"); });
    EXPECT_NE(absent.find("cannot open release settings " + (dir.path / "none").string()),
              std::string::npos)
        << absent;
    // Some systems let a folder be opened as a file and fail only at the first read, so that error
    // has to be reported as well.
    const std::string folder = message_of([&] { engine::read_release_settings(dir.path); });
    EXPECT_NE(folder.find(dir.path.string()), std::string::npos) << folder;
    EXPECT_NE(folder.find("Is a directory"), std::string::npos) << folder;
}

TEST(ReleaseSettings, FailedWriteLeavesNothingBehind)
{
    scratch_dir dir;
    engine::release_settings s;
    s.gameromfshash = s.dlcromfshash = "d41d8cd98f00b204e9800998ecf8427e";
    s.chat_link = s.forum_link = "https://example.org/";
    // The target is a folder: the rename fails and the temporary file goes.
    std::filesystem::create_directory(dir.path / "taken");
    // With something inside, the folder cannot be cleared away by a plain remove to make room for
    // the file.
    std::filesystem::create_directory(dir.path / "taken" / "inside");
    EXPECT_THROW(engine::write_release_settings(dir.path / "taken", s), std::runtime_error);
    // Here the parent folder does not exist, so the write fails before there is anything to
    // rename.
    EXPECT_THROW(engine::write_release_settings(dir.path / "absent" / "x.conf", s),
                 std::runtime_error);
    // The one entry is "taken": neither a temporary file nor a new folder "absent" may appear. The
    // count does not go into subfolders.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1);
}
