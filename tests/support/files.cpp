/*
 * Gives tests scratch folders, whole-file reads and writes, repeatable bytes and a switch for the
 * engine's temporary files. A failure to create, open or write throws std::runtime_error, the type
 * whose text message_of returns. The two guard types undo their effect in their destructors;
 * named_temporaries clears the hook instead of restoring an earlier one, so the lifetimes of two
 * such objects must not overlap.
 */
#include "tests/support/files.hpp"

#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

#include <stdlib.h>

#include "engine/files/fault_point.hpp"

namespace testing_support {
namespace {

std::uint64_t ask_named_temporaries(const char* name)
{
    return std::strcmp(name, "named-temporary") == 0 ? 1 : 0;
}

}  // namespace

scratch_dir::scratch_dir()
{
    // mkdtemp replaces the X's in place, so this must be a writable string, and it holds the real
    // name afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a scratch folder");
    path = pattern;
}

scratch_dir::~scratch_dir()
{
    // The error-code overloads keep filesystem failures from throwing out of the destructor.
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable so that removal succeeds.
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // The mode changes before the iterator's next step enters the folder. is_directory follows
        // links, so without the is_symlink test a link's target, perhaps outside the scratch
        // folder, would have its mode changed.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path, ec);
}

named_temporaries::named_temporaries()
{
    engine::set_fault_number_hook(ask_named_temporaries);
}

named_temporaries::~named_temporaries()
{
    engine::set_fault_number_hook(nullptr);
}

void write_bytes(const std::filesystem::path& file, const buffer& data)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
}

buffer read_bytes(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + file.string());
    return buffer(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string message_of(const std::function<void()>& call)
{
    try {
        // Exceptions of other types pass through to the caller.
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no failure)";
}

buffer random_bytes(std::size_t size, std::uint32_t seed)
{
    // The standard fixes this generator's output, so a seed gives the same bytes on every
    // platform, and a shorter buffer is a prefix of a longer one.
    std::mt19937 gen(seed);
    buffer data(size);
    for (auto& b : data)
        b = std::uint8_t(gen());
    return data;
}

std::string joined(std::initializer_list<std::string_view> parts)
{
    std::string text;
    for (std::string_view part : parts)
        text += part;
    return text;
}

std::set<std::string> names_in(const std::filesystem::path& folder)
{
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.insert(e.path().filename().string());
    return names;
}

}  // namespace testing_support
