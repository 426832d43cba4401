#include "engine/jobs/rebuild.hpp"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>

#include "engine/files/atomic_file.hpp"
#include "engine/files/bytes.hpp"
#include "engine/files/fault_point.hpp"
#include "engine/files/file_stamp.hpp"
#include "engine/files/free_space.hpp"
#include "engine/formats/delta_format.hpp"
#include "engine/streams/bsdiff.hpp"

namespace engine {

namespace {

// The memory held is the plain payload (decrypted where the encrypted one was read, with head,
// delta and foot as views into it) and the applier's fixed working set: the user's RomFS is read
// by position as the delta asks for it, and the new RomFS goes to the output file as it is made.

// Whether every piece that `d` names lies within the payload.
bool pieces_fit(byte_view plain, const descriptor& d)
{
    const auto fits = [&](std::uint64_t off, std::uint64_t size) {
        return size == 0 || off + size <= plain.size();
    };
    return fits(d.headoff, d.headsize) && fits(d.romfsoff, d.romfssize) && fits(d.footoff, d.footsize);
}

// The patch of the job: the one it was given, or `own`, read and decrypted here.
const ds_patch& patch_of(const ds_job& job, std::optional<ds_patch>& own)
{
    if (job.patch)
        return job.patch();
    own = read_ds_patch(job.patchpath);
    own->payload = decrypt(std::move(own->payload), job.key, job.iv);
    fault_point("ds-payload-decrypted");
    return *own;
}

// A section whose pieces run past its payload was made for another payload: what then fails to
// hold together says that the patch is not this release's rather than that it is damaged.
template <typename Work>
void as_section(bool fit, Work&& work)
{
    try {
        work();
    } catch (const failure& e) {
        if (fit || e.cause.kind != failure_kind::damaged_patch)
            throw;
        fail({failure_kind::foreign_patch, {}}, e.what());
    }
}

progress event_of(progress_stage stage, const ds_job& job, std::uint64_t done = 0, std::uint64_t total = 0)
{
    progress event;
    event.stage = stage;
    event.name = job.ciapath.string();
    event.bytes_done = done;
    event.bytes_total = total;
    return event;
}

// Fails, naming the output folder, the space needed and the space free, when the folder cannot
// hold the output file: head + the new RomFS size that the delta's header declares + foot (the
// head alone for a DLC section without RomFS delta). A delta or a folder that the rebuild itself
// would refuse is left to it, with its own message: nothing is checked then.
void check_rebuild_space(const ds_job& job, section which, const pieces& p)
{
    std::uint64_t needed = p.head.size();
    if (!p.romfs.empty() || which == section::game) {
        delta_header h;
        try {
            h = read_delta_header(p.romfs);
        } catch (const std::runtime_error&) {
            return;
        }
        if (h.newsize < 0)
            return;
        needed = std::min<std::uint64_t>(UINT64_MAX - p.foot.size(), needed + std::uint64_t(h.newsize)) +
                 p.foot.size();
    }
    const std::filesystem::path target = job.applypath / job.outname;
    const std::filesystem::path folder = target.parent_path();
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    // Temporary files of this output that killed writers left hold space that it may need.
    (void)remove_stale_temporaries(target);
    check_free_space(folder, needed);
}

// The output's last steps once all of it is written: the caller's check, then, for an output
// made from the CIA file `read`, the check that the bytes read are those that were checked: they
// are only if nothing changed the file from its opening, before its digest check, to now, after
// the last read of the rebuild and of the check. Then a fault point and the name.
void finish(const ds_job& job, atomic_output& out, const romfs_in_cia* read)
{
    if (job.before_output)
        job.before_output();
    if (read)
        check_unchanged(read->fd.fd, read->stamp, job.ciapath);
    fault_point("ds-output-complete");
    out.commit();
}

// Writes head, the RomFS that `delta` makes of the user's one, and foot, as one new file.
void rebuild(const ds_job& job, progress_stage stage, section which, const pieces& p,
             const progress_callback& on_progress)
{
    std::optional<romfs_in_cia> own;
    if (!job.cia)
        own = open_romfs(which, job.ciapath);
    const romfs_in_cia& old = job.cia ? *job.cia : *own;
    // An empty delta is no bsdiff delta: it is rejected before anything is written.
    const std::uint64_t newsize = std::uint64_t(check_delta_header(p.romfs).newsize);

    output_options options;
    options.expected_size = p.head.size() + newsize + p.foot.size();
    atomic_output out(job.applypath / job.outname, options);
    out.append(p.head);
    // Written back to disk while the rest is made, so that the flush at the end has little left.
    std::uint64_t flushed_to = out.appended;
    const auto write = [&](byte_view chunk) {
        out.append(chunk);
        (void)::sync_file_range(out.file.fd, off_t(flushed_to), off_t(out.appended - flushed_to),
                                SYNC_FILE_RANGE_WRITE);
        flushed_to = out.appended;
    };
    progress_throttle throttle;
    const auto made = [&](std::uint64_t done) {
        if (throttle.due(done, newsize))
            tell(on_progress, event_of(stage, job, done, newsize));
    };
    const byte_source source = file_source(old.fd.fd, old.range.offset, old.range.size, job.ciapath, "CIA file");
    apply_delta_stream(source, p.romfs, write, job.threads, made, job.held_back);
    out.append(p.foot);
    finish(job, out, &old);
}

}  // namespace

void patchgame(const ds_job& job, const progress_callback& on_progress)
{
    tell(on_progress, event_of(progress_stage::rebuild_game, job));
    std::optional<ds_patch> own;
    const ds_patch& patch = patch_of(job, own);
    const pieces p = getpieces(patch.payload, patch.game);
    const bool fit = pieces_fit(patch.payload, patch.game);
    as_section(fit, [&] {
        check_rebuild_space(job, section::game, p);
        rebuild(job, progress_stage::rebuild_game, section::game, p, on_progress);
    });
}

void patchdlc(const ds_job& job, const progress_callback& on_progress)
{
    tell(on_progress, event_of(progress_stage::rebuild_dlc, job));
    std::optional<ds_patch> own;
    const ds_patch& patch = patch_of(job, own);
    const pieces p = getpieces(patch.payload, patch.dlc);
    const bool fit = pieces_fit(patch.payload, patch.dlc);
    as_section(fit, [&] { check_rebuild_space(job, section::dlc, p); });
    // A DLC without RomFS changes ships its whole new file as the head; the user's DLC file is then
    // not needed at all.
    if (p.romfs.empty()) {
        output_options options;
        options.expected_size = p.head.size();
        atomic_output out(job.applypath / job.outname, options);
        out.append(p.head);
        finish(job, out, nullptr);
        return;
    }
    as_section(fit, [&] { rebuild(job, progress_stage::rebuild_dlc, section::dlc, p, on_progress); });
}

}  // namespace engine
