// Rebuilding a 3DS image at full size: our patchgame against the pipeline of reference tools that
// does the same job (openssl enc -d, Debian's bspatch, dd and cat), each run as its own process and
// measured the same way (wall time, peak resident memory from wait4). Also writes one file of more
// than 2 GiB through the atomic writer, which a single write() call cannot do.
//
//   rebuild_bench [work folder] [RomFS MiB]     default: a fresh folder under /tmp, 256 MiB
//
// The RomFS delta is assembled directly from known edits (bsdiff itself would take minutes at this
// size): every MiB of the old RomFS keeps 1 MiB - 4 KiB of bytes, each 4 KiB one of them changed
// (the diff stream), then takes 4 KiB of new bytes (the extra stream) in place of the old ones it
// skips; 1 MiB of new bytes ends the new RomFS.

#include <bzlib.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/bench_process.hpp"
#include "engine/files/atomic_file.hpp"
#include "engine/files/bytes.hpp"
#include "engine/files/text.hpp"
#include "engine/formats/cia.hpp"
#include "engine/streams/md5.hpp"
#include "engine/jobs/rebuild.hpp"

// Times one image rebuild done two ways and checks both results against a digest computed while
// the inputs were made. The program starts its own executable again for two jobs: generating the
// inputs, then rebuilding through the engine. These processes share only the work folder, and
// case.txt carries the sizes and the digest back to the parent, so generation has to finish before
// the rest can start. Every child goes through the same spawn, wait and measure path, and one that
// fails ends the whole benchmark. The atomic writer's check comes last, in the parent itself.
extern char** environ;

namespace fs = std::filesystem;
using engine::bytes;
using engine::byte_view;

namespace {

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kBlock = 4096;
// The generator encrypts with this pair, the patchgame child puts it in its job and openssl gets
// it as hex text, so the three have to agree or the rebuilds cannot match.
const engine::aes_block kKey = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
const engine::aes_block kIv = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Exit status 2 keeps a benchmark that could not run apart from status 1, which main returns for a
// wrong result. In a child it makes the parent's run() fail too.
[[noreturn]] void die(const std::string& message)
{
    std::fprintf(stderr, "rebuild_bench: %s\n", message.c_str());
    std::exit(2);
}


// Least significant byte first, whatever the host's byte order: 0x4000 becomes 00 40 00 00. The
// caller provides room for four bytes at `at`.
void put_u32(std::uint8_t* at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        at[i] = std::uint8_t(v >> (8 * i));
}

// The magnitude goes out least significant byte first and the sign takes the top bit of the eighth
// byte: 4096 gives 00 10 then six zero bytes, and -5 would give 05, six zero bytes, 80. The
// callers here pass only lengths and forward skips, so the sign bit stays clear.
void put_off(bytes& out, std::int64_t v)  // bsdiff's sign-magnitude 64-bit field
{
    std::uint64_t m = std::uint64_t(v < 0 ? -v : v);
    for (int i = 0; i < 8; ++i)
        out.push_back(std::uint8_t((m >> (8 * i)) & 0xff) | (i == 7 && v < 0 ? 0x80 : 0));
}

// Streams the input through libbz2 in slices and collects the output 1 MiB at a time. Empty input
// goes straight to BZ_FINISH and still yields a complete, valid stream.
bytes bz2_compress(byte_view in)
{
    bz_stream s{};
    if (BZ2_bzCompressInit(&s, 9, 0, 0) != BZ_OK)
        die("BZ2_bzCompressInit failed");
    bytes out;
    std::uint64_t fed = 0;
    std::vector<char> chunk(kMiB);
    int rc = BZ_RUN_OK;
    do {
        // A new slice is handed over only once the previous one is used up. avail_in is a 32-bit
        // count, so a large buffer cannot be passed whole.
        if (s.avail_in == 0 && fed < in.size()) {
            const std::uint64_t n = std::min<std::uint64_t>(in.size() - fed, 64 * kMiB);
            s.next_in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(in.data() + fed));
            s.avail_in = unsigned(n);
            fed += n;
        }
        s.next_out = chunk.data();
        s.avail_out = unsigned(chunk.size());
        // BZ_FINISH waits until the last slice has been consumed. libbz2 then expects the same
        // action and an unchanged avail_in until BZ_STREAM_END, which holds because avail_in stays
        // 0 and no refill follows.
        rc = BZ2_bzCompress(&s, fed == in.size() && s.avail_in == 0 ? BZ_FINISH : BZ_RUN);
        if (rc != BZ_RUN_OK && rc != BZ_FINISH_OK && rc != BZ_STREAM_END)
            die("BZ2_bzCompress failed");
        // avail_out is what remains free in the chunk, so only the bytes really produced are
        // appended.
        out.insert(out.end(), chunk.data(), chunk.data() + (chunk.size() - s.avail_out));
    } while (rc != BZ_STREAM_END);
    BZ2_bzCompressEnd(&s);
    return out;
}

