#pragma once
// One opening of an input file, read strictly forward: fields, skips and bulk reads that follow
// the formats' rule for a short file (a read past the end gives the bytes present, a skip past
// the end stops there). Used for patch files and CIA files, which come from outside.

#include <cstdint>
#include <filesystem>
#include <string>

#include "engine/bytes.hpp"

namespace engine {

struct forward_reader {
    int fd = -1;
    std::filesystem::path file;
    std::string what;           // "CIA file", "patch file": the file's role, for messages
    std::uint64_t position = 0; // bytes read or skipped since the first byte
    bool regular = false;

    forward_reader() = default;
    forward_reader(const forward_reader&) = delete;
    forward_reader& operator=(const forward_reader&) = delete;
    ~forward_reader();
};

// Opens `file` for reading; fails with "cannot open <what> <file>: <reason>" for a folder or a
// device too. A FIFO is read as it comes; one without a writer reads as empty instead of blocking
// the open.
void open_reader(forward_reader& in, const std::filesystem::path& file, const std::string& what);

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
// really holds, whatever `size` says: for a regular file it is sized from the bytes left in it,
// otherwise it grows as bytes arrive.
bytes read_up_to(forward_reader& in, std::uint64_t size);

}  // namespace engine
