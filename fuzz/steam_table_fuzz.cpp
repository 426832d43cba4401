// Steam patching driven by a file table built from the input, over a small fixed installation:
// entries name real files, missing ones and unsafe paths, carry the right digest or a wrong one,
// and point at a well-formed delta, a damaged one or bytes of the input. The entries are checked
// and patched into an output folder, as patchsteam does into its copy of the installation (the
// copy itself is left out: both folders are made once). A run that succeeds must count every
// entry, apply exactly those whose digest matches, and leave each patched file with the bytes its
// delta makes and nothing else written; a run over entries that are all sound must not fail, and
// no run may leave anything but the listed files in the output folder. A run where no entry
// matches is refused with nothing written.
//
// Input:
//   0  1  number of entries, modulo 6
//   1  1  bit 0: the count field announces one entry more than the table holds
//   2  .. 4 bytes per entry: name choice, digest choice (bit 0 wrong digest), delta choice (0-1 well formed, 2 one byte short, 3 raw input bytes), length of
//         the new bytes the delta adds
//   .. ..  bytes for the deltas' new contents and raw deltas
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "engine/streams/md5.hpp"
#include "engine/files/progress.hpp"
#include "engine/formats/steam_table.hpp"
#include "engine/jobs/steam.hpp"
#include "fuzz/fuzz_support.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using fuzz_support::buffer;

struct choice {
    std::string name;  // as written in the table (NUL bytes included)
    std::string file;  // the file under nativeDX11x64 it names, empty when it names none safely
};

const choice kNames[] = {
    {"a.bin", "a.bin"},
    {"sub/b.bin", "sub/b.bin"},
    {"./a.bin", "a.bin"},
    {std::string("a.b\0in", 6), "a.bin"},
    {"../outside.bin", ""},
    {"/etc/hostname", ""},
    {"", ""},
    {"missing.bin", ""},
    {"sub", ""},
    {"sub/../a.bin", ""},
    {"\xff\xfe", ""},
    {"\xc3\xa9t\xc3\xa9.bin", ""},
};

const std::map<std::string, buffer>& originals()
{
    static const std::map<std::string, buffer> files = {
        {"a.bin", buffer{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}},
        {"sub/b.bin", buffer(300, 0x5A)},
    };
    return files;
}

// The digests of the installation's files, computed once.
const std::map<std::string, engine::md5_digest>& digests()
{
    static const std::map<std::string, engine::md5_digest> sums = [] {
        std::map<std::string, engine::md5_digest> m;
        for (const auto& [name, content] : originals())
            m[name] = engine::md5(content);
        return m;
    }();
    return sums;
}

// Whether the folder open as `fd` holds only entries named in `allowed` (besides "." and ".."),
// read again from its start without allocating.
bool holds_only(int fd, std::initializer_list<const char*> allowed)
{
    if (::lseek(fd, 0, SEEK_SET) != 0)
        std::abort();
    alignas(8) char chunk[4096];
    for (;;) {
        const long got = ::syscall(SYS_getdents64, fd, chunk, sizeof chunk);
        if (got < 0)
            std::abort();
        if (got == 0)
            return true;
        for (long at = 0; at < got;) {
            const auto* d = reinterpret_cast<const struct dirent64*>(chunk + at);
            at += d->d_reclen;
            if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0)
                continue;
            if (std::none_of(allowed.begin(), allowed.end(),
                             [&](const char* name) { return std::strcmp(d->d_name, name) == 0; }))
                return false;
        }
    }
}

// The bytes of an output file (a few hundred at most), or nothing when it does not exist.
std::optional<buffer> read_output(const fs::path& file)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            std::abort();
        return std::nullopt;
    }
    buffer bytes;
    std::uint8_t chunk[512];
    for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) != 0;) {
        if (got < 0)
            std::abort();
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    ::close(fd);
    return bytes;
}

