#include "engine/bytes.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace engine {

void fail(const std::string& message)
{
    throw std::runtime_error(message);
}

std::string errno_text(int err)
{
    return std::strerror(err);
}

std::uint32_t read_u32(byte_view data, std::uint64_t off)
{
    std::uint32_t value = 0;
    for (std::uint64_t i = 0; i < 4 && off < data.size() && i < data.size() - off; ++i)
        value |= std::uint32_t(data[off + i]) << (8 * i);
    return value;
}

std::uint16_t read_u16(byte_view data, std::uint64_t off)
{
    std::uint16_t value = 0;
    for (std::uint64_t i = 0; i < 2 && off < data.size() && i < data.size() - off; ++i)
        value = std::uint16_t(value | (data[off + i] << (8 * i)));
    return value;
}

byte_view cut(byte_view data, std::uint64_t off, std::uint64_t size)
{
    if (off >= data.size())
        return {};
    // Measured against what is left, so that no sum can wrap, whatever the width of the fields.
    return data.subspan(off, std::min<std::uint64_t>(size, data.size() - off));
}

bytes read_file(const std::filesystem::path& file)
{
    // Non-blocking only while opening, so that a FIFO without a writer cannot hang the open.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        fail("cannot open " + file.string() + ": " + errno_text(errno));
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int err = errno;
        ::close(fd);
        fail("cannot open " + file.string() + ": " + errno_text(err));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd);
        fail("cannot read " + file.string() + ": " + errno_text(err));
    }
    // A device has no end to read up to: /dev/zero behind a link in an installation folder would
    // grow the buffer until memory runs out.
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISSOCK(st.st_mode)) {
        ::close(fd);
        fail("cannot read " + file.string() + ": not a regular file");
    }
    // The size from fstat is only a first guess: the loop reads until the end of file, growing the
    // buffer if the file is longer than announced (or is no regular file at all).
    bytes data;
    std::uint64_t want = S_ISREG(st.st_mode) ? std::uint64_t(st.st_size) : 0;
    data.resize(want + (want == 0 ? 65536 : 1));
    std::uint64_t have = 0;
    for (;;) {
        if (have == data.size())
            data.resize(data.size() * 2);
        const ssize_t got = ::read(fd, data.data() + have, data.size() - have);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            ::close(fd);
            fail("cannot read " + file.string() + ": " + errno_text(err));
        }
        if (got == 0)
            break;
        have += std::uint64_t(got);
    }
    ::close(fd);
    data.resize(have);
    return data;
}

}  // namespace engine
