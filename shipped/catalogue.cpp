#include "shipped/catalogue.hpp"

#include <stdexcept>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include "engine/files/bytes.hpp"

namespace shipped {
namespace {

// An output file is written inside the folder the user chose: a name with a folder in it, or one
// that names a folder, would write somewhere else or nowhere.
bool is_plain_file_name(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace

catalogue read_catalogue(const std::filesystem::path& file)
{
    const std::string where = "message catalogue " + file.string();
    engine::bytes raw;
    try {
        raw = engine::read_file(file);
    } catch (const std::runtime_error& failure) {
        engine::fail(where + ": " + failure.what());
    }

    QJsonParseError problem{};
    const QJsonDocument document = QJsonDocument::fromJson(
        QByteArray(reinterpret_cast<const char*>(raw.data()), qsizetype(raw.size())), &problem);
    if (problem.error != QJsonParseError::NoError)
        engine::fail(where + " is not valid JSON: " + problem.errorString().toStdString() +
                     " at byte " + std::to_string(problem.offset));
    if (!document.isObject())
        engine::fail(where + " must hold one JSON object of texts");

    catalogue texts;
    const QJsonObject members = document.object();
    for (auto it = members.begin(); it != members.end(); ++it) {
        if (!it.value().isString())
            engine::fail(where + ": the member \"" + it.key().toStdString() + "\" is not a text");
        texts[it.key().toStdString()] = it.value().toString().toStdString();
    }
    // Every text must be there from the start: a step that met a missing one halfway would end
    // before it put things right again.
    for (const char* key : kCatalogueKeys)
        if (texts.find(key) == texts.end())
            engine::fail(where + " has no text under \"" + key + "\"");
    for (const char* key : {"gamename", "dlcname"})
        if (!is_plain_file_name(texts[key]))
            engine::fail(where + ": \"" + key + "\" must be a plain file name, not \"" + texts[key] + "\"");
    return texts;
}

const std::string& message(const catalogue& texts, const std::string& key)
{
    const auto it = texts.find(key);
    if (it == texts.end())
        engine::fail("the message catalogue has no text under \"" + key + "\"");
    return it->second;
}

}  // namespace shipped
