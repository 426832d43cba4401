#pragma once
// Where the files that ship with the programs are. They are found from the running program's own
// file, never from the working directory: installed, <prefix>/bin/<program> finds its package
// folder <prefix>/share/corvane-patcher (release.ini, resources/); in the build tree each program
// has a copy of the release settings beside itself.

#include <filesystem>

namespace shipped {

// Folder of the running program, from the kernel's record of it; empty when that cannot be read.
std::filesystem::path program_dir();

// The package folder of a program in `program_dir`, when it holds a folder "resources"; else empty
// (the program runs from its build tree). Empty for an empty `program_dir`.
std::filesystem::path package_dir(const std::filesystem::path& program_dir);
// The same for the running program.
std::filesystem::path package_dir();

// The release settings of a program in `program_dir`: the package's release.ini once installed,
// else the release.ini beside the program. Throws std::runtime_error for an empty `program_dir`:
// the settings belong to the program, wherever it is started from.
std::filesystem::path release_settings_file(const std::filesystem::path& program_dir);
// The same for the running program.
std::filesystem::path release_settings_file();

// The message catalogue inside a resource folder: <resources>/UI/msg.json.
std::filesystem::path catalogue_file(const std::filesystem::path& resource_dir);

}  // namespace shipped
