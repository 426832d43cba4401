// Texts and paths, and where the program finds the files that ship with it.
#include <stdexcept>
#include <system_error>

#include <QByteArray>

#include "app/startup.hpp"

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

std::filesystem::path program_dir()
{
    // The kernel's own record of the running program: right whatever the working directory or
    // the name the program was started under.
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return {};
    return self.parent_path();
}

std::filesystem::path package_dir()
{
    const std::filesystem::path dir = program_dir();
    if (dir.empty())
        return {};
    std::error_code ec;
    const std::filesystem::path package = (dir / CORVANE_PACKAGE_FROM_PROGRAM).lexically_normal();
    if (!std::filesystem::is_directory(package / "resources", ec))
        return {};
    return package;
}

std::filesystem::path release_settings_file()
{
    const std::filesystem::path package = package_dir();
    if (!package.empty())
        return package / "release.ini";
    const std::filesystem::path dir = program_dir();
    // Never the working directory: the settings belong to the program, wherever it is started.
    if (dir.empty())
        throw std::runtime_error("cannot find the program's own folder, where its release settings are");
    return dir / "release.ini";
}

}  // namespace app
