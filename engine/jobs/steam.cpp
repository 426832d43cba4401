#include "engine/jobs/steam.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <exception>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>

#include "engine/files/atomic_file.hpp"
#include "engine/streams/bsdiff.hpp"
#include "engine/files/bytes.hpp"
#include "engine/files/copy_tree.hpp"
#include "engine/files/fault_point.hpp"
#include "engine/files/file_stamp.hpp"
#include "engine/files/free_space.hpp"
#include "engine/formats/delta_format.hpp"
#include "engine/streams/md5.hpp"
#include "engine/files/partial_folder.hpp"
#include "engine/formats/steam_table.hpp"

namespace engine {

namespace {

constexpr const char* kOutputFolder = "VELDRFRPATCH";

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
    fault_point("steam-file-replacing");
    output_options options;
    options.expected_size = expected_size;
    options.remove_stale = false;  // every file of the copy is the game's, whatever its name
    atomic_output out(file, options);
    write(out);
    out.commit();
    fault_point("steam-file-replaced");
}

// A listed file of the installation, opened for reading. Reading it leaves its access time as it
// is when this process may ask for that (it owns the file, or is root), so that its copy, made
// afterwards with the installation's times, has them as they were.
unique_fd open_installation_file(const std::filesystem::path& source)
{
    unique_fd fd = open_input(source, {});
    const int flags = ::fcntl(fd.fd, F_GETFL);
    if (flags >= 0)
        (void)::fcntl(fd.fd, F_SETFL, flags | O_NOATIME);  // refused for another's file: read as is
    return fd;
}

progress event_of(progress_stage stage, std::string name = {}, std::uint64_t index = 0,
                  std::uint64_t count = 0)
{
    progress event;
    event.stage = stage;
    event.name = std::move(name);
    event.index = index;
    event.count = count;
    return event;
}

// What the run left for the caller to know when it ends by a failure.
struct run_state {
    bool displaced = false;            // another apply gave the output folder its name first
    std::filesystem::path copy;        // the copy under its hidden name, for messages
    std::filesystem::path output;      // its final name
    std::string placing_failure;       // why the copy could not take its final name
    bool stopped = false;              // a stop was asked for through the progress callback
};

// When the run fails once the copy is made, the copy takes its final name all the same, with
// what was done so far, as it would have had if it had been made there from the start.
struct keep_on_failure {
    partial_folder& work;
    run_state& run;
    bool armed = true;
    int unwinding = std::uncaught_exceptions();
    ~keep_on_failure()
    {
        // A stop keeps nothing: the copy goes with its hidden folder.
        if (!armed || run.stopped || std::uncaught_exceptions() <= unwinding)
            return;
        try {
            fault_point("steam-placing");
            run.displaced = !work.place();
        } catch (const std::exception& e) {
            run.placing_failure = e.what();
        }
    }
};

// Fails, as the copy itself would, when the folder that is to hold the output lies inside the
// installation: the copy would then go into itself. Asked before anything is created there.
void refuse_output_inside(const std::filesystem::path& installation, const std::filesystem::path& output)
{
    if (lies_inside(output, installation))
        fail("cannot copy " + installation.string() + " to " + output.string() + ", which lies inside it");
}

// Whether a folder has the output's name by now (another apply made it); fails as the copy would
// when something that is no folder has it.
bool output_exists(const std::filesystem::path& output)
{
    struct stat st {};
    if (::stat(output.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return true;
    if (::lstat(output.c_str(), &st) == 0)
        fail("cannot create the folder " + output.string() + ": " + errno_text(EEXIST));
    return false;
}

// Whether copying a tree into `folder` shares the files' data instead of writing it again: its
// file `sample` cloned into an unnamed file there, which is gone when closed. Unsure (no file, no
// unnamed files) counts as no.
bool copy_will_clone(const std::filesystem::path& sample, const std::filesystem::path& folder)
{
    if (sample.empty())
        return false;
    unique_fd in(::open(sample.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOATIME));
    if (!in && errno == EPERM)
        in = unique_fd(::open(sample.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    const unique_fd probe(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    return in && probe && ::ioctl(probe.fd, FICLONE, in.fd) == 0;
}

// Looks at the whole installation before anything else does, so that its folders' times are
// known as they were; and reports a full disk before the copy starts, not after it wrote what
// fitted. The blocks that the files take count, not their lengths: holes stay holes in the copy.
// Gives no survey when the installation cannot be read: the copy says why.
std::optional<tree_survey> survey_installation(const std::filesystem::path& installation,
                                               const std::filesystem::path& folder)
{
    std::optional<tree_survey> survey;
    try {
        survey = survey_tree(installation);
    } catch (const std::runtime_error&) {
        return survey;
    }
    if (!copy_will_clone(survey->first_file, folder))
        check_free_space(folder, survey->size.allocated);
    return survey;
}

// `text` with the copy's hidden path given its final name, which the copy has by the time the
// message is read.
std::string in_final_names(std::string text, const run_state& run)
{
    if (run.copy.empty())
        return text;
    const std::string from = run.copy.string(), to = run.output.string();
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A stamp that any later change of the file moves. Kernels that keep file times in clock ticks
// give a write in the tick of the file's last change the same change time: the stamp is taken
// once the coarse clock has passed that time, which for a file not changed in the last few
// milliseconds costs nothing.
file_stamp settled_stamp(int fd, const std::filesystem::path& file)
{
    for (int waited = 0;; ++waited) {
        const file_stamp stamp = stamp_of(fd, file);
        struct timespec now {};
        if (waited >= 100 || ::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0 ||
            std::make_pair(std::int64_t(now.tv_sec), std::int64_t(now.tv_nsec)) >
                std::make_pair(stamp.changed_s, stamp.changed_ns))
            return stamp;
        const struct timespec tick = {0, 1000000};
        ::nanosleep(&tick, nullptr);
    }
}

// Reads and hashes every listed file of the installation, read-only and before anything is
// created, so that a folder that is not the expected game or version is refused before a
// useless copy is made. A file hashed twice under one name is read once. `on_progress` hears the
// bytes hashed of all the listed files' bytes, under the stage of reading the patch.
std::vector<steam_listed_file> check_installation(const std::filesystem::path& installation,
                                                  const std::vector<steam_file_entry>& entries,
                                                  const std::filesystem::path& patchpath,
                                                  const progress_callback& on_progress, unsigned threads)
{
    std::uint64_t total = 0;
    for (const steam_file_entry& entry : entries) {
        struct stat st {};
        if (::stat((installation / kSteamDataFolder / entry.name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            total += std::uint64_t(st.st_size);
    }
    std::uint64_t done = 0;
    progress_throttle throttle;
    const auto tell_bytes = [&](std::uint64_t now) {
        if (!on_progress || total == 0 || now == 0 || !throttle.due(now, total))
            return;
        progress event = event_of(progress_stage::reading_patch, patchpath.string());
        event.bytes_done = now;
        event.bytes_total = total;
        tell(on_progress, event);
    };

    std::vector<steam_listed_file> checked(entries.size());
    std::map<std::string, std::size_t> first_of;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const steam_file_entry& entry = entries[i];
        steam_listed_file& file = checked[i];
        if (const auto seen = first_of.find(entry.name); seen != first_of.end()) {
            file = checked[seen->second];
            file.matches = file.present && digest_matches(file.digest, entry);
            continue;
        }
        first_of.emplace(entry.name, i);
        const std::filesystem::path source = installation / kSteamDataFolder / entry.name;
        unique_fd fd;
        try {
            fd = open_installation_file(source);
        } catch (const std::runtime_error& e) {
            file.open_failure = e.what();
            file.open_cause = cause_of(e);
            continue;
        }
        file.present = true;
        file.stamp = settled_stamp(fd.fd, source);
        const md5_of_file digest =
            md5_file(fd.fd, 0, UINT64_MAX, source.string(), threads, [&](std::uint64_t hashed) {
                fault_point("steam-hashing");
                tell_bytes(done + hashed);
            });
        check_unchanged(fd.fd, file.stamp, source);
        done += digest.length;
        file.digest = digest.digest;
        file.length = digest.length;
        file.matches = digest_matches(file.digest, entry);
    }
    return checked;
}

// `preloaded`: the patch's bytes when the caller has read them, else the file is read here.
steam_result patch_installation(const std::filesystem::path& gamepath, const byte_view* preloaded,
                                const std::filesystem::path& patchpath,
                                std::filesystem::path& applypath, const progress_callback& on_progress,
                                run_state& run, unsigned threads)
{
    // A stop asked for through the callback is remembered, so that no copy is kept for it.
    const progress_callback watched = [&](const progress& event) {
        if (!on_progress)
            return;
        try {
            on_progress(event);
        } catch (const work_stopped&) {
            run.stopped = true;
            throw;
        }
    };
    const std::filesystem::path installation = installation_folder(gamepath);
    const std::filesystem::path destination = installation.parent_path() / kOutputFolder;
    applypath = gamepath.empty() ? std::filesystem::path(kOutputFolder) : destination;
    // The empty path would otherwise name the working folder.
    if (gamepath.empty())
        fail("no installation folder was chosen");

    struct stat st {};
    if (::stat(destination.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return {-1, -1};

    // Copies that stopped applies left beside the installation go first: they hold space, and
    // nothing else would ever remove them.
    const abandoned_folders cleaned = remove_abandoned_folders(destination);
    for (const std::filesystem::path& gone : cleaned.removed)
        tell(watched, event_of(progress_stage::cleaning, gone.string()));
    for (const std::filesystem::path& kept : cleaned.kept)
        tell(watched, event_of(progress_stage::left_behind, kept.string()));

    // The patch and the installation's listed files are read before anything is copied: a patch
    // that cannot be used, or a folder that is not the game it was made for, is refused with
    // nothing created.
    tell(watched, event_of(progress_stage::reading_patch, patchpath.string()));
    const bytes read = preloaded ? bytes() : read_file(patchpath);
    const byte_view patch = preloaded ? *preloaded : byte_view(read);
    const steam_check check = check_steam_files(installation, read_steam_table(patch), patchpath, watched, threads);
    const std::uint64_t count = check.entries.size();
    if (check.wrong_installation) {
        steam_result refused{long(count), 0};
        refused.wrong_installation = true;
        return refused;
    }

    tell(watched, event_of(progress_stage::copying, installation.string()));
    if (output_exists(destination))
        return {-1, -1};
    refuse_output_inside(installation, destination);
    const std::optional<tree_survey> survey = survey_installation(installation, installation.parent_path());

    // The copy is made under a hidden name and takes its final one at the end, so that an apply
    // stopped on the way leaves no half-made folder under that name.
    partial_folder work(destination);
    const std::filesystem::path& output = work.content;
    run.copy = output;
    run.output = destination;
    keep_on_failure keep{work, run};
    try {
        const std::uint64_t to_copy = survey ? survey->size.bytes : 0;
        copy_tree(installation, output, threads, survey ? &*survey : nullptr, [&](std::uint64_t copied) {
            progress event = event_of(progress_stage::copying, installation.string());
            event.bytes_done = copied;
            event.bytes_total = std::max(to_copy, copied);
            watched(event);
        });
    } catch (...) {
        keep.armed = work.has_content();  // nothing copied: nothing to keep
        throw;
    }
    fault_point("steam-copied");
    // Another apply may have given the name to its own copy meanwhile: nothing more to do.
    keep.armed = false;
    if (output_exists(destination))
        return {-1, -1};
    keep.armed = true;

    // An installation file that changed after its check leaves no output at all: what was
    // patched so far came from files that may have changed as well, and the user is told to try
    // again, which a kept copy would refuse.
    bool input_changed = false;
    long success = 0;
    try {
        success = patch_steam_files(check, installation, output, watched, threads, input_changed);
    } catch (...) {
        if (input_changed)
            keep.armed = false;
        throw;
    }

    keep.armed = false;
    fault_point("steam-placing");
    // A failure to place the copy names it by its hidden name as well as the final one: the
    // message is not rewritten in final names from here on.
    run.copy.clear();
    if (!work.place())
        return {-1, -1};
    tell(watched, event_of(progress_stage::done));
    return {long(count), success};
}

steam_result run_patching(const std::filesystem::path& gamepath, const byte_view* preloaded,
                          const std::filesystem::path& patchpath, std::filesystem::path& applypath,
                          const progress_callback& on_progress, unsigned threads)
{
    run_state run;
    try {
        return patch_installation(gamepath, preloaded, patchpath, applypath, on_progress, run, threads);
    } catch (const std::runtime_error& e) {
        if (run.displaced)
            return {-1, -1};
        failure_cause cause = cause_of(e);
        cause.path = in_final_names(cause.path.string(), run);
        if (run.placing_failure.empty())
            fail(cause, in_final_names(e.what(), run));
        // The copy never took its final name (placing it failed, which also discards it): its
        // paths stay as they were.
        fail(cause_of(e), std::string(e.what()) + "; and the copy could not take its final name: " +
                              run.placing_failure);
    } catch (...) {
        if (run.displaced)
            return {-1, -1};
        throw;
    }
}

}  // namespace

steam_check check_steam_files(const std::filesystem::path& installation, const steam_table& table,
                              const std::filesystem::path& patchpath, const progress_callback& on_progress,
                              unsigned threads)
{
    const std::uint64_t count = table.count;
    steam_check check;
    check.entries = table.entries;
    std::vector<steam_file_entry>& entries = check.entries;
    for (std::uint64_t i = 0; i < entries.size(); ++i)
        if (!entries[i].name_is_utf8)
            fail("file entry " + std::to_string(i) + " of the patch " + patchpath.string() +
                 " has a name that is not valid UTF-8");
    steam_file_entry missing;  // an entry wholly past the end of the file
    missing.digest_whole = false;
    entries.resize(std::size_t(count), missing);
    for (std::uint64_t i = 0; i < count; ++i)
        if (const std::string reason = unsafe_name_reason(entries[i].name); !reason.empty())
            fail("file entry " + std::to_string(i) + " of the patch " + patchpath.string() +
                 " has " + reason + (entries[i].name.empty() ? "" : ": " + entries[i].name));

    check.files = check_installation(installation, entries, patchpath, on_progress, threads);
    if (count > 0 && std::none_of(check.files.begin(), check.files.end(),
                                  [](const steam_listed_file& f) { return f.matches; })) {
        check.wrong_installation = true;
        return check;
    }
    for (const steam_listed_file& file : check.files)
        if (!file.present)
            fail(file.open_cause, file.open_failure);
    return check;
}

long patch_steam_files(const steam_check& check, const std::filesystem::path& installation,
                       const std::filesystem::path& destination, const progress_callback& on_progress,
                       unsigned threads, bool& input_changed)
{
    const auto refuse_changed = [&](int fd, const file_stamp& stamp, const std::filesystem::path& source) {
        try {
            check_unchanged(fd, stamp, source);
        } catch (...) {
            input_changed = true;
            throw;
        }
    };

    const std::uint64_t count = check.entries.size();
    long success = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const steam_file_entry& entry = check.entries[std::size_t(i)];
        tell(on_progress, event_of(progress_stage::patching_file, entry.name, i, count));
        const steam_listed_file& file = check.files[std::size_t(i)];
        if (!file.matches)
            continue;

        // The file is read again by position as the delta asks for its bytes; neither it nor the
        // patched file is ever held whole. It must still be the file that was hashed, unchanged,
        // from before the hash to after the last read.
        const std::filesystem::path source = installation / kSteamDataFolder / entry.name;
        const unique_fd original = open_installation_file(source);
        refuse_changed(original.fd, file.stamp, source);
        const byte_view delta = entry.delta;
        std::uint64_t newsize = 0;
        try {
            newsize = std::uint64_t(check_delta_header(delta).newsize);
        } catch (const std::exception& e) {
            fail_like(e, "cannot patch " + entry.name + ": " + e.what());
        }
        progress_throttle throttle;
        const auto made = [&](std::uint64_t done) {
            if (!on_progress || !throttle.due(done, newsize))
                return;
            progress event = event_of(progress_stage::patching_file, entry.name, i, count);
            event.bytes_done = done;
            event.bytes_total = newsize;
            tell(on_progress, event);
        };
        // A failure of the delta is named after the entry; one of the output (a full disk) or of
        // the installation's file keeps its own message.
        std::atomic<bool> own_message = false;
        byte_source old = file_source(original.fd, 0, file.length, source, {});
        old.view = [&own_message, view = old.view](std::uint64_t at, std::uint64_t n) {
            try {
                fault_point("steam-patching");
                return view(at, n);
            } catch (...) {
                own_message = true;
                throw;
            }
        };
        replace_in_copy(destination / kSteamDataFolder / entry.name, newsize, [&](atomic_output& out) {
            const auto write = [&](byte_view chunk) {
                try {
                    out.append(chunk);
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
                // A file cut short while it was read is a changed file, not a bad delta.
                refuse_changed(original.fd, file.stamp, source);
                if (own_message)
                    throw;
                fail_like(e, "cannot patch " + entry.name + ": " + e.what());
            }
            refuse_changed(original.fd, file.stamp, source);
        });
        ++success;
    }
    return success;
}

steam_result patchsteam(const std::filesystem::path& gamepath, const std::filesystem::path& patchpath,
                        std::filesystem::path& applypath, const progress_callback& on_progress,
                        unsigned threads)
{
    return run_patching(gamepath, nullptr, patchpath, applypath, on_progress, threads);
}

steam_result patchsteam(const std::filesystem::path& gamepath, byte_view patch,
                        const std::filesystem::path& patchpath, std::filesystem::path& applypath,
                        const progress_callback& on_progress, unsigned threads)
{
    return run_patching(gamepath, &patch, patchpath, applypath, on_progress, threads);
}

}  // namespace engine
