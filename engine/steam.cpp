#include "engine/steam.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "engine/atomic_file.hpp"
#include "engine/bsdiff.hpp"
#include "engine/bytes.hpp"
#include "engine/copy_tree.hpp"
#include "engine/md5.hpp"

namespace engine {

namespace {

constexpr std::uint64_t kCountOffset = 14;
constexpr std::uint64_t kTableOffset = 16;
constexpr std::uint64_t kEntrySize = 96;
constexpr std::uint64_t kNameSize = 72;
constexpr const char* kOutputFolder = "VELDRFRPATCH";
constexpr const char* kDataFolder = "nativeDX11x64";

struct file_entry {
    std::string name;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    byte_view digest;  // into the patch file; shorter than 16 bytes when the file ends inside it
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no cut-off sequence.
bool is_utf8(const std::string& text)
{
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned c = s[i];
        std::size_t len = 0;
        unsigned lo = 0x80, hi = 0xBF;  // bounds of the second byte
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0)
                lo = 0xA0;
            if (c == 0xED)
                hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0)
                lo = 0x90;
            if (c == 0xF4)
                hi = 0x8F;
        } else {
            return false;
        }
        if (n - i < len)
            return false;
        if (s[i + 1] < lo || s[i + 1] > hi)
            return false;
        for (std::size_t k = 2; k < len; ++k)
            if (s[i + k] < 0x80 || s[i + k] > 0xBF)
                return false;
        i += len;
    }
    return true;
}

// The entries that the file holds, whole or cut short. Entries that the count announces past the
// end of the file are all alike (empty name, no digest) and are not stored: the table is sized by
// the bytes present, never by the count field.
std::vector<file_entry> read_file_table(byte_view patch, std::uint16_t count,
                                        const std::filesystem::path& patchpath)
{
    std::vector<file_entry> entries;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t base = kTableOffset + i * kEntrySize;
        if (base >= patch.size())
            break;
        file_entry entry;
        for (const std::uint8_t b : cut(patch, base, kNameSize))
            if (b != 0)
                entry.name.push_back(char(b));
        if (!is_utf8(entry.name))
            fail("file entry " + std::to_string(i) + " of the patch " + patchpath.string() +
                 " has a name that is not valid UTF-8");
        entry.offset = read_u32(patch, base + 72);
        entry.size = read_u32(patch, base + 76);
        entry.digest = cut(patch, base + 80, 16);
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Why `name` may not be used as a path under the data folder, or the empty text when it may.
std::string unsafe_name_reason(const std::string& name)
{
    if (name.empty())
        return "an empty name";
    if (name.front() == '/')
        return "an absolute path";
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = name.find('/', start);
        const std::string part = name.substr(start, slash == std::string::npos ? std::string::npos
                                                                              : slash - start);
        if (part == "..")
            return "a \"..\" component";
        if (slash == std::string::npos)
            return {};
        start = slash + 1;
    }
}

bool digest_matches(const md5_digest& actual, byte_view expected)
{
    return expected.size() == actual.size() &&
           std::equal(actual.begin(), actual.end(), expected.begin());
}

// The installation folder as named, without trailing separators or "." and ".." steps, so that
// its parent is the folder that holds it.
std::filesystem::path installation_folder(const std::filesystem::path& gamepath)
{
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::absolute(gamepath, ec);
    if (ec)
        folder = gamepath;
    folder = folder.lexically_normal();
    if (!folder.has_filename() && folder.has_relative_path())
        folder = folder.parent_path();
    return folder;
}

// Replaces a file of the copy. The copy's folders carry the installation's permission bits and
// times: a folder without write permission must not stop a replacement that writing over the file
// would have allowed, and the folder keeps its times, as the copy made them.
void replace_in_copy(const std::filesystem::path& file, byte_view data)
{
    const std::filesystem::path folder = file.parent_path();
    struct stat st {};
    const bool known = ::stat(folder.c_str(), &st) == 0;
    const bool opened = known && (st.st_mode & S_IWUSR) == 0 &&
                        ::chmod(folder.c_str(), (st.st_mode & 07777) | S_IWUSR) == 0;
    struct restore {
        const std::filesystem::path& folder;
        const struct stat& st;
        bool known, opened;
        ~restore()
        {
            if (opened)
                (void)::chmod(folder.c_str(), st.st_mode & 07777);
            if (known) {
                const struct timespec times[2] = {st.st_atim, st.st_mtim};
                (void)::utimensat(AT_FDCWD, folder.c_str(), times, 0);
            }
        }
    } restored{folder, st, known, opened};
    write_file_atomic(file, {data});
}

