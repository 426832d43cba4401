// The CIA RomFS readers and the 3DS patch readers on any file.
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include "engine/cia.hpp"
#include "engine/ds_patch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::string file = "/dev/shm/corvane_cia_fuzz_" + std::to_string(::getpid());
    static const struct remover {
        ~remover() { std::remove(file.c_str()); }
    } removed_at_exit;
    std::FILE* out = std::fopen(file.c_str(), "wb");
    if (out == nullptr)
        return 0;
    std::fwrite(data, 1, size, out);
    std::fclose(out);
    try {
        (void)engine::getromfs(file);
    } catch (const std::runtime_error&) {
    }
    try {
        (void)engine::getdlcromfs(file);
    } catch (const std::runtime_error&) {
    }
    try {
        const engine::aes_block key{}, iv{};
        const engine::descriptor d = engine::getdescriptor(file, engine::section::game);
        const engine::bytes plain = engine::decrypt(engine::getpayload(file), key, iv);
        (void)engine::getpieces(plain, d);
    } catch (const std::runtime_error&) {
    }
    return 0;
}
