#include "engine/jobs/rebuild_output.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/files/atomic_file.hpp"
#include "engine/streams/bsdiff.hpp"
#include "engine/files/fault_point.hpp"
#include "engine/files/free_space.hpp"
#include "engine/files/unique_fd.hpp"

namespace engine {

namespace {

constexpr std::uint64_t kBlock = 16;

// The plain bytes of payload blocks [first, last] of the patch open as `fd`: in CBC each block
// needs only itself and the encrypted block before it. Empty when they cannot be read.
bytes decrypt_blocks(int fd, std::uint64_t first, std::uint64_t last, const ds_job& job)
{
    const std::uint64_t from = first == 0 ? 0 : first - 1;  // the block that serves as IV
    const std::uint64_t count = last - from + 1;
    bytes cipher(count * kBlock);
    if (::pread(fd, cipher.data(), cipher.size(), off_t(kDsPayloadAt + from * kBlock)) != ssize_t(cipher.size()))
        return {};
    const std::uint8_t* iv = first == 0 ? job.iv.data() : cipher.data();
    const std::uint8_t* in = first == 0 ? cipher.data() : cipher.data() + kBlock;
    const int length = int((last - first + 1) * kBlock);
    const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(
        EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    bytes plain(std::size_t(length) + kBlock);
    int out = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, job.key.data(), iv) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_DecryptUpdate(ctx.get(), plain.data(), &out, in, length) != 1 || out != length)
        return {};
    plain.resize(std::size_t(length));
    return plain;
}

// The length of [off, off + size) once clipped to a payload of `plain` bytes.
std::uint64_t clipped(std::uint64_t plain, std::uint64_t off, std::uint64_t size)
{
    return off >= plain ? 0 : std::min(off + size, plain) - off;
}

}  // namespace

void check_rebuild_space(const ds_job& job, section which)
{
    const descriptor d = getdescriptor(job.patchpath, which);
    struct stat st {};
    // Only a regular file is opened here: the rebuild reads anything else its own way.
    if (::stat(job.patchpath.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return;
    const unique_fd fd(::open(job.patchpath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd || ::fstat(fd.fd, &st) != 0 || std::uint64_t(st.st_size) <= kDsPayloadAt)
        return;
    const std::uint64_t payload = std::uint64_t(st.st_size) - kDsPayloadAt;
    if (payload % kBlock != 0)
        return;
    const std::uint64_t blocks = payload / kBlock;
    const bytes last = decrypt_blocks(fd.fd, blocks - 1, blocks - 1, job);
    if (last.empty() || last.back() < 1 || last.back() > kBlock)
        return;
    const std::uint64_t plain = payload - last.back();

    const std::uint64_t head = clipped(plain, d.headoff, d.headsize);
    const std::uint64_t delta = clipped(plain, d.romfsoff, d.romfssize);
    std::uint64_t needed = head;
    if (delta != 0 || which == section::game) {
        if (delta < kDeltaHeaderSize)
            return;
        const std::uint64_t at = d.romfsoff;
        const bytes blocks_read = decrypt_blocks(fd.fd, at / kBlock, (at + kDeltaHeaderSize - 1) / kBlock, job);
        if (blocks_read.empty())
            return;
        const byte_view header(blocks_read.data() + at % kBlock, kDeltaHeaderSize);
        delta_header h;
        try {
            h = read_delta_header(header);
        } catch (const std::runtime_error&) {
            return;
        }
        if (h.newsize < 0)
            return;
        const std::uint64_t foot = clipped(plain, d.footoff, d.footsize);
        needed = std::min<std::uint64_t>(UINT64_MAX - foot, head + std::uint64_t(h.newsize)) + foot;
    }

    const std::filesystem::path target = job.applypath / job.outname;
    const std::filesystem::path folder = target.parent_path();
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    // Temporary files of this output that killed writers left hold space that it may need.
    (void)remove_stale_temporaries(target);
    check_free_space(folder, needed);
}

void write_rebuilt(const std::filesystem::path& target, std::initializer_list<byte_view> parts)
{
    output_options options;
    for (const byte_view part : parts)
        options.expected_size += part.size();
    atomic_output out(target, options);
    for (const byte_view part : parts)
        out.append(part);
    fault_point("ds-output-complete");
    out.commit();
}

}  // namespace engine
