/*
 * Derives paths from the /proc/self/exe link. An empty path means "not found" and passes from
 * program_dir through package_dir; release_settings_file turns an empty program folder into an
 * error, but an empty package folder into the build-tree case.
 */
#include "shipped/shipped_files.hpp"

#include <system_error>

#include "engine/files/bytes.hpp"

namespace shipped {

namespace fs = std::filesystem;

fs::path program_dir()
{
    // Right whatever the working directory or the name the program was started under.
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return {};
    return self.parent_path();
}

fs::path package_dir(const fs::path& program_dir)
{
    if (program_dir.empty())
        return {};
    // Normalising works on the text alone: a ".." cancels the folder before it without following
    // links.
    const fs::path package = (program_dir / CORVANE_PACKAGE_FROM_PROGRAM).lexically_normal();
    std::error_code ec;
    // With `ec`, a missing or unreadable folder gives false instead of throwing.
    if (!fs::is_directory(package / "resources", ec))
        return {};
    return package;
}

fs::path package_dir()
{
    return package_dir(program_dir());
}

fs::path release_settings_file(const fs::path& program_dir)
{
    if (program_dir.empty())
        engine::fail("cannot find the program's own folder, where its release settings are");
    const fs::path package = package_dir(program_dir);
    return package.empty() ? program_dir / "release.ini" : package / "release.ini";
}

fs::path release_settings_file()
{
    return release_settings_file(program_dir());
}

fs::path catalogue_file(const fs::path& resource_dir)
{
    return resource_dir / "UI" / "msg.json";
}

}  // namespace shipped