bytes encrypt(byte_view plain)
{
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        &EVP_CIPHER_CTX_free);
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, kKey.data(), kIv.data()) != 1)
        die("cannot set up AES-128-CBC");
    // CBC with OpenSSL's default padding adds 1 to 16 bytes, a full 16 when the input is already a
    // multiple of 16, so this is the largest size needed.
    bytes out(plain.size() + 16);
    std::uint64_t done = 0, put = 0;
    while (done < plain.size()) {
        // EVP lengths are int, so input goes in slices well below 2 GiB. The context carries the
        // chaining from one slice to the next, and the result equals that of a single call.
        const std::uint64_t n = std::min<std::uint64_t>(plain.size() - done, 256 * kMiB);
        int len = 0;
        if (EVP_EncryptUpdate(ctx.get(), out.data() + put, &len, plain.data() + done, int(n)) != 1)
            die("AES-128-CBC encryption failed");
        done += n;
        put += std::uint64_t(len);
    }
    int len = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + put, &len) != 1)
        die("AES-128-CBC encryption failed");
    out.resize(put + std::uint64_t(len));
    return out;
}

void write_parts(const fs::path& file, std::initializer_list<byte_view> parts)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    for (const byte_view p : parts)
        out.write(reinterpret_cast<const char*>(p.data()), std::streamsize(p.size()));
    if (!out)
        die("cannot write " + file.string());
}

// The zero defaults matter: main starts the pipeline's total from a default-constructed value,
// then adds times and takes maxima.
struct measured {
    double seconds = 0;
    double peak_mib = 0;
};

// Runs `argv` as its own process (stdout to `out_file` when given) and measures it.
measured run(const std::vector<std::string>& argv, const std::string& out_file = "")
{
    // These pointers refer to the strings inside `argv`, which outlive the spawn. The array has to
    // end with a null pointer.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child opens the file as its descriptor 1, which does the work of a shell's `>`. Without
    // it the child inherits this process's standard output.
    if (!out_file.empty())
        posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The clock starts before the spawn, so process creation and program loading count for both
    // sides alike.
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    // Names without a slash are looked up in PATH, while /proc/self/exe is used as a path and
    // leads back to this program. The call returns its error number directly, hence the test
    // against 0.
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        die("cannot run " + argv[0]);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    struct rusage usage {};
    // wait4 reports the usage of this one child. getrusage with RUSAGE_CHILDREN would give the
    // largest peak among all children so far, hiding the smaller steps.
    if (::wait4(pid, &status, 0, &usage) != pid)
        die("wait4 failed");
    const auto stop = std::chrono::steady_clock::now();
    // Death by a signal counts as failure, just like a non-zero exit status.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die(argv[0] + " failed");
    // Linux gives ru_maxrss in KiB: 262144 becomes 256 MiB.
    return {std::chrono::duration<double>(stop - start).count(), double(usage.ru_maxrss) / 1024.0};
}

std::string digest_of_file(const fs::path& file)
{
    return engine::md5_hex(engine::read_file(file));
}

// Takes the patch, the CIA, the output folder and the output name from argv[2] to argv[5]; main
// has already checked the count. An exception becomes exit status 1, which run() in the parent
// treats as fatal.
int child_patchgame(char** argv)
{
    engine::ds_job job;
    job.patchpath = argv[2];
    job.ciapath = argv[3];
    job.applypath = argv[4];
    job.outname = argv[5];
    job.key = kKey;
    job.iv = kIv;
    try {
        engine::patchgame(job);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "patchgame: %s\n", e.what());
        return 1;
    }
    return 0;
}

}  // namespace

