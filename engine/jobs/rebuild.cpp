#include "engine/jobs/rebuild.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <fcntl.h>

#include "engine/files/atomic_file.hpp"
#include "engine/streams/bsdiff.hpp"
#include "engine/files/bytes.hpp"
#include "engine/formats/cia.hpp"
#include "engine/files/fault_point.hpp"
#include "engine/jobs/rebuild_output.hpp"

namespace engine {

namespace {

// The memory held is the plain payload (decrypted where the encrypted one was read, with head,
// delta and foot as views into it) and the applier's fixed working set: the user's RomFS is read
// by position as the delta asks for it, and the new RomFS goes to the output file as it is made.

// The section's plain payload; `p` receives views into it.
bytes read_section(const ds_job& job, section which, pieces& p)
{
    const descriptor d = getdescriptor(job.patchpath, which);
    bytes plain = decrypt(getpayload(job.patchpath), job.key, job.iv);
    fault_point("ds-payload-decrypted");
    p = getpieces(plain, d);
    return plain;  // moved out: the views stay valid, the storage does not move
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

// Writes head, the RomFS that `delta` makes of the user's one, and foot, as one new file.
void rebuild(const ds_job& job, progress_stage stage, section which, const pieces& p,
             const progress_callback& report)
{
    const romfs_in_cia old = open_romfs(which, job.ciapath);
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
            tell(report, event_of(stage, job, done, newsize));
    };
    const byte_source source = file_source(old.fd.fd, old.range.offset, old.range.size, job.ciapath, "CIA file");
    apply_delta_stream(source, p.romfs, write, job.threads, made);
    out.append(p.foot);
    if (job.before_output)
        job.before_output();
    fault_point("ds-output-complete");
    out.commit();
}

}  // namespace

void patchgame(const ds_job& job, const progress_callback& report)
{
    tell(report, event_of(progress_stage::rebuild_game, job));
    check_rebuild_space(job, section::game);
    pieces p;
    const bytes plain = read_section(job, section::game, p);
    rebuild(job, progress_stage::rebuild_game, section::game, p, report);
}

void patchdlc(const ds_job& job, const progress_callback& report)
{
    tell(report, event_of(progress_stage::rebuild_dlc, job));
    check_rebuild_space(job, section::dlc);
    pieces p;
    const bytes plain = read_section(job, section::dlc, p);
    // A DLC without RomFS changes ships its whole new file as the head; the user's DLC file is then
    // not needed at all.
    if (p.romfs.empty()) {
        if (job.before_output)
            job.before_output();
        write_rebuilt(job.applypath / job.outname, {p.head});
        return;
    }
    rebuild(job, progress_stage::rebuild_dlc, section::dlc, p, report);
}

}  // namespace engine
