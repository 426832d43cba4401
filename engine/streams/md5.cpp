#include "engine/streams/md5.hpp"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>
#include <stop_token>
#include <thread>

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/files/buffer_ring.hpp"
#include "engine/files/read_at.hpp"
#include "engine/files/text.hpp"
#include "engine/files/thread_count.hpp"

namespace engine {
namespace {

using md5_context = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

md5_context start_md5()
{
    md5_context ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1)
        fail("cannot set up the MD5 digest");
    return ctx;
}

void feed_md5(EVP_MD_CTX* ctx, const std::uint8_t* data, std::uint64_t size)
{
    // Fed in chunks: a RomFS can exceed what one call is meant to take.
    constexpr std::uint64_t kChunk = std::uint64_t(1) << 30;
    for (std::uint64_t at = 0; at < size; at += kChunk)
        if (EVP_DigestUpdate(ctx, data + at, std::min(kChunk, size - at)) != 1)
            fail("MD5 digest failed");
}

md5_digest end_md5(EVP_MD_CTX* ctx)
{
    md5_digest digest{};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx, digest.data(), &size) != 1 || size != digest.size())
        fail("MD5 digest failed");
    return digest;
}

// Bytes read at once and buffers in the ring: the reader fills one while the hasher takes
// another, and 4 MiB chunks keep the calls few without leaving the caches far behind.
constexpr std::uint64_t kReadChunk = std::uint64_t(4) << 20;
constexpr std::size_t kBuffers = 3;

// Reads up to `n` bytes at `at`, fewer only at the end of the file.
std::uint64_t read_chunk(int fd, std::uint64_t at, std::uint8_t* out, std::uint64_t n,
                         const std::string& named)
{
    std::uint64_t have = 0;
    if (const int err = read_at(fd, at, out, n, have))
        fail("cannot read " + named + ": " + errno_text(err));
    return have;
}

// Fills the ring with the chunks of the range, in order, until its end, a failed read or a stop.
void read_ahead(buffer_ring& ring, int fd, std::uint64_t offset, std::uint64_t size,
                const std::string& named, std::stop_token stop)
{
    try {
        for (std::uint64_t done = 0;;) {
            bytes* slot = ring_empty_slot(ring, stop);
            if (!slot)
                return;
            const std::uint64_t want = std::min(kReadChunk, size - done);
            slot->resize(want);
            const std::uint64_t got = read_chunk(fd, offset + done, slot->data(), want, named);
            slot->resize(got);
            done += got;
            ring_push(ring);
            if (got < want || done == size)
                break;
        }
        ring_close(ring);
    } catch (...) {
        ring_close(ring, std::current_exception());
    }
}

}  // namespace

md5_digest md5(byte_view data)
{
    const md5_context ctx = start_md5();
    feed_md5(ctx.get(), data.data(), data.size());
    return end_md5(ctx.get());
}

std::string md5_hex(byte_view data)
{
    return hex_text(md5(data));
}

md5_of_file md5_file(int fd, std::uint64_t offset, std::uint64_t size, const std::string& named,
                     unsigned threads, const std::function<void(std::uint64_t)>& hashed)
{
    require_threads(threads);
    const md5_context ctx = start_md5();
    md5_of_file result;
    if (size == 0) {
        result.digest = end_md5(ctx.get());
        return result;
    }
    if (threads >= 2) {
        buffer_ring ring;
        start_buffer_ring(ring, kBuffers, std::min(kReadChunk, size));
        std::jthread reader;  // after the ring: stopped and joined before it goes
        if (start_thread(reader, [&](std::stop_token stop) { read_ahead(ring, fd, offset, size, named, stop); })) {
            while (const bytes* chunk = ring_full_slot(ring)) {
                feed_md5(ctx.get(), chunk->data(), chunk->size());
                result.length += chunk->size();
                ring_pop(ring);
                if (hashed)
                    hashed(result.length);
            }
            result.digest = end_md5(ctx.get());
            return result;
        }
    }

    // A small file gets a buffer of its size and one byte more, so that the first read finds its
    // end: hashing many small files costs no large allocation each.
    std::uint64_t room = std::min(kReadChunk, size);
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && std::uint64_t(st.st_size) >= offset)
        room = std::min(room, std::uint64_t(st.st_size) - offset + 1);
    bytes buffer;
    buffer.resize(room);
    for (;;) {
        const std::uint64_t want = std::min(room, size - result.length);
        const std::uint64_t got = read_chunk(fd, offset + result.length, buffer.data(), want, named);
        feed_md5(ctx.get(), buffer.data(), got);
        result.length += got;
        if (hashed)
            hashed(result.length);
        if (got < want || result.length == size)
            break;
    }
    result.digest = end_md5(ctx.get());
    return result;
}

}  // namespace engine
