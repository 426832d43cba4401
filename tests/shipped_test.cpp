// The files that ship with the programs: where they are found, and the one reader of the message
// catalogue that the window and corvane-patch share.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shipped/catalogue.hpp"
#include "shipped/shipped_files.hpp"
#include "tests/support/files.hpp"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// A catalogue with every key, as JSON members ("key": "text"), with `extra` members after them.
std::string catalogue_json(const std::string& gamename, const std::string& dlcname, const std::string& extra = "")
{
    // Texts are pasted in without escaping, so a caller can pass a JSON escape such as the one for
    // NUL, but a bare quote would break the JSON.
    std::string json = "{";
    for (const char* key : shipped::kCatalogueKeys) {
        std::string text = std::string(key) + " texte";
        if (std::string(key) == "gamename")
            text = gamename;
        if (std::string(key) == "dlcname")
            text = dlcname;
        // Each member ends in a comma, and `extra` has to end in one too, because the closing
        // "fin" member always follows.
        json += joined({"\"", key, "\": \"", text, "\", "});
    }
    return json + extra + "\"fin\": \"é\"}";
}

void write_text(const fs::path& file, const std::string& text)
{
    write_bytes(file, buffer(text.begin(), text.end()));
}

}  // namespace

TEST(ReadCatalogue, GivesEveryTextInUtf8)
{
    scratch_dir dir;
    const fs::path file = dir.path / "msg.json";
    write_text(file, catalogue_json("jeu patché.cia", ".dlc"));
    const shipped::catalogue texts = shipped::read_catalogue(file);
    // The one above the known keys is "fin": a key the programs do not ask for is kept, not
    // refused.
    EXPECT_EQ(texts.size(), shipped::kCatalogueKeys.size() + 1);
    EXPECT_EQ(shipped::message(texts, "gamename"), "jeu patché.cia");
    EXPECT_EQ(shipped::message(texts, "dlcname"), ".dlc");
    EXPECT_EQ(shipped::message(texts, "fin"), "é");
    // Asking for a key that is not there is an error that names the key, not an empty text.
    EXPECT_NE(message_of([&] { shipped::message(texts, "absent"); }).find("absent"), std::string::npos);
}

TEST(ReadCatalogue, RefusesWhatNoProgramCouldUseNamingTheFileAndKey)
{
    struct row {
        const char* name;
        std::string json;
        std::string part;  // beside the file's path
    };
    // Both names must be plain file names, so separators, an empty text, "." and ".." are refused.
    // In the last row the NUL exists only once the JSON escape has been decoded, so the check has
    // to look at the decoded text.
    std::vector<row> rows = {
        {"not JSON", "{\"patchtitle\": ", "JSON"},
        {"an array", "[\"patchtitle\"]", "object"},
        {"a number among the texts", catalogue_json("a.cia", "b.cia", "\"version\": 2, "), "\"version\""},
        {"a null text", catalogue_json("a.cia", "b.cia", "\"patchtitle2\": null, "), "\"patchtitle2\""},
        {"a game name with a folder", catalogue_json("../x.cia", "b.cia"), "\"gamename\""},
        {"an absolute game name", catalogue_json("/tmp/x.cia", "b.cia"), "\"gamename\""},
        {"a game name in a subfolder", catalogue_json("sous/x.cia", "b.cia"), "\"gamename\""},
        {"an empty game name", catalogue_json("", "b.cia"), "\"gamename\""},
        {"a DLC name of ..", catalogue_json("a.cia", ".."), "\"dlcname\""},
        {"a DLC name of .", catalogue_json("a.cia", "."), "\"dlcname\""},
        {"a DLC name with a NUL", catalogue_json("a.cia", "b\\u0000x"), "\"dlcname\""},
    };
    for (const char* key : shipped::kCatalogueKeys) {
        std::string json = catalogue_json("a.cia", "b.cia");
        const std::string member = joined({"\"", key, "\":"});
        // The key is renamed rather than cut out, so the JSON stays valid and only the missing key
        // can be the cause. The search relies on catalogue_json putting the colon right after the
        // closing quote; if it found nothing, replace would throw std::out_of_range.
        json.replace(json.find(member), member.size(), "\"autre\":");
        // The quotes belong to the expected part: without them, a message about "patchtitle2"
        // would also pass for "patchtitle".
        rows.push_back({key, json, joined({"\"", key, "\""})});
    }
    scratch_dir dir;
    const fs::path file = dir.path / "UI" / "msg.json";
    fs::create_directories(file.parent_path());
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        write_text(file, r.json);
        const std::string text = message_of([&] { shipped::read_catalogue(file); });
        EXPECT_NE(text.find(file.string()), std::string::npos) << text;
        EXPECT_NE(text.find(r.part), std::string::npos) << text;
    }
    // With the file gone, and then with a folder in its place, there is no JSON to blame, yet the
    // message still has to give the path.
    fs::remove(file);
    EXPECT_NE(message_of([&] { shipped::read_catalogue(file); }).find(file.string()), std::string::npos);
    fs::create_directory(file);
    EXPECT_NE(message_of([&] { shipped::read_catalogue(file); }).find(file.string()), std::string::npos);
}

TEST(ShippedFiles, ReleaseSettingsBelongToTheProgramNeverToTheWorkingDirectory)
{
    scratch_dir dir;
    const fs::path prefix = dir.path / "prefix";
    // Only "bin" exists at first. The build tree checks must come before the resources folder is
    // created, since its presence alone changes the answers for the same program folder.
    fs::create_directories(prefix / "bin");

    // Build tree: no package folder, the settings sit beside the program.
    EXPECT_EQ(shipped::package_dir(prefix / "bin"), fs::path());
    // No release.ini is ever created here: the function gives the path where the file belongs,
    // whether or not it exists.
    EXPECT_EQ(shipped::release_settings_file(prefix / "bin"), prefix / "bin" / "release.ini");

    // Installed: the package folder is known by its resources.
    fs::create_directories(prefix / "share" / "corvane-patcher" / "resources");
    // The package folder is found from the program's own: from prefix/bin up to prefix, then down
    // into share.
    EXPECT_EQ(shipped::package_dir(prefix / "bin"), prefix / "share" / "corvane-patcher");
    EXPECT_EQ(shipped::release_settings_file(prefix / "bin"), prefix / "share" / "corvane-patcher" / "release.ini");
    EXPECT_EQ(shipped::catalogue_file(prefix / "share" / "corvane-patcher" / "resources"),
              prefix / "share" / "corvane-patcher" / "resources" / "UI" / "msg.json");

    // A program that cannot find its own folder has no settings file, not "release.ini" of
    // wherever it was started.
    EXPECT_EQ(shipped::package_dir(fs::path()), fs::path());
    // package_dir answers an unknown program folder with an empty path, but here an empty or
    // relative path could be opened by mistake, so it is an error.
    EXPECT_NE(message_of([] { shipped::release_settings_file(fs::path()); }).find("release settings"),
              std::string::npos);

    // This test program runs from the build tree.
    EXPECT_EQ(shipped::program_dir(), fs::path(CORVANE_BINARY_DIR) / "tests");
    // Without an argument the program's own folder is used. This holds as long as the test program
    // is built into "tests" and no package resources lie under a "share" folder next to it.
    EXPECT_EQ(shipped::release_settings_file(), fs::path(CORVANE_BINARY_DIR) / "tests" / "release.ini");
}
