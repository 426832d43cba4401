// The message catalogue reader on any file: what it accepts holds every key the programs use, and
// output names that stay inside the output folder.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "shipped/catalogue.hpp"

namespace {

bool plain_file_name(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::filesystem::path file = fuzz_support::scratch_root() / "msg.json";
    fuzz_support::write_bytes(file, data, size);
    shipped::catalogue texts;
    try {
        texts = shipped::read_catalogue(file);
    } catch (const std::runtime_error&) {
        return 0;
    }
    for (const char* key : shipped::kCatalogueKeys)
        if (texts.count(key) == 0)
            std::abort();
    if (!plain_file_name(texts.at("gamename")) || !plain_file_name(texts.at("dlcname")))
        std::abort();
    return 0;
}
