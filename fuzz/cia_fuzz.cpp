// The CIA RomFS readers and the 3DS patch readers on any file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

#include <unistd.h>

#include "engine/formats/cia.hpp"
#include "engine/formats/ds_patch.hpp"

// Writes the input to a scratch file, since most of the readers take a path, then runs each reader
// on it in turn. A std::runtime_error counts as a normal refusal; any other exception escapes and
// stops the run, as does the abort when the two range lookups differ.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::string file = "/dev/shm/corvane_cia_fuzz_" + std::to_string(::getpid());
    // Built after `file`, so destroyed before it at exit: the path is still valid when the
    // destructor uses it.
    static const struct remover {
        ~remover() { std::remove(file.c_str()); }
    } removed_at_exit;
    std::FILE* out = std::fopen(file.c_str(), "wb");
    if (out == nullptr)
        return 0;
    std::fwrite(data, 1, size, out);
    // Closing flushes the buffered bytes, which the readers opening the path below need.
    std::fclose(out);
    const engine::byte_view bytes(data, size);
    // The RomFS range found in memory and the one found reading the file forward must agree,
    // failure for failure.
    for (const engine::section which : {engine::section::game, engine::section::dlc}) {
        const auto in_file = [&](const std::filesystem::path& f) { return engine::locate_romfs(which, f); };
        const auto in_bytes = [&](engine::byte_view b, const std::filesystem::path& f) {
            return engine::locate_romfs(which, b, f);
        };
        // Each text stays empty unless its lookup throws, so a refusal by one side alone shows up
        // as a difference.
        std::string file_failure, bytes_failure;
        engine::romfs_range a, b;
        try {
            a = in_file(file);
        } catch (const std::runtime_error& e) {
            file_failure = e.what();
        }
        try {
            b = in_bytes(bytes, file);
        } catch (const std::runtime_error& e) {
            bytes_failure = e.what();
        }
        if (file_failure != bytes_failure || a.offset != b.offset || a.size != b.size)
            std::abort();
    }
    try {
        (void)engine::getromfs(file);
    } catch (const std::runtime_error&) {
    }
    // A separate try, so that a refusal by getromfs does not skip this reader.
    try {
        (void)engine::getdlcromfs(file);
    } catch (const std::runtime_error&) {
    }
    try {
        const engine::aes_block key{}, iv{};
        // The steps form a chain: getpieces runs only if the descriptor, payload and decryption
        // all came through without throwing.
        const engine::descriptor d = engine::getdescriptor(file, engine::section::game);
        const engine::bytes plain = engine::decrypt(engine::getpayload(file), key, iv);
        (void)engine::getpieces(plain, d);
    } catch (const std::runtime_error&) {
    }
    return 0;
}
