#pragma once
// Scratch folders and small file helpers for the tests.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

using buffer = std::vector<std::uint8_t>;

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
struct scratch_dir {
    std::filesystem::path path;
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
};

// While it lives, the outputs opened write through a named temporary file, as on a filesystem
// without unnamed ones (asked through the output's fault number "named-temporary").
struct named_temporaries {
    named_temporaries();
    ~named_temporaries();
    named_temporaries(const named_temporaries&) = delete;
    named_temporaries& operator=(const named_temporaries&) = delete;
};

void write_bytes(const std::filesystem::path& file, const buffer& data);
buffer read_bytes(const std::filesystem::path& file);
// The message of the std::runtime_error that `call` throws, or "(no failure)".
std::string message_of(const std::function<void()>& call);

// The names of the entries of `folder`, hidden ones included.
std::set<std::string> names_in(const std::filesystem::path& folder);

// Deterministic pseudo-random bytes.
buffer random_bytes(std::size_t size, std::uint32_t seed);

// The parts, one after the other, appended (GCC 12's optimiser warns wrongly about the
// temporaries of "text" + std::string(...)).
std::string joined(std::initializer_list<std::string_view> parts);

}  // namespace testing_support
