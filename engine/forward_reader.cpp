#include "engine/forward_reader.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace engine {
namespace {

// One read() call moves at most just under 2 GiB on Linux; ask for less and loop.
constexpr std::uint64_t kMaxCall = std::uint64_t(1) << 30;
constexpr std::uint64_t kGrowStep = 1 << 16;

[[noreturn]] void fail_read(const forward_reader& in, int err)
{
    fail("cannot read " + in.what + " " + in.file.string() + ": " + errno_text(err));
}

// Bytes left in a regular file after the current position, from its present size.
std::uint64_t bytes_left(const forward_reader& in)
{
    struct stat st {};
    if (::fstat(in.fd, &st) != 0)
        fail_read(in, errno);
    const std::uint64_t size = st.st_size > 0 ? std::uint64_t(st.st_size) : 0;
    return size > in.position ? size - in.position : 0;
}

}  // namespace

forward_reader::~forward_reader()
{
    if (fd >= 0)
        ::close(fd);
}

void open_reader(forward_reader& in, const std::filesystem::path& file, const std::string& what)
{
    in.file = file;
    in.what = what;
    in.position = 0;
    const auto refuse = [&](int err) {
        fail("cannot open " + what + " " + file.string() + ": " + errno_text(err));
    };
    if (file.empty())
        refuse(ENOENT);
    // O_NONBLOCK only so that opening a FIFO cannot hang; reads block as usual afterwards.
    in.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (in.fd < 0)
        refuse(errno);
    struct stat st {};
    if (::fstat(in.fd, &st) != 0)
        refuse(errno);
    if (S_ISDIR(st.st_mode))
        refuse(EISDIR);
    // A device has no end to stop at (/dev/urandom would be skipped through for hours); a FIFO is
    // read like a file, forward only.
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode))
        fail("cannot open " + what + " " + file.string() + ": not a regular file");
    const int flags = ::fcntl(in.fd, F_GETFL);
    if (flags < 0 || ::fcntl(in.fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        refuse(errno);
    in.regular = S_ISREG(st.st_mode);
}

std::uint64_t read_into(forward_reader& in, std::uint8_t* out, std::uint64_t size)
{
    std::uint64_t have = 0;
    while (have < size) {
        const ssize_t got = ::read(in.fd, out + have, std::min(size - have, kMaxCall));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            fail_read(in, errno);
        }
        if (got == 0)
            break;
        have += std::uint64_t(got);
    }
    in.position += have;
    return have;
}

std::uint32_t read_field(forward_reader& in)
{
    std::uint8_t raw[4] = {};
    const std::uint64_t got = read_into(in, raw, 4);
    std::uint32_t value = 0;
    for (std::uint64_t i = 0; i < got; ++i)
        value |= std::uint32_t(raw[i]) << (8 * i);
    return value;
}

void skip(forward_reader& in, std::uint64_t size)
{
    if (size == 0)
        return;
    if (in.regular) {
        // Stop at the end, as the format says: a later read then finds nothing.
        const std::uint64_t step = std::min(size, bytes_left(in));
        if (step > 0 && ::lseek(in.fd, off_t(step), SEEK_CUR) < 0)
            fail_read(in, errno);
        in.position += step;
        return;
    }
    std::uint8_t sink[1 << 14];
    while (size > 0) {
        const std::uint64_t want = std::min<std::uint64_t>(size, sizeof sink);
        const std::uint64_t got = read_into(in, sink, want);
        if (got < want)
            return;
        size -= got;
    }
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
    const std::uint64_t first = in.regular ? std::min(size, bytes_left(in))
                                           : std::min(size, kGrowStep);
    data.resize(first);
    std::uint64_t have = read_into(in, data.data(), first);
    if (have < first) {
        data.resize(have);
        return data;
    }
    // The file may be longer than it looked (or is no regular file): probe before growing, so that
    // the buffer only grows for bytes that really arrived.
    while (have < size) {
        std::uint8_t probe[1 << 14];
        const std::uint64_t got =
            read_into(in, probe, std::min<std::uint64_t>(size - have, sizeof probe));
        if (got == 0)
            break;
        if (data.capacity() - have < got)
            data.reserve(std::max<std::uint64_t>(have + got, std::min(size, 2 * have)));
        data.insert(data.end(), probe, probe + got);
        have += got;
        if (have < size && data.capacity() > have) {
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
