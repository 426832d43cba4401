#pragma once
// One bzip2 stream read as "the next n bytes", straight into the caller's buffer.
//
// The compressed bytes stay where they are (inside the delta); the decoder is fed a small window
// onto them at a time, so nothing is copied and no count handed to libbz2 (32-bit) can wrap,
// whatever the size of the stream. The apply loop only ever asks for the next n bytes, so a faster
// decoder can take the place of libbz2's sequential one behind these functions.

#include <bzlib.h>

#include <cstdint>
#include <string>

#include "engine/bytes.hpp"

namespace engine {

struct bz2_reader {
    bz_stream stream{};
    byte_view input;           // the whole compressed stream
    std::uint64_t fed = 0;     // input bytes handed to the decoder so far
    std::uint64_t given = 0;   // decoded bytes handed to the caller so far
    std::string name;          // for messages: "delta diff stream"
    bool open = false;
    bool ended = false;        // the stream's end marker has been read and its CRC checked

    bz2_reader() = default;
    bz2_reader(const bz2_reader&) = delete;
    bz2_reader& operator=(const bz2_reader&) = delete;
    ~bz2_reader();
};

// Starts decoding `input`, one whole bzip2 stream; `name` leads every message about it.
void open_bz2_reader(bz2_reader& reader, byte_view input, const std::string& name);

// Decodes the next `n` bytes into `out` and returns how many there were: fewer than `n` only when
// the stream has ended. Fails when the stream is corrupt or its compressed bytes run out before its
// end marker.
std::uint64_t read_bz2(bz2_reader& reader, std::uint8_t* out, std::uint64_t n);

// Decodes one byte past those taken and drops it. When the stream was taken to its end, as every
// delta bsdiff writes takes its streams, this checks the last block's CRC, the end marker and the
// stream CRC, so a damaged last block cannot pass unnoticed; bytes left over in the stream are
// otherwise ignored, as the reference tool ignores them. Costs at most one more block; fails as
// read_bz2 does.
void check_bz2_tail(bz2_reader& reader);

}  // namespace engine
