/*
 * Reads a file front to back by a position kept in the struct: read_into passes it to read_at and
 * advances it by the bytes obtained, while the skips only move it. Every read goes through
 * read_into, and the skips are bounded by bytes_left, which measures the file afresh on each call.
 * open_reader must come first, since the other functions use its descriptor and name the file in
 * their errors.
 */
#include "engine/files/forward_reader.hpp"

#include <algorithm>
#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

#include "engine/files/read_at.hpp"

namespace engine {
namespace {

[[noreturn]] void fail_read(const forward_reader& in, int err)
{
    fail("cannot read " + in.what + " " + in.file.string() + ": " + errno_text(err));
}

}  // namespace

std::uint64_t bytes_left(const forward_reader& in)
{
    struct stat st {};
    if (::fstat(in.fd.fd, &st) != 0)
        fail_read(in, errno);
    const std::uint64_t size = st.st_size > 0 ? std::uint64_t(st.st_size) : 0;
    // A file cut shorter than the position gives 0 instead of wrapping: size 10 at position 12
    // leaves nothing.
    return size > in.position ? size - in.position : 0;
}

void open_reader(forward_reader& in, const std::filesystem::path& file, const std::string& what)
{
    in.file = file;
    in.what = what;
    in.position = 0;
    in.fd = open_input(file, what);
}

void restart(forward_reader& in)
{
    if (::lseek(in.fd.fd, 0, SEEK_SET) != 0)
        fail_read(in, errno);
    in.position = 0;
}

std::uint64_t read_into(forward_reader& in, std::uint8_t* out, std::uint64_t size)
{
    std::uint64_t have = 0;
    if (const int err = read_at(in.fd.fd, in.position, out, size, have))
        fail_read(in, err);
    in.position += have;
    return have;
}

std::uint32_t read_field(forward_reader& in)
{
    std::uint8_t raw[4] = {};
    const std::uint64_t got = read_into(in, raw, 4);
    std::uint32_t value = 0;
    // Absent bytes count as zero high bytes: 34 12 at the end of the file gives 0x1234.
    for (std::uint64_t i = 0; i < got; ++i)
        value |= std::uint32_t(raw[i]) << (8 * i);
    return value;
}

void skip(forward_reader& in, std::uint64_t size)
{
    if (size == 0)
        return;
    // Stop at the end, as the format says: a later read then finds nothing.
    in.position += std::min(size, bytes_left(in));
}

void skip_signed(forward_reader& in, std::int64_t size, const std::string& why)
{
    if (size < 0)
        fail(in.what + " " + in.file.string() + ": " + why + " (a skip of " +
             std::to_string(size) + " bytes at byte " + std::to_string(in.position) + ")");
    skip(in, std::uint64_t(size));
}

bytes read_up_to(forward_reader& in, std::uint64_t size)
{
    bytes data;
    const std::uint64_t first = std::min(size, bytes_left(in));
    data.resize(first);
    std::uint64_t have = read_into(in, data.data(), first);
    // Fewer bytes than were just measured means that the end was met early, so no growth is probed
    // for.
    if (have < first) {
        data.resize(have);
        return data;
    }
    // The file may have grown since it was measured: probe before growing, so that
    // the buffer only grows for bytes that really arrived.
    while (have < size) {
        std::uint8_t probe[1 << 14];
        const std::uint64_t got =
            read_into(in, probe, std::min<std::uint64_t>(size - have, sizeof probe));
        if (got == 0)
            break;
        // Doubling keeps copies few, capped by size: with 1 MiB held, 16 KiB arrived and 10 MiB
        // wanted, 2 MiB is reserved.
        if (data.capacity() - have < got)
            data.reserve(std::max<std::uint64_t>(have + got, std::min(size, 2 * have)));
        data.insert(data.end(), probe, probe + got);
        have += got;
        if (have < size && data.capacity() > have) {
            // Spare capacity is filled directly, without the probe: the first resize makes it part
            // of the buffer, the second cuts it back to what arrived.
            const std::uint64_t room = std::min<std::uint64_t>(data.capacity(), size) - have;
            data.resize(have + room);
            const std::uint64_t more = read_into(in, data.data() + have, room);
            have += more;
            data.resize(have);
            if (more < room)
                break;
        }
    }
    return data;
}

}  // namespace engine
