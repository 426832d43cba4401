#include "tools/corvane_patch/mapped_input.hpp"

#include <cerrno>
#include <utility>

#include <sys/mman.h>
#include <sys/stat.h>

#include "engine/files/unique_fd.hpp"

namespace tools {

mapped_input::mapped_input(mapped_input&& other) noexcept
    : base(std::exchange(other.base, nullptr)), size(std::exchange(other.size, 0))
{
}

mapped_input& mapped_input::operator=(mapped_input&& other) noexcept
{
    if (this != &other) {
        if (base != nullptr)
            ::munmap(base, size);
        base = std::exchange(other.base, nullptr);
        size = std::exchange(other.size, 0);
    }
    return *this;
}

mapped_input::~mapped_input()
{
    if (base != nullptr)
        ::munmap(base, size);
}

engine::byte_view mapped_input::bytes() const
{
    return base == nullptr ? engine::byte_view() : engine::byte_view(static_cast<const std::uint8_t*>(base), size);
}

mapped_input map_input(const std::filesystem::path& file, const std::string& what)
{
    const engine::unique_fd fd = engine::open_input(file, what);
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0)
        engine::fail("cannot read " + what + " " + file.string() + ": " + engine::errno_text(errno));
    mapped_input in;
    if (st.st_size <= 0)
        return in;
    void* base = ::mmap(nullptr, std::size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd.fd, 0);
    if (base == MAP_FAILED)
        engine::fail("cannot read " + what + " " + file.string() + ": " + engine::errno_text(errno));
    in.base = base;
    in.size = std::uint64_t(st.st_size);
    return in;
}

}  // namespace tools
