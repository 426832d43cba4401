#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "engine/streams/md5.hpp"
#include "tests/support/files.hpp"
#include "tests/support/patch_writer.hpp"
#include "tests/support/thread_refusal.hpp"

using namespace testing_support;

namespace {

engine::byte_view view(const std::string& text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

TEST(Md5, MatchesRfc1321TestSuite)
{
    std::string digits;
    for (int i = 0; i < 8; ++i)
        digits += "1234567890";
    const std::pair<std::string, std::string> rows[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {digits, "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [text, hex] : rows) {
        SCOPED_TRACE(text);
        EXPECT_EQ(engine::md5_hex(view(text)), hex);
        const engine::md5_digest raw = engine::md5(view(text));
        EXPECT_EQ(buffer(raw.begin(), raw.end()), md5_bytes(bytes_of(text)));
    }
}

// The ways a file is hashed: on the caller's thread, with a reader thread ahead, and on the
// caller's thread again when the system will not start the reader.
struct hash_mode {
    const char* name;
    unsigned threads;
    int threads_allowed;  // -1: any
};
const hash_mode kModes[] = {{"one thread", 1, -1}, {"reader ahead", 2, -1}, {"reader refused", 2, 0}};

// A file's bytes hashed as they are read, in each way: the digest of the same bytes in memory,
// fewer where the file ends first, and the bytes hashed told after each chunk; for a large file
// and for one smaller than a read (read into a buffer of its size).
TEST(Md5File, HashesARangeAsItIsRead)
{
    scratch_dir dir;
    for (const std::size_t length : {std::size_t(9 * 1024 * 1024 + 123), std::size_t(7)}) {
        SCOPED_TRACE(std::to_string(length) + " bytes");
        const buffer data = random_bytes(length, 41);
        const std::filesystem::path file = dir.path / ("jeu" + std::to_string(length) + ".cia");
        write_bytes(file, data);
        const engine::unique_fd fd = engine::open_input(file, {});
        struct range_case {
            const char* name;
            std::uint64_t offset;
            std::uint64_t size;
        };
        const range_case cases[] = {
            {"whole file", 0, UINT64_MAX},
            {"inside", 1000, 5 * 1024 * 1024},
            {"exactly 8 MiB", 64, 8 * 1024 * 1024},
            {"past the end", 4 * 1024 * 1024, 100 * 1024 * 1024},
            {"nothing", 10, 0},
            {"from past the end", data.size() + 5, 100},
        };
        for (const range_case& c : cases) {
            const std::uint64_t from = std::min<std::uint64_t>(c.offset, data.size());
            const std::uint64_t n = std::min<std::uint64_t>(c.size, data.size() - from);
            const buffer expected(data.begin() + std::ptrdiff_t(from), data.begin() + std::ptrdiff_t(from + n));
            for (const hash_mode& mode : kModes) {
                SCOPED_TRACE(std::string(c.name) + ", " + mode.name);
                const thread_refusal refusal(mode.threads_allowed);
                const unsigned threads = mode.threads;
                std::vector<std::uint64_t> told;
                const engine::md5_of_file got = engine::md5_file(fd.fd, c.offset, c.size, "CIA file x", threads,
                                                                 [&](std::uint64_t done) { told.push_back(done); });
                EXPECT_EQ(got.length, n);
                EXPECT_EQ(got.digest, engine::md5(engine::byte_view(expected.data(), expected.size())));
                for (std::size_t i = 1; i < told.size(); ++i)
                    EXPECT_GT(told[i], told[i - 1]);
                if (n > 0) {
                    ASSERT_FALSE(told.empty());
                    EXPECT_EQ(told.back(), n);
                    EXPECT_LE(told.front(), 4u << 20);
                }
            }
        }
    }
    // A descriptor that cannot be read names the file as the caller words it.
    const engine::unique_fd folder(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const hash_mode& mode : kModes) {
        SCOPED_TRACE(mode.name);
        const thread_refusal refusal(mode.threads_allowed);
        EXPECT_EQ(message_of([&] { engine::md5_file(folder.fd, 0, 100, "CIA file x", mode.threads); }),
                  "cannot read CIA file x: " + engine::errno_text(EISDIR));
    }
}
