/*
 * Locates the shipped files from the running executable's folder, then loads and looks up message
 * texts. Both file finders ask for the installed package first and fall back to build or source
 * tree paths without checking that the file exists; a missing one shows up when it is read.
 */
#include "tools/corvane_patch/cli_shipped.hpp"

#include <system_error>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include "engine/bytes.hpp"

namespace tools {
namespace {

namespace fs = std::filesystem;

fs::path program_dir()
{
    // The kernel's link names the running binary whatever the current folder or argv[0]; an error
    // gives an empty path.
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : self.parent_path();
}

}  // namespace

fs::path shipped_package_dir()
{
    const fs::path dir = program_dir();
    if (dir.empty())
        return {};
    // Folds any ".." by text alone. The package counts only if its resources folder exists; a
    // failed check counts as absent.
    const fs::path package = (dir / CORVANE_PACKAGE_FROM_PROGRAM).lexically_normal();
    std::error_code ec;
    return fs::is_directory(package / "resources", ec) ? package : fs::path();
}

fs::path shipped_settings_file()
{
    const fs::path package = shipped_package_dir();
    return package.empty() ? program_dir() / "release.ini" : package / "release.ini";
}

fs::path shipped_catalogue_file()
{
    const fs::path package = shipped_package_dir();
    const fs::path resources = package.empty() ? fs::path(CORVANE_SOURCE_RESOURCES) : package / "resources";
    return resources / "UI" / "msg.json";
}

catalogue read_catalogue(const fs::path& file)
{
    const engine::bytes data = engine::read_file(file);
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(
        QByteArray(reinterpret_cast<const char*>(data.data()), qsizetype(data.size())), &error);
    if (error.error != QJsonParseError::NoError)
        engine::fail("message catalogue " + file.string() + " is not valid JSON: " +
                     error.errorString().toStdString() + " at byte " + std::to_string(error.offset));
    if (!doc.isObject())
        engine::fail("message catalogue " + file.string() + " is not one JSON object");
    catalogue texts;
    const QJsonObject object = doc.object();
    // Values that are not strings are skipped, so message() later reports their keys as having no
    // text.
    for (auto it = object.begin(); it != object.end(); ++it)
        if (it.value().isString())
            texts[it.key().toStdString()] = it.value().toString().toStdString();
    return texts;
}

// The reference points into `texts`, so the catalogue must outlive it.
const std::string& message(const catalogue& texts, const std::string& key)
{
    const auto it = texts.find(key);
    if (it == texts.end())
        engine::fail("the message catalogue has no text under \"" + key + "\"");
    return it->second;
}

}  // namespace tools
