#include "engine/steam.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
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
#include "engine/steam_table.hpp"

namespace engine {

namespace {

constexpr const char* kOutputFolder = "VELDRFRPATCH";
constexpr const char* kDataFolder = "nativeDX11x64";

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

bool digest_matches(const md5_digest& actual, const steam_file_entry& entry)
{
    return entry.digest_whole && actual == entry.digest;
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

// Replaces a file of the copy with the bytes that `write` hands to the output. The copy's folders
// carry the installation's permission bits and times: a folder without write permission must not
// stop a replacement that writing over the file would have allowed, and the folder keeps its
// times, as the copy made them.
void replace_in_copy(const std::filesystem::path& file, std::uint64_t expected_size,
                     const std::function<void(atomic_output&)>& write)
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
    output_options options;
    options.expected_size = expected_size;
    atomic_output out(file, options);
    write(out);
    out.commit();
}

// New bytes between two reports of one file's patch: a small file gives none.
constexpr std::uint64_t kReportEvery = std::uint64_t(8) << 20;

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
                                std::filesystem::path& applypath, const progress_callback& report,
                                unsigned threads)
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
    const steam_table table = read_steam_table(patch);
    const std::uint64_t count = table.count;
    const std::vector<steam_file_entry>& entries = table.entries;
    for (std::uint64_t i = 0; i < entries.size(); ++i)
        if (!entries[i].name_is_utf8)
            fail("file entry " + std::to_string(i) + " of the patch " + patchpath.string() +
                 " has a name that is not valid UTF-8");

    steam_file_entry missing;  // an entry wholly past the end of the file
    missing.digest_whole = false;
    long success = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const steam_file_entry& entry = i < entries.size() ? entries[i] : missing;
        tell(report, progress_stage::patching_file, entry.name, i, count);
        if (const std::string reason = unsafe_name_reason(entry.name); !reason.empty())
            fail("file entry " + std::to_string(i) + " of the patch " + patchpath.string() +
                 " has " + reason + (entry.name.empty() ? "" : ": " + entry.name));

        // The installation's file is hashed as it is read, then read again by position as the
        // delta asks for its bytes; neither it nor the patched file is ever held whole.
        const std::filesystem::path source = installation / kDataFolder / entry.name;
        const unique_fd original = open_input(source, {});
        const md5_of_file digest = md5_file(original.fd, 0, UINT64_MAX, source.string(), threads);
        if (!digest_matches(digest.digest, entry))
            continue;
        const byte_view delta = entry.delta;
        std::uint64_t newsize = 0;
        try {
            newsize = std::uint64_t(check_delta_header(delta).newsize);
        } catch (const std::exception& e) {
            fail("cannot patch " + entry.name + ": " + e.what());
        }
        std::uint64_t reported = 0;
        const auto made = [&](std::uint64_t done) {
            if (!report || done < kReportEvery ||
                (done / kReportEvery == reported / kReportEvery && done != newsize))
                return;
            reported = done;
            progress event;
            event.stage = progress_stage::patching_file;
            event.name = entry.name;
            event.index = i;
            event.count = count;
            event.bytes_done = done;
            event.bytes_total = newsize;
            report(event);
        };
        // A failure of the delta is named after the entry; one of the output (a full disk) or of
        // the installation's file keeps its own message.
        std::atomic<bool> own_message = false;
        delta_source old = file_source(original.fd, 0, digest.length, source, {});
        old.read = [&own_message, read = old.read](std::uint64_t at, std::uint8_t* out, std::uint64_t n) {
            try {
                read(at, out, n);
            } catch (...) {
                own_message = true;
                throw;
            }
        };
        replace_in_copy(output / kDataFolder / entry.name, newsize, [&](atomic_output& out) {
            const auto write = [&](byte_view piece) {
                try {
                    out.append(piece);
                } catch (...) {
                    own_message = true;
                    throw;
                }
            };
            try {
                apply_delta_stream(old, delta, write, threads, made);
            } catch (const std::bad_alloc&) {
                throw;  // not a delta that does not fit: the caller reports it as such
            } catch (const std::exception& e) {
                if (own_message)
                    throw;
                fail("cannot patch " + entry.name + ": " + e.what());
            }
        });
        ++success;
    }

    tell(report, progress_stage::done);
    return {long(count), success};
}

}  // namespace

steam_result patchsteam(const std::filesystem::path& gamepath, const std::filesystem::path& patchpath,
                        std::filesystem::path& applypath, const progress_callback& report,
                        unsigned threads)
{
    return patch_installation(gamepath, nullptr, patchpath, applypath, report, threads);
}

steam_result patchsteam(const std::filesystem::path& gamepath, byte_view patch,
                        const std::filesystem::path& patchpath, std::filesystem::path& applypath,
                        const progress_callback& report, unsigned threads)
{
    return patch_installation(gamepath, &patch, patchpath, applypath, report, threads);
}

}  // namespace engine