// Tells `report` of one stage, when there is anyone to tell.
void tell(const progress_callback& report, progress_stage stage, std::string name = {},
          std::uint64_t index = 0, std::uint64_t count = 0)
{
    if (!report)
        return;
    progress event;
    event.stage = stage;
    event.name = std::move(name);
    event.index = index;
    event.count = count;
    report(event);
}

// True when the copy failed only because its target folder exists: another apply created it
// after this one looked. copy_tree reports that case, and only that one, by this message, which
// names the target and the error of its mkdir.
bool created_meanwhile(const std::filesystem::path& output, const std::runtime_error& failure)
{
    struct stat st {};
    return ::stat(output.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           failure.what() == "cannot create the folder " + output.string() + ": " + errno_text(EEXIST);
}

// `preloaded`: the patch's bytes when the caller has read them, else the file is read here.
steam_result patch_installation(const std::filesystem::path& gamepath, const byte_view* preloaded,
                                const std::filesystem::path& patchpath,
                                std::filesystem::path& applypath, const progress_callback& report)
{
    const std::filesystem::path installation = installation_folder(gamepath);
    const std::filesystem::path output = installation.parent_path() / kOutputFolder;
    applypath = gamepath.empty() ? std::filesystem::path(kOutputFolder) : output;
    // The empty path would otherwise name the working folder.
    if (gamepath.empty())
        fail("no installation folder was chosen");

    struct stat st {};
    if (::stat(output.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return {-1, -1};

    tell(report, progress_stage::copying, installation.string());
    try {
        copy_tree(installation, output);
    } catch (const std::runtime_error& e) {
        if (created_meanwhile(output, e))
            return {-1, -1};
        throw;
    }

    tell(report, progress_stage::reading_patch, patchpath.string());
    const bytes read = preloaded ? bytes() : read_file(patchpath);
    const byte_view patch = preloaded ? *preloaded : byte_view(read);
    const std::uint16_t count = read_u16(patch, kCountOffset);
    const std::vector<file_entry> entries = read_file_table(patch, count, patchpath);
    const byte_view data_area = cut(patch, kTableOffset + std::uint64_t(count) * kEntrySize,
                                    patch.size());

    const file_entry missing;  // an entry wholly past the end of the file
    long success = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const file_entry& entry = i < entries.size() ? entries[i] : missing;
        tell(report, progress_stage::patching_file, entry.name, i, count);
        if (const std::string reason = unsafe_name_reason(entry.name); !reason.empty())
            fail("file entry " + std::to_string(i) + " of the patch " + patchpath.string() +
                 " has " + reason + (entry.name.empty() ? "" : ": " + entry.name));

        const bytes original = read_file(installation / kDataFolder / entry.name);
        if (!digest_matches(md5(original), entry.digest))
            continue;
        const byte_view delta = cut(data_area, entry.offset, entry.size);
        bytes patched;
        try {
            patched = apply_delta(original, delta);
        } catch (const std::bad_alloc&) {
            throw;  // not a delta that does not fit: the caller reports it as such
        } catch (const std::exception& e) {
            fail("cannot patch " + entry.name + ": " + e.what());
        }
        replace_in_copy(output / kDataFolder / entry.name, patched);
        ++success;
    }

    tell(report, progress_stage::done);
    return {long(count), success};
}

}  // namespace

steam_result patchsteam(const std::filesystem::path& gamepath, const std::filesystem::path& patchpath,
                        std::filesystem::path& applypath, const progress_callback& report)
{
    return patch_installation(gamepath, nullptr, patchpath, applypath, report);
}

steam_result patchsteam(const std::filesystem::path& gamepath, byte_view patch,
                        const std::filesystem::path& patchpath, std::filesystem::path& applypath,
                        const progress_callback& report)
{
    return patch_installation(gamepath, &patch, patchpath, applypath, report);
}

}  // namespace engine
