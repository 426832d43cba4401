/*
 * Asks statvfs how much room a folder's filesystem has and turns a shortage into a failure.
 * free_space and check_free_space both go through query, which also tells whether sizes are
 * reported at all; size_text words the amounts for the message. The answer holds only for the
 * moment of the call, as nothing is reserved.
 */
#include "engine/files/free_space.hpp"

#include <cerrno>
#include <cstdio>

#include <sys/statvfs.h>

#include "engine/files/bytes.hpp"

namespace engine {

namespace {

struct space {
    std::uint64_t available = 0;
    bool reported = false;  // the filesystem gives sizes at all
};

space query(const std::filesystem::path& folder)
{
    struct statvfs st {};
    int rc;
    do
        rc = ::statvfs(folder.c_str(), &st);
    while (rc != 0 && errno == EINTR);
    if (rc != 0)
        fail("cannot find the free space in " + folder.string() + ": " + errno_text(errno));
    // The product is taken in 128 bits, since 64 could wrap to a small number; beyond UINT64_MAX
    // it is capped there.
    const unsigned __int128 bytes = static_cast<unsigned __int128>(st.f_bavail) * st.f_frsize;
    space s;
    s.available = bytes > UINT64_MAX ? UINT64_MAX : std::uint64_t(bytes);
    s.reported = st.f_blocks != 0;
    return s;
}

}  // namespace

std::uint64_t free_space(const std::filesystem::path& folder)
{
    return query(folder).available;
}

void check_free_space(const std::filesystem::path& folder, std::uint64_t needed)
{
    // Returns before the query, so a folder that cannot be queried does not fail here either.
    if (needed == 0)
        return;
    const space s = query(folder);
    if (s.reported && s.available < needed)
        fail({failure_kind::no_space, folder}, "not enough free space in " + folder.string() + ": " + size_text(needed) +
             " needed, " + size_text(s.available) + " free");
}

std::string size_text(std::uint64_t bytes)
{
    // Each unit starts at exactly its own size: 1023 gives "1023 bytes", 1536 gives "1.5 KiB (1536
    // bytes)".
    constexpr std::uint64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
    char text[96];
    if (bytes < kKiB)
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    else if (bytes < kMiB)
        std::snprintf(text, sizeof text, "%.1f KiB (%llu bytes)", double(bytes) / double(kKiB),
                      static_cast<unsigned long long>(bytes));
    else if (bytes < kGiB)
        std::snprintf(text, sizeof text, "%.1f MiB (%llu bytes)", double(bytes) / double(kMiB),
                      static_cast<unsigned long long>(bytes));
    else
        std::snprintf(text, sizeof text, "%.2f GiB (%llu bytes)", double(bytes) / double(kGiB),
                      static_cast<unsigned long long>(bytes));
    return text;
}

}  // namespace engine