// A folder opened once, for holds_only.
int open_folder(const fs::path& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        std::abort();
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const fs::path root = fuzz_support::scratch_root();
    static const fs::path inst = [] {
        const fs::path p = root / "inst";
        fs::create_directories(p / "nativeDX11x64" / "sub");
        for (const auto& [name, content] : originals())
            fuzz_support::write_bytes(p / "nativeDX11x64" / name, content);
        return p;
    }();
    if (size < 2)
        return 0;
    const std::size_t count = data[0] % 6;
    const bool one_more = (data[1] & 1) != 0;
    std::size_t at = 2;
    std::size_t pool = 2 + 4 * count;
    const auto take = [&](std::size_t n) {
        buffer b;
        for (std::size_t i = 0; i < n; ++i)
            b.push_back(pool < size ? data[pool++] : std::uint8_t(i * 7 + 1));
        return b;
    };

    buffer table, area;
    bool sound = !one_more;
    std::size_t matching = 0;
    std::map<std::string, buffer> expected;  // file -> its new bytes after the run
    std::set<std::string> unknown;            // files given input bytes as their delta
    for (std::size_t i = 0; i < count; ++i, at += 4) {
        const std::uint8_t b0 = at < size ? data[at] : 0, b1 = at + 1 < size ? data[at + 1] : 0;
        const std::uint8_t b2 = at + 2 < size ? data[at + 2] : 0, b3 = at + 3 < size ? data[at + 3] : 0;
        const choice& c = kNames[b0 % std::size(kNames)];
        const bool wrong_digest = (b1 & 1) != 0;
        const int kind = b2 % 4;

        const buffer* original = c.file.empty() ? nullptr : &originals().at(c.file);
        buffer digest(16, 0);
        if (original != nullptr) {
            const engine::md5_digest& d = digests().at(c.file);
            std::copy(d.begin(), d.end(), digest.begin());
        }
        if (wrong_digest)
            digest[3] ^= 0x40;
        const bool matches = original != nullptr && !wrong_digest;

        buffer delta, added;
        if (kind < 3 && original != nullptr) {
            added = take(b3 % 40);
            // New bytes: the original, each byte changed by a diff byte, then the added bytes.
            const buffer diff = take(original->size());
            const std::vector<fuzz_support::control_entry> entries = {
                {std::int64_t(original->size()), std::int64_t(added.size()), 0}};
            delta = fuzz_support::write_delta(entries, diff, added, std::int64_t(original->size() + added.size()));
            added.insert(added.begin(), original->begin(), original->end());
            for (std::size_t k = 0; k < original->size(); ++k)
                added[k] = std::uint8_t(added[k] + diff[k]);
            if (kind == 2)
                delta.pop_back();
        } else {
            delta = take(b3);
        }
        if (c.file.empty() || (matches && kind >= 2))
            sound = false;
        if (matches) {
            ++matching;
            if (kind < 2)
                expected[c.file] = added;
            else
                unknown.insert(c.file);
        }

        buffer entry(c.name.begin(), c.name.end());
        entry.resize(72, 0);
        fuzz_support::put_u32(entry, 72, std::uint32_t(area.size()));
        fuzz_support::put_u32(entry, 76, std::uint32_t(delta.size()));
        entry.insert(entry.end(), digest.begin(), digest.end());
        table.insert(table.end(), entry.begin(), entry.end());
        area.insert(area.end(), delta.begin(), delta.end());
    }
    buffer patch = {'Q', 'Z', 'P', 0, 0x00, 0x53};
    patch.resize(14, 0);
    const std::size_t declared = count + (one_more ? 1 : 0);
    patch.push_back(std::uint8_t(declared));
    patch.push_back(0);
    patch.insert(patch.end(), table.begin(), table.end());
    patch.insert(patch.end(), area.begin(), area.end());

    // The output folder holds only the data folder and its subfolder, as the copy would (its
    // files are not copied), and every input leaves it so: only the listed files can be written.
    static const fs::path out = [] {
        const fs::path p = root / "out";
        fs::create_directories(p / "nativeDX11x64" / "sub");
        return p;
    }();
    static const fs::path listed = out / "nativeDX11x64";
    static const int out_fd = open_folder(out), listed_fd = open_folder(listed),
                     sub_fd = open_folder(listed / "sub");
    static const std::map<std::string, fs::path> outputs = [] {
        std::map<std::string, fs::path> m;
        for (const auto& [name, content] : originals())
            m[name] = listed / name;
        return m;
    }();

    engine::steam_check check;
    long success = 0;
    bool changed = false;
    bool failed = false;
    try {
        // The patch as bytes read by the caller (steam_fuzz reads it from a file).
        check = engine::check_steam_files(inst, engine::read_steam_table(engine::byte_view(patch)),
                                          root / "patch", [](const engine::progress&) {}, 1);
        if (!check.wrong_installation)
            success = engine::patch_steam_files(check, inst, out, [](const engine::progress&) {}, 1, changed);
    } catch (const std::runtime_error&) {
        failed = true;
    }
    if (changed || !holds_only(out_fd, {"nativeDX11x64"}) || !holds_only(listed_fd, {"a.bin", "sub"}) ||
        !holds_only(sub_fd, {"b.bin"}))
        std::abort();
    std::map<std::string, std::optional<buffer>> written;
    for (const auto& [file, path] : outputs) {
        written[file] = read_output(path);
        if (written[file] && ::unlink(path.c_str()) != 0)
            std::abort();
    }

    if (failed) {
        if (sound)
            std::abort();
        return 0;
    }
    if (one_more)
        return 0;  // the last entry is read from the data area: its outcome is not known here
    if (check.entries.size() != declared || success != long(matching))
        std::abort();
    // No matching entry: the folder is refused and nothing is written.
    if (check.wrong_installation != (declared > 0 && matching == 0))
        std::abort();
    for (const auto& [file, content] : originals()) {
        const std::optional<buffer>& now = written[file];
        if (unknown.count(file) != 0) {
            if (!now)
                std::abort();  // patched, with bytes not known here
            continue;
        }
        // A file that no entry patches is not written.
        const auto it = expected.find(file);
        if (it == expected.end() ? now.has_value() : (!now || *now != it->second))
            std::abort();
    }
    return 0;
}
