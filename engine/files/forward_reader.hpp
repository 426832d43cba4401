#pragma once
// One opening of an input file, read strictly forward: fields, skips and bulk reads that follow
// the formats' rule for a short file (a read past the end gives the bytes present, a skip past
// the end stops there). Used for patch files and CIA files, which come from outside.

#include <cstdint>
#include <filesystem>
#include <string>

#include "engine/files/bytes.hpp"
#include "engine/files/unique_fd.hpp"

namespace engine {

struct forward_reader {
    unique_fd fd;
    std::filesystem::path file;
    std::string what;           // "CIA file", "patch file": the file's role, for messages
    std::uint64_t position = 0; // bytes read or skipped since the first byte
};

// Opens `file` for reading through open_input: only a regular file is taken, and anything else
// (a folder, a FIFO, a device) fails with "cannot open <what> <file>: <reason>".
void open_reader(forward_reader& in, const std::filesystem::path& file, const std::string& what);

// Back to the file's first byte, in the same opening.
void restart(forward_reader& in);

// Bytes left in the file after the current position, from its present size.
std::uint64_t bytes_left(const forward_reader& in);

// Reads up to `size` bytes into `out`, looping over short reads; fewer only at the end of the file.
std::uint64_t read_into(forward_reader& in, std::uint8_t* out, std::uint64_t size);

// A little-endian u32 field; cut short by the end it takes the bytes present, 0 if none.
std::uint32_t read_field(forward_reader& in);

// Skips `size` bytes forward; stops at the end of the file.
void skip(forward_reader& in, std::uint64_t size);

// Skips `size` bytes, which a format computed by subtraction; a negative skip fails with
// "<what> <file>: <why> (a skip of <size> bytes at byte <position>)".
void skip_signed(forward_reader& in, std::int64_t size, const std::string& why);

// Up to `size` bytes, fewer at the end of the file. The buffer never grows past what the file
// really holds, whatever `size` says: it is sized from the bytes left in it, and grows only for
// bytes that arrive beyond them (a file that grows while it is read).
bytes read_up_to(forward_reader& in, std::uint64_t size);

}  // namespace engine