// Writes the base-game CIA, the patch and case.txt (the sizes and the expected output's digest)
// into `work`. Runs as a process of its own, so that the measuring process stays small: a spawned
// program's peak memory counts the spawning process's own.
int generate(const fs::path& work, std::uint64_t romfs_mib)
{
    const std::uint64_t old_size = romfs_mib * kMiB;
    const std::uint64_t chunks = romfs_mib;
    // Old RomFS inside a base-game CIA: archive header, certificates, ticket, TMD, one content.
    bytes old_romfs(old_size);
    bench::fill_random(old_romfs.data(), old_size, 1);
    {
        // main computes the RomFS position from these sizes by hand, so changing one here means
        // changing `romfs_at` there.
        engine::cia_regions regions;
        regions.certs = bytes(0xA00, 0);
        regions.ticket = bytes(0x350, 0);
        regions.tmd = bytes(0xB34, 0);
        const bytes content = engine::ncch_front({}, old_size, 0);
        // The declared content size includes the RomFS, although those bytes are written as a
        // separate part to avoid joining them in memory.
        bytes front = engine::cia_front(regions, content.size() + old_size, 1);
        front.insert(front.end(), content.begin(), content.end());
        write_parts(work / "jeu.cia", {front, old_romfs});
    }

    // The new RomFS and the delta, from the known edits.
    const std::uint64_t keep = kMiB - kBlock;
    // Each chunk yields as many bytes as it replaces, so only the final MiB adds length: 256 MiB
    // becomes 257 MiB.
    const std::uint64_t new_size = old_size + kMiB;
    bytes new_romfs(new_size);
    bytes diff(chunks * keep);
    bytes extra(chunks * kBlock + kMiB);
    bench::fill_random(extra.data(), extra.size(), 2);
    bytes control;
    for (std::uint64_t c = 0; c < chunks; ++c) {
        std::uint8_t* d = diff.data() + c * keep;
        std::memset(d, 0, keep);
        // The value runs from 1 to 255 and is never 0, so each marked byte really changes. With c
        // = 0 the 255 blocks get 1 to 255; with c = 1 the last one wraps back to 1.
        for (std::uint64_t i = 0; i < keep; i += kBlock)
            d[i] = std::uint8_t(1 + (c + i / kBlock) % 255);
        const std::uint8_t* o = old_romfs.data() + c * kMiB;
        std::uint8_t* n = new_romfs.data() + c * kMiB;
        // The sum wraps modulo 256, as bspatch's addition does: 0xFF plus 1 gives 0.
        for (std::uint64_t i = 0; i < keep; ++i)
            n[i] = std::uint8_t(o[i] + d[i]);
        // The last chunk also takes the closing MiB, which brings both the extra stream and the
        // new RomFS exactly to their ends.
        const bool last = c + 1 == chunks;
        const std::uint64_t extra_len = kBlock + (last ? kMiB : 0);
        std::memcpy(n + keep, extra.data() + c * kBlock, extra_len);
        // One control entry is three fields: bytes to add from the diff, bytes to copy from the
        // extra stream, then how far to move in the old file. The add leaves the old position 4
        // KiB short of the next MiB, so the move is 4096, or 0 when nothing follows.
        put_off(control, std::int64_t(keep));
        put_off(control, std::int64_t(extra_len));
        put_off(control, last ? 0 : std::int64_t(kBlock));
    }
    bytes delta = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
    const bytes ctrl_bz = bz2_compress(control), diff_bz = bz2_compress(diff), extra_bz = bz2_compress(extra);
    // The header holds the compressed control and diff lengths and the new size. The extra
    // stream's length is not stored, since that stream runs to the end of the delta.
    put_off(delta, std::int64_t(ctrl_bz.size()));
    put_off(delta, std::int64_t(diff_bz.size()));
    put_off(delta, std::int64_t(new_size));
    delta.insert(delta.end(), ctrl_bz.begin(), ctrl_bz.end());
    delta.insert(delta.end(), diff_bz.begin(), diff_bz.end());
    delta.insert(delta.end(), extra_bz.begin(), extra_bz.end());
    // Swapping with an empty vector gives the storage back, whereas clear() would keep the
    // capacity.
    bytes().swap(diff);
    bytes().swap(extra);

    // The 3DS patch: head, delta and foot in one payload, encrypted.
    bytes head(0x4000), foot(64 * 1024);
    bench::fill_random(head.data(), head.size(), 3);
    bench::fill_random(foot.data(), foot.size(), 4);
    bytes plain;
    plain.insert(plain.end(), head.begin(), head.end());
    plain.insert(plain.end(), delta.begin(), delta.end());
    plain.insert(plain.end(), foot.begin(), foot.end());
    bytes patch(64, 0);
    std::memcpy(patch.data(), "QZP\0\0\x01", 6);
    // Three pairs of offset and size, counted from the start of the decrypted payload: head at 0,
    // delta at 16384, foot right after the delta. They follow the order in which `plain` was
    // joined and fill bytes 16 to 39 of the header.
    const std::uint32_t desc[6] = {0, std::uint32_t(head.size()), std::uint32_t(head.size()),
                                   std::uint32_t(delta.size()),
                                   std::uint32_t(head.size() + delta.size()), std::uint32_t(foot.size())};
    for (int i = 0; i < 6; ++i)
        put_u32(&patch[16 + 4 * i], desc[i]);
    const bytes encrypted = encrypt(plain);
    patch.insert(patch.end(), encrypted.begin(), encrypted.end());
    write_parts(work / "correctif.qzpatch", {patch});

    // This digest comes from the buffers built above, without any patching code, so it can expose
    // an error that both rebuilds share. The joined copy is freed when the lambda returns.
    const std::string expected = [&] {
        bytes all;
        all.reserve(head.size() + new_size + foot.size());
        all.insert(all.end(), head.begin(), head.end());
        all.insert(all.end(), new_romfs.begin(), new_romfs.end());
        all.insert(all.end(), foot.begin(), foot.end());
        return engine::md5_hex(all);
    }();
    std::ofstream info(work / "case.txt");
    // main reads these fields back in this same order, separated by white space.
    info << old_size << ' ' << new_size << ' ' << patch.size() << ' ' << delta.size() << ' '
         << head.size() << ' ' << foot.size() << ' ' << expected << '\n';
    if (!info)
        die("cannot write the case description");
    return 0;

}

