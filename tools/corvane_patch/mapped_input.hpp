#pragma once
// An input file mapped read-only, so that a game's RomFS is read by the page cache as the
// encoder needs it rather than copied whole into memory.

#include <cstdint>
#include <filesystem>
#include <string>

#include "engine/files/bytes.hpp"

namespace tools {

struct mapped_input {
    void* base = nullptr;
    std::uint64_t size = 0;

    mapped_input() = default;
    mapped_input(const mapped_input&) = delete;
    mapped_input& operator=(const mapped_input&) = delete;
    mapped_input(mapped_input&& other) noexcept;
    mapped_input& operator=(mapped_input&& other) noexcept;
    ~mapped_input();

    engine::byte_view bytes() const;
};

// The whole file; `what` ("CIA file") names it in messages. Fails when it cannot be opened or
// mapped.
mapped_input map_input(const std::filesystem::path& file, const std::string& what);

}  // namespace tools
