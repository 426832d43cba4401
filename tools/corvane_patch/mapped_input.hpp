#pragma once
// An input file mapped read-only, so that a game's RomFS is read by the page cache as the
// encoder needs it rather than copied whole into memory.
//
// A mapped file that another program shrinks meanwhile makes the next read of a page past its new
// end raise SIGBUS, which would end the process without a word. While any input is mapped, a
// SIGBUS handler looks the faulting address up in a fixed table of the mapped ranges: for an
// address inside one, it writes "<prefix><file> changed while the patch was being made; try
// again" on standard error, removes the pending output (set_pending_output) and ends the process
// with status 1. Any other SIGBUS goes to the handler that was there before (by default, the
// process ends on the signal). A change that raises no signal (bytes rewritten in place, a file
// grown) is found by check_unchanged, from the file's stamp taken when it was mapped.

#include <cstdint>
#include <filesystem>
#include <string>

#include "engine/files/bytes.hpp"
#include "engine/files/file_stamp.hpp"

namespace tools {

struct mapped_input {
    void* base = nullptr;
    std::uint64_t size = 0;
    std::filesystem::path file;
    engine::file_stamp stamp;  // when mapped
    int slot = -1;             // its range in the SIGBUS handler's table, -1 for none

    mapped_input() = default;
    mapped_input(const mapped_input&) = delete;
    mapped_input& operator=(const mapped_input&) = delete;
    mapped_input(mapped_input&& other) noexcept;
    mapped_input& operator=(mapped_input&& other) noexcept;
    ~mapped_input();

    engine::byte_view bytes() const;
};

// The whole file; `what` ("CIA file") names it in messages. Fails when it cannot be opened or
// mapped, and when more inputs are mapped at once than the handler's table holds (16).
mapped_input map_input(const std::filesystem::path& file, const std::string& what);

// Fails with "<file> changed while the patch was being made; try again" when `file`, opened anew,
// has another stamp than `since` (a mapping's): its bytes were changed, or another file took its
// name.
void check_unchanged(const std::filesystem::path& file, const engine::file_stamp& since);

// What the handler's message starts with, as the program's other messages do
// ("corvane-patch make3ds: "); cut to 255 bytes.
void set_mapped_input_prefix(const std::string& prefix);

// The file that the handler removes before the process ends: the patch written under its pending
// name while it is checked. An empty path clears it.
void set_pending_output(const std::filesystem::path& pending);

}  // namespace tools