// The two child modes are recognised first, by exact argument count and flag; anything else is an
// ordinary run. The result is 0 only when the three digests agree and the large file has the right
// size; times and memory are printed but do not affect it.
int main(int argc, char** argv)
{
    if (argc == 6 && std::string(argv[1]) == "--patchgame")
        return child_patchgame(argv);
    if (argc == 4 && std::string(argv[1]) == "--generate")
        return generate(argv[2], std::strtoull(argv[3], nullptr, 10));

    fs::path work;
    if (argc > 1) {
        work = argv[1];
        fs::create_directories(work);
    } else {
        // mkdtemp writes the chosen name over the X characters, so it needs a modifiable string.
        std::string pattern = (fs::temp_directory_path() / "corvane-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            die("cannot create a work folder");
        work = pattern;
    }
    const std::string romfs_mib = argc > 2 ? argv[2] : "256";
    std::printf("work folder %s\n", work.c_str());
    // Flushed now because generation can take a while, and so that children writing to the same
    // output come after this line.
    std::fflush(stdout);
    run({"/proc/self/exe", "--generate", work.string(), romfs_mib});
    std::uint64_t old_size = 0, new_size = 0, patch_size = 0, delta_size = 0, head_size = 0,
                  foot_size = 0;
    std::string expected;
    std::ifstream info(work / "case.txt");
    info >> old_size >> new_size >> patch_size >> delta_size >> head_size >> foot_size >> expected;
    if (!info)
        die("cannot read the case description");

    // Ours, in a process of its own.
    fs::create_directories(work / "ours");
    const measured ours = run({"/proc/self/exe", "--patchgame", (work / "correctif.qzpatch").string(),
                               (work / "jeu.cia").string(), (work / "ours").string(), "jeu.cia"});

    // The reference tools, one step each.
    const std::string p = work.string() + "/";
    // The two iflag values make skip and count byte counts while copying still uses 4 MiB blocks.
    // Without them a skip of 64 would mean 64 blocks, or 256 MiB.
    auto dd = [&](const std::string& in, const std::string& out, std::uint64_t skip, std::uint64_t count) {
        return run({"dd", "if=" + in, "of=" + out, "bs=4M", "iflag=skip_bytes,count_bytes",
                    "skip=" + std::to_string(skip), "count=" + std::to_string(count), "status=none"});
    };
    // Header, certificates, ticket and TMD, each rounded up to 64 bytes, then the content's
    // 512-byte front: the ticket's 0x350 takes 0x380 and the TMD's 0xB34 takes 0xB40. The sum is
    // 0x3B00.
    const std::uint64_t romfs_at = 0x2040 + 0xA00 + 0x380 + 0xB40 + 512;
    std::vector<std::pair<std::string, measured>> steps;
    // The patch's first 64 bytes are its unencrypted header, so the ciphertext is everything after
    // them.
    steps.push_back({"dd payload", dd(p + "correctif.qzpatch", p + "payload.enc", 64, patch_size - 64)});
    // openssl enc removes the padding by default, which matches how the payload was encrypted.
    steps.push_back({"openssl enc -d", run({"openssl", "enc", "-d", "-aes-128-cbc", "-K", engine::hex_text(kKey), "-iv",
                                            engine::hex_text(kIv), "-in", p + "payload.enc", "-out", p + "payload.dec"})});
    steps.push_back({"dd head", dd(p + "payload.dec", p + "head.bin", 0, head_size)});
    steps.push_back({"dd delta", dd(p + "payload.dec", p + "delta.bin", head_size, delta_size)});
    steps.push_back({"dd foot", dd(p + "payload.dec", p + "foot.bin", head_size + delta_size, foot_size)});
    steps.push_back({"dd old RomFS", dd(p + "jeu.cia", p + "old.romfs", romfs_at, old_size)});
    steps.push_back({"bspatch", run({"bspatch", p + "old.romfs", p + "new.romfs", p + "delta.bin"})});
    steps.push_back({"cat", run({"cat", p + "head.bin", p + "new.romfs", p + "foot.bin"}, p + "reference.cia")});
    measured reference;
    for (const auto& s : steps) {
        // The steps run one after another, so their times add up while their peaks do not: the
        // pipeline's peak is that of its largest step.
        reference.seconds += s.second.seconds;
        reference.peak_mib = std::max(reference.peak_mib, s.second.peak_mib);
    }

    // Digests wait until every measured child is done. They load whole images into this process,
    // and its own memory would count in the peak of a program spawned afterwards.
    const std::string ours_digest = digest_of_file(work / "ours" / "jeu.cia");
    const std::string reference_digest = digest_of_file(work / "reference.cia");
    // A yardstick for the report: what holding both RomFS images and the patch file in memory
    // would take. The difference printed below is negative when patchgame stays under it.
    const double bound = double(old_size + new_size + patch_size) / double(kMiB);

    std::printf("case: old RomFS %.1f MiB, new RomFS %.1f MiB, patch file %.1f MiB (delta %.1f MiB)\n",
                double(old_size) / kMiB, double(new_size) / kMiB, double(patch_size) / kMiB,
                double(delta_size) / kMiB);
    std::printf("%-28s %10s %14s\n", "", "time (s)", "peak RSS (MiB)");
    std::printf("%-28s %10.2f %14.1f\n", "patchgame", ours.seconds, ours.peak_mib);
    std::printf("%-28s %10.2f %14.1f\n", "reference pipeline (sum/max)", reference.seconds, reference.peak_mib);
    for (const auto& s : steps)
        std::printf("  %-26s %10.2f %14.1f\n", s.first.c_str(), s.second.seconds, s.second.peak_mib);
    std::printf("old + new RomFS + patch file: %.1f MiB; patchgame above it by %.1f MiB\n", bound,
                ours.peak_mib - bound);
    const bool equal = ours_digest == reference_digest && ours_digest == expected;
    std::printf("outputs: ours %s, reference %s, expected %s: %s\n", ours_digest.c_str(),
                reference_digest.c_str(), expected.c_str(), equal ? "equal" : "DIFFERENT");

    // One file of more than 2 GiB through the atomic writer: zero pages never touched, so the
    // source costs no memory.
    const std::uint64_t large = 2 * 1024 * kMiB + 256 * kMiB;
    void* zeros = ::mmap(nullptr, large, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (zeros == MAP_FAILED)
        die("mmap failed");
    const auto start = std::chrono::steady_clock::now();
    engine::write_file_atomic(work / "large.bin",
                              {byte_view(static_cast<const std::uint8_t*>(zeros), large - 4096),
                               byte_view(static_cast<const std::uint8_t*>(zeros), 4096)});
    const double large_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::munmap(zeros, large);
    const bool large_ok = fs::file_size(work / "large.bin") == large;
    std::printf("atomic write of %.2f GiB (one part of all but 4 KiB, then 4 KiB): %s (%.2f s)\n", double(large) / (1024.0 * kMiB),
                large_ok ? "complete" : "WRONG SIZE", large_seconds);
    // Removed even when the caller named the folder, where the other files stay.
    fs::remove(work / "large.bin");

    // Only a folder created by this run is deleted; one given on the command line is kept.
    if (argc <= 1)
        fs::remove_all(work);
    return equal && large_ok ? 0 : 1;
}
