// The patch header on any file: getpatchkind never fails and gives the kind that the first six
// bytes name, whatever follows them.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/formats/patch_kind.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::filesystem::path file = fuzz_support::scratch_root() / "patch";
    fuzz_support::write_bytes(file, data, size);
    const engine::patch_kind kind = engine::getpatchkind(file);

    engine::patch_kind expected = engine::patch_kind::none;
    if (size >= 6 && std::memcmp(data, "QZP\0", 4) == 0 && data[4] == 0x00) {
        if (data[5] == 0x01)
            expected = engine::patch_kind::ds;
        else if (data[5] == 0x53)
            expected = engine::patch_kind::steam;
    }
    if (kind != expected)
        std::abort();
    const char* name = engine::kind_name(kind);
    if (name == nullptr || (kind == engine::patch_kind::none) != (name[0] == '\0'))
        std::abort();
    return 0;
}
