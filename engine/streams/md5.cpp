#include "engine/streams/md5.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <unistd.h>

#include "engine/files/text.hpp"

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
    // Fed in pieces: a RomFS can exceed what one call is meant to take.
    constexpr std::uint64_t kPiece = std::uint64_t(1) << 30;
    for (std::uint64_t at = 0; at < size; at += kPiece)
        if (EVP_DigestUpdate(ctx, data + at, std::min(kPiece, size - at)) != 1)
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

// Pieces read at once and buffers in the ring: the reader fills one while the hasher takes
// another, and 4 MiB pieces keep the calls few without leaving the caches far behind.
constexpr std::uint64_t kReadPiece = std::uint64_t(4) << 20;
constexpr std::size_t kBuffers = 3;

// Reads up to `n` bytes at `at`, fewer only at the end of the file.
std::uint64_t read_piece(int fd, std::uint64_t at, std::uint8_t* out, std::uint64_t n,
                         const std::string& named)
{
    std::uint64_t have = 0;
    while (have < n) {
        const ssize_t got = ::pread(fd, out + have, n - have, off_t(at + have));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            fail("cannot read " + named + ": " + errno_text(errno));
        }
        if (got == 0)
            break;
        have += std::uint64_t(got);
    }
    return have;
}

// One buffer of the ring, filled by the reader and hashed in order.
struct ring_slot {
    bytes data;
    std::uint64_t length = 0;
    bool full = false;   // read, waiting for the hasher
    bool last = false;   // the file or the range ends with it
    std::exception_ptr error;
};

struct read_ring {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::vector<ring_slot> slots = std::vector<ring_slot>(kBuffers);
    std::jthread reader;  // last: stopped and joined first
};

void read_ahead(read_ring& ring, int fd, std::uint64_t offset, std::uint64_t size,
                const std::string& named, std::stop_token stop)
{
    std::uint64_t done = 0;
    for (std::size_t turn = 0;; ++turn) {
        ring_slot& slot = ring.slots[turn % kBuffers];
        {
            std::unique_lock lock(ring.mutex);
            if (!ring.changed.wait(lock, stop, [&] { return !slot.full; }))
                return;
        }
        // The slot is the reader's alone until it is marked full.
        const std::uint64_t want = std::min(kReadPiece, size - done);
        bool last = false;
        try {
            slot.length = read_piece(fd, offset + done, slot.data.data(), want, named);
            done += slot.length;
            last = slot.length < want || done == size;
        } catch (...) {
            slot.error = std::current_exception();
            last = true;
        }
        std::lock_guard lock(ring.mutex);
        slot.full = true;
        slot.last = last;
        ring.changed.notify_all();
        if (last)
            return;
    }
}

}  // namespace

md5_stream start_md5_stream()
{
    md5_context ctx = start_md5();
    return md5_stream{{ctx.release(), &EVP_MD_CTX_free}};
}

void add_md5(md5_stream& stream, byte_view data)
{
    feed_md5(stream.ctx.get(), data.data(), data.size());
}

md5_digest finish_md5(md5_stream& stream)
{
    return end_md5(stream.ctx.get());
}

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
    const md5_context ctx = start_md5();
    md5_of_file result;
    if (size == 0) {
        result.digest = end_md5(ctx.get());
        return result;
    }
    if (threads == 1) {
        bytes buffer;
        buffer.resize(std::min(kReadPiece, size));
        for (;;) {
            const std::uint64_t want = std::min(kReadPiece, size - result.length);
            const std::uint64_t got = read_piece(fd, offset + result.length, buffer.data(), want, named);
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

    read_ring ring;
    for (ring_slot& slot : ring.slots)
        slot.data.resize(std::min(kReadPiece, size));
    ring.reader = std::jthread([&](std::stop_token stop) { read_ahead(ring, fd, offset, size, named, stop); });
    for (std::size_t turn = 0;; ++turn) {
        ring_slot& slot = ring.slots[turn % kBuffers];
        {
            std::unique_lock lock(ring.mutex);
            ring.changed.wait(lock, [&] { return slot.full; });
        }
        if (slot.error)
            std::rethrow_exception(slot.error);
        feed_md5(ctx.get(), slot.data.data(), slot.length);
        result.length += slot.length;
        const bool last = slot.last;
        {
            std::lock_guard lock(ring.mutex);
            slot.full = false;
            ring.changed.notify_all();
        }
        if (hashed)
            hashed(result.length);
        if (last)
            break;
    }
    result.digest = end_md5(ctx.get());
    return result;
}

}  // namespace engine
