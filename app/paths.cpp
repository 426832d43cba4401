/*
 * Converts between Qt text and paths through UTF-8 bytes, and puts resource names under a base
 * folder chosen anew on each call.
 */
#include "app/paths.hpp"

#include <string>
#include <system_error>

#include <QByteArray>

#include "shipped/shipped_files.hpp"

namespace app {

std::filesystem::path to_path(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    return std::filesystem::path(std::string(utf8.constData(), std::size_t(utf8.size())));
}

QString to_text(const std::filesystem::path& path)
{
    const std::string& native = path.native();
    return QString::fromUtf8(native.data(), qsizetype(native.size()));
}

std::filesystem::path resource_path(const QString& relative_path)
{
    std::filesystem::path dir = shipped::package_dir();
    if (dir.empty()) {
        // Looked up anew each time: the resource folder is wherever the program was started.
        std::error_code ec;
        // If this fails, dir stays empty and the join below gives back "UI/msg.json" unchanged, a
        // relative path, instead of throwing.
        dir = std::filesystem::current_path(ec);
    } else {
        dir /= "resources";
    }
    return dir / to_path(relative_path);
}

}  // namespace app
