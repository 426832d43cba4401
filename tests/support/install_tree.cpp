/*
 * Builds folder trees on disk for tests of copying and patching. make_odd_tree mixes ordinary
 * entries with ones that a copy must report as failing, and works in a strict order: contents,
 * links and special files, then permissions, then times. The Steam helpers share steam_data_file:
 * make_steam_data_file computes its delta, data_file_entries turns a list of them into patch
 * entries, and write_steam_install puts either their original or their patched bytes on disk.
 */
#include "tests/support/install_tree.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "engine/formats/steam_table.hpp"
#include "tests/support/bsdiff_tool.hpp"
#include "tests/support/patch_writer.hpp"

namespace testing_support {

namespace fs = std::filesystem;

void set_times(const fs::path& entry, long long atime_sec, long atime_nsec, long long mtime_sec,
               long mtime_nsec)
{
    const struct timespec times[2] = {{time_t(atime_sec), atime_nsec}, {time_t(mtime_sec), mtime_nsec}};
    if (::utimensat(AT_FDCWD, entry.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        throw std::runtime_error("cannot set the times of " + entry.string());
}

namespace {

// False when the path is too long for a socket address (a long temporary folder).
bool make_socket(const fs::path& where)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string name = where.string();
    // The >= leaves room for the terminating zero that memcpy copies below. A long path is
    // reported by the return value instead of an exception, so the caller can go on without a
    // socket.
    if (name.size() >= sizeof addr.sun_path)
        return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        throw std::runtime_error("cannot make a socket at " + name);
    std::memcpy(addr.sun_path, name.c_str(), name.size() + 1);
    // Binding is what creates the socket file; no listener is needed.
    const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ::close(fd);  // the socket file stays
    if (rc != 0)
        throw std::runtime_error("cannot bind a socket at " + name);
    return true;
}

// chmod sets the exact bits whatever the umask is, unlike the mode given when a file is created.
void chmod_or_throw(const fs::path& entry, mode_t mode)
{
    if (::chmod(entry.c_str(), mode) != 0)
        throw std::runtime_error("cannot chmod " + entry.string());
}

}  // namespace

odd_tree make_odd_tree(const fs::path& root, const fs::path& copy_target)
{
    odd_tree tree;
    const fs::path data = root / "nativeDX11x64";
    const fs::path accents = data / "Éléments";
    const fs::path docs = root / "docs";
    fs::create_directories(data / "arc");
    fs::create_directories(accents);
    fs::create_directories(docs / "vide");

    write_bytes(data / "arc" / "data001.arc", random_bytes(70000, 1));
    write_bytes(accents / "caractères-ñ.bin", random_bytes(3000, 2));
    write_bytes(docs / "lisez-moi.txt", bytes_of("Bonjour\n"));
    write_bytes(root / "lancer.sh", bytes_of("#!/bin/sh\n"));
    write_bytes(root / "vide.dat", {});

    // A relative target is resolved from the folder that holds the link, not from the current
    // folder.
    fs::create_symlink("docs/lisez-moi.txt", root / "file_link");
    fs::create_symlink("nativeDX11x64/Éléments", root / "folder_link");
    fs::create_symlink("nowhere/at/all", root / "dangling");
    fs::create_symlink("../..", accents / "up");  // the root, seen from inside Éléments
    fs::create_symlink(copy_target, root / "into_copy");
    fs::create_symlink("/proc/self/mem", root / "proc_mem");  // reading it fails with EIO
    if (::mkfifo((root / "pipe").c_str(), 0644) != 0)
        throw std::runtime_error("cannot make a FIFO");
    // The link "up" appears under two paths because a copy that follows folder_link meets it a
    // second time there. file_link and folder_link are not listed, as they can be copied.
    tree.failing = {"dangling", "folder_link/up", "into_copy", "nativeDX11x64/Éléments/up",
                    "pipe", "proc_mem"};
    // Listed only when the socket was really made, so the list matches the tree even under a long
    // temporary path.
    if (make_socket(root / "sock"))
        tree.failing.push_back("sock");
    // Root can read a file with mode 0, so for root this entry would not fail and is left out.
    if (::geteuid() != 0) {
        write_bytes(root / "secret.bin", random_bytes(10, 3));
        chmod_or_throw(root / "secret.bin", 0);
        tree.failing.push_back("secret.bin");
    }
    // The optional names were appended last, and "secret.bin" after "sock", so the list needs
    // sorting again.
    std::sort(tree.failing.begin(), tree.failing.end());

    // Permissions wait until the contents exist: with mode 0550 set earlier, a user other than
    // root could not create the file and the link inside Éléments.
    chmod_or_throw(data / "arc" / "data001.arc", 0640);
    chmod_or_throw(accents / "caractères-ñ.bin", 0604);
    chmod_or_throw(docs / "lisez-moi.txt", 0444);
    chmod_or_throw(root / "lancer.sh", 0751);
    chmod_or_throw(root / "vide.dat", 0400);
    chmod_or_throw(accents, 0550);

    // Old times, set last, from the leaves up, so that nothing touches them afterwards.
    set_times(data / "arc" / "data001.arc", 631152000, 5, 1000000000, 123456789);
    // Setting explicit times takes ownership, not write permission, so this also works on the
    // read-only files and folders below.
    set_times(accents / "caractères-ñ.bin", 700000000, 0, 800000000, 1);
    set_times(docs / "lisez-moi.txt", 900000000, 0, 900000000, 0);
    // 999999999 is the largest nanosecond part allowed, and the access and modification times
    // differ, so a copy that rounds or swaps them is noticed.
    set_times(root / "lancer.sh", 950000000, 0, 960000000, 999999999);
    set_times(docs / "vide", 500000000, 0, 510000000, 0);
    set_times(data / "arc", 520000000, 0, 530000000, 0);
    set_times(accents, 540000000, 0, 550000000, 0);
    set_times(docs, 560000000, 0, 570000000, 0);
    chmod_or_throw(docs / "vide", 0500);
    set_times(docs / "vide", 500000000, 0, 510000000, 0);
    // The parents come last, because adding entries to a folder changes its modification time.
    // Creating anything in the tree after this point would spoil the times set here.
    set_times(data, 580000000, 0, 590000000, 0);
    set_times(root, 600000000, 0, 610000000, 0);
    return tree;
}

steam_data_file make_steam_data_file(std::string name, buffer original, buffer patched)
{
    steam_data_file f{std::move(name), std::move(original), std::move(patched), {}};
    // Reads the members of f, since the parameters have been moved from by now.
    f.delta = run_bsdiff(f.original, f.patched);
    return f;
}

std::vector<steam_entry> data_file_entries(const std::vector<steam_data_file>& files, buffer& data_area)
{
    std::vector<steam_file> listed;
    // The patched bytes are not passed on; an entry gets only the original and the delta that
    // leads to them.
    for (const steam_data_file& f : files)
        listed.push_back({f.name, f.original, f.delta});
    return steam_entries_for(listed, data_area);
}

void write_steam_install(const std::filesystem::path& install, const std::vector<steam_data_file>& files,
                         const std::map<std::string, buffer>& others, bool patched)
{
    std::map<std::string, buffer> all = others;
    // A listed file replaces an entry of others that has the same path.
    for (const steam_data_file& f : files)
        all[std::string(engine::kSteamDataFolder) + "/" + f.name] = patched ? f.patched : f.original;
    for (const auto& [rel, bytes] : all) {
        // Names may hold subfolders, as "données/textes.bin" does, and existing folders are no
        // error.
        std::filesystem::create_directories((install / rel).parent_path());
        write_bytes(install / rel, bytes);
    }
}

std::set<std::string> hidden_copies(const std::filesystem::path& folder)
{
    std::set<std::string> names;
    // Comparing rfind from position 0 with 0 is a prefix test: ".VELDRFRPATCH" followed by
    // anything counts, but "VELDRFRPATCH" without the dot does not. Subfolders are not searched.
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.path().filename().string().rfind(".VELDRFRPATCH", 0) == 0)
            names.insert(e.path().filename().string());
    return names;
}

}  // namespace testing_support
