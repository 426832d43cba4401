/*
 * Turns errors into exceptions that carry a cause, reads and writes fixed-width fields in byte
 * buffers, and opens and loads input files. The field readers clip at the end of the data instead
 * of failing, while the file functions throw. `read_file` takes its descriptor from `open_input`,
 * and both report through `fail` with the path as the cause. `fail_like` carries the cause of an
 * inner error over by way of `cause_of`.
 */
#include "engine/files/bytes.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/files/read_at.hpp"

namespace engine {

std::string asked_for(const std::bad_alloc& failure)
{
    const auto* sized = dynamic_cast<const out_of_memory*>(&failure);
    return sized ? " (" + std::to_string(sized->asked) + " bytes asked for)" : std::string();
}

void fail(const std::string& message)
{
    throw failure({}, message);
}

void fail(failure_cause cause, const std::string& message)
{
    throw failure(std::move(cause), message);
}

void fail_like(const std::exception& inner, const std::string& message)
{
    throw failure(cause_of(inner), message);
}

failure_cause cause_of(const std::exception& error)
{
    const auto* known = dynamic_cast<const failure*>(&error);
    return known ? known->cause : failure_cause{};
}

std::string errno_text(int err)
{
    return std::strerror(err);
}

std::uint32_t read_u32(byte_view data, std::uint64_t off)
{
    std::uint32_t value = 0;
    // `i` is compared with what is left after `off`, since `off + 4` could wrap. With 6 bytes and
    // `off` 4, two bytes are taken and the upper half stays 0.
    for (std::uint64_t i = 0; i < 4 && off < data.size() && i < data.size() - off; ++i)
        value |= std::uint32_t(data[off + i]) << (8 * i);
    return value;
}

std::uint64_t read_be64(byte_view data, std::uint64_t off)
{
    std::uint64_t value = 0;
    if (off < data.size() && data.size() - off >= 8) {
        // `off` need not be aligned, so the bytes are copied out rather than read through a cast
        // pointer.
        std::memcpy(&value, data.data() + off, 8);
        return __builtin_bswap64(value);
    }
    // Missing bytes enter as zeros at the low end: a tail of 01 02 gives 0x0102000000000000, which
    // keeps the byte order of comparisons.
    for (std::uint64_t k = 0; k < 8; ++k)
        value = value << 8 | (off < data.size() && k < data.size() - off ? data[off + k] : 0);
    return value;
}

void write_u32(std::uint8_t* out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[i] = std::uint8_t(value >> (8 * i));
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

unique_fd open_input(const std::filesystem::path& file, const std::string& what)
{
    const std::string named = (what.empty() ? "" : what + " ") + file.string();
    // Does not return, because `fail` throws: the code after each check can rely on it having
    // passed.
    const auto refuse = [&](const std::string& why) {
        fail({failure_kind::unreadable, file}, "cannot open " + named + ": " + why);
    };
    if (file.empty())
        refuse(errno_text(ENOENT));
    // Non-blocking only while opening: a FIFO without a writer would block the open itself, and a
    // FIFO is refused just below anyway.
    unique_fd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        refuse(errno_text(errno));
    struct stat st {};
    // Asks the open descriptor, not the path, so the checks hold for the very file that will be
    // read.
    if (::fstat(fd.fd, &st) != 0)
        refuse(errno_text(errno));
    if (S_ISDIR(st.st_mode))
        refuse(errno_text(EISDIR));
    if (!S_ISREG(st.st_mode))
        refuse("not a regular file");
    const int flags = ::fcntl(fd.fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd.fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        refuse(errno_text(errno));
    return fd;
}

bytes read_file(const std::filesystem::path& file, const std::string& what)
{
    const unique_fd fd = open_input(file, what);
    const auto fail_read = [&](int err) {
        fail({failure_kind::unreadable, file}, "cannot read " + (what.empty() ? "" : what + " ") + file.string() +
             ": " + errno_text(err));
    };
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0)
        fail_read(errno);
    // The size from fstat is only a first guess: the loop reads until the end of file, growing the
    // buffer if the file grew since.
    bytes data;
    const std::uint64_t want = std::uint64_t(st.st_size);
    // The spare byte lets an unchanged file finish in one pass: for 100 bytes the buffer holds
    // 101, 100 arrive, and the loop ends without growing. A size of 0 may be untrue, as under
    // /proc, so it gets a real buffer.
    data.resize(want + (want == 0 ? 65536 : 1));
    std::uint64_t have = 0;
    for (;;) {
        if (have == data.size())
            data.resize(data.size() * 2);
        std::uint64_t got = 0;
        if (const int err = read_at(fd.fd, have, data.data() + have, data.size() - have, got))
            fail_read(err);
        have += got;
        if (have < data.size())
            break;  // the end of the file
    }
    data.resize(have);
    return data;
}

}  // namespace engine
