// The 3DS patch readers on their own: descriptors, payload, decryption under a fixed key and IV,
// and the pieces the descriptors cut from the plain payload.
//
// Input: one flag byte, then the patch file. With the flag's low bit set, the bytes from 64 on are
// encrypted with the fixed key first (PKCS#7 padded), so that decryption succeeds and the pieces
// are reached; otherwise the file is taken as it is.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "engine/files/bytes.hpp"
#include "engine/formats/ds_patch.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

using fuzz_support::buffer;

std::uint32_t field_at(const buffer& file, std::size_t at)
{
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i)
        if (at + i < file.size())
            v |= std::uint32_t(file[at + i]) << (8 * i);
    return v;
}

// The piece must lie inside `plain`, start where the descriptor says and be as long as what is there.
void check_piece(engine::byte_view piece, const engine::bytes& plain, std::uint32_t off, std::uint32_t size)
{
    if (off >= plain.size()) {
        if (!piece.empty())
            std::abort();
        return;
    }
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t(off) + size, plain.size());
    if (piece.data() != plain.data() + off || piece.size() != end - off)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::filesystem::path path = fuzz_support::scratch_root() / "patch";
    if (size < 1)
        return 0;
    const bool encrypt = (data[0] & 1) != 0;
    buffer file(data + 1, data + size);
    if (encrypt && file.size() > 64) {
        const buffer body = fuzz_support::encrypt(buffer(file.begin() + 64, file.end()));
        file.resize(64);
        file.insert(file.end(), body.begin(), body.end());
    }
    fuzz_support::write_bytes(path, file);

    for (const engine::section which : {engine::section::game, engine::section::dlc}) {
        const engine::descriptor d = engine::getdescriptor(path, which);
        const std::size_t at = which == engine::section::game ? 16 : 40;
        if (d.headoff != field_at(file, at) || d.headsize != field_at(file, at + 4) ||
            d.romfsoff != field_at(file, at + 8) || d.romfssize != field_at(file, at + 12) ||
            d.footoff != field_at(file, at + 16) || d.footsize != field_at(file, at + 20))
            std::abort();
    }
    const engine::bytes payload = engine::getpayload(path);
    const std::size_t payload_size = file.size() > 64 ? file.size() - 64 : 0;
    if (payload.size() != payload_size ||
        (payload_size != 0 && std::memcmp(payload.data(), file.data() + 64, payload_size) != 0))
        std::abort();

    engine::aes_block key{}, iv{};
    std::memcpy(key.data(), fuzz_support::kKey, 16);
    std::memcpy(iv.data(), fuzz_support::kIv, 16);
    engine::bytes plain;
    try {
        plain = engine::decrypt(payload, key, iv);
    } catch (const std::runtime_error&) {
        if (encrypt && payload_size != 0)
            std::abort();  // a payload encrypted with the same key must decrypt
        return 0;
    }
    if (encrypt && (plain.size() != size - 1 - 64 ||
                    (!plain.empty() && std::memcmp(plain.data(), data + 1 + 64, plain.size()) != 0)))
        std::abort();
    for (const engine::section which : {engine::section::game, engine::section::dlc}) {
        const engine::descriptor d = engine::getdescriptor(path, which);
        const engine::pieces p = engine::getpieces(plain, d);
        check_piece(p.head, plain, d.headoff, d.headsize);
        check_piece(p.romfs, plain, d.romfsoff, d.romfssize);
        check_piece(p.foot, plain, d.footoff, d.footsize);
    }
    return 0;
}
