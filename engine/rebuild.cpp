#include "engine/rebuild.hpp"

#include <utility>

#include "engine/atomic_file.hpp"
#include "engine/bsdiff.hpp"
#include "engine/bytes.hpp"
#include "engine/cia.hpp"
#include "engine/fault_point.hpp"
#include "engine/rebuild_output.hpp"

namespace engine {

namespace {

// The buffers held at the peak are the plain payload (decrypted where the encrypted one was read,
// with head, delta and foot as views into it), the old RomFS until the new one is made, and the
// new RomFS; the output is written from them as they are, never joined into one more buffer.

// The section's plain payload; `p` receives views into it.
bytes read_section(const ds_job& job, section which, pieces& p)
{
    const descriptor d = getdescriptor(job.patchpath, which);
    bytes plain = decrypt(getpayload(job.patchpath), job.key, job.iv);
    fault_point("ds-payload-decrypted");
    p = getpieces(plain, d);
    return plain;  // moved out: the views stay valid, the storage does not move
}

bytes rebuild_romfs(bytes (*extract)(const std::filesystem::path&), const ds_job& job,
                    byte_view delta)
{
    const bytes old_romfs = extract(job.ciapath);
    return apply_delta(old_romfs, delta);
}

void tell_start(const progress_callback& report, progress_stage stage, const ds_job& job)
{
    if (!report)
        return;
    progress event;
    event.stage = stage;
    event.name = job.ciapath.string();
    report(event);
}

}  // namespace

void patchgame(const ds_job& job, const progress_callback& report)
{
    tell_start(report, progress_stage::rebuild_game, job);
    check_rebuild_space(job, section::game);
    pieces p;
    const bytes plain = read_section(job, section::game, p);
    // An empty delta is no bsdiff delta: apply_delta rejects it before anything is written.
    const bytes new_romfs = rebuild_romfs(getromfs, job, p.romfs);
    write_rebuilt(job.applypath / job.outname, {p.head, new_romfs, p.foot});
}

void patchdlc(const ds_job& job, const progress_callback& report)
{
    tell_start(report, progress_stage::rebuild_dlc, job);
    check_rebuild_space(job, section::dlc);
    pieces p;
    const bytes plain = read_section(job, section::dlc, p);
    // A DLC without RomFS changes ships its whole new file as the head; the user's DLC file is then
    // not needed at all.
    if (p.romfs.empty()) {
        write_rebuilt(job.applypath / job.outname, {p.head});
        return;
    }
    const bytes new_romfs = rebuild_romfs(getdlcromfs, job, p.romfs);
    write_rebuilt(job.applypath / job.outname, {p.head, new_romfs, p.foot});
}

}  // namespace engine
