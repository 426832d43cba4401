#pragma once
// One bzip2 stream read as "the next n bytes", straight into the caller's buffer.
//
// The compressed bytes stay where they are (inside the delta); the decoder is fed a small window
// onto them at a time, so nothing is copied and no count handed to libbz2 (32-bit) can wrap,
// whatever the size of the stream. The apply loop only ever asks for the next n bytes, so the
// blocks of a stream can be decoded ahead on a pool of threads and handed on in order.
//
// With a pool, the blocks are found by their magic and decoded one by one, by the program's own
// block decoder and by libbz2 for any block that decoder refuses; a segment that does not decode is
// joined with the next one (a false match of the magic inside compressed data), and anything else
// unusual (a damaged or cut block, a bad stream CRC) sends the reader back to the sequential
// decoder from the start of the stream, which skips the bytes already handed on and fails exactly
// where, and as, it always fails. A failure comes with the same message either way; with a pool
// it may come one read later, when a read ended right at the end of a block.
//
// The blocks go to the pool's threads, except while the pool is held back (bz2_pool::held_back)
// and always with a pool of no workers: the reader then queues nothing and decodes its blocks one
// by one on the caller's thread, each straight into the caller's buffer, so that it holds one
// decoder and no decoded bytes; once a hold ends it goes on with the pool from the next block. A
// block's first byte is handed on only once its bits were read exactly and no more, the point
// where the sequential decoder would give the same byte.
//
// Fault points, for the tests: "bz2-joined-block" once a block joined from segments split by
// false magics has decoded, "bz2-block-on-caller" for each block decoded on the caller's thread,
// "bz2-block-by-own-decoder" for each of those that the program's own decoder takes.

#include <bzlib.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <stop_token>
#include <string>

#include "engine/files/bytes.hpp"
#include "engine/streams/bz2_decode.hpp"

namespace engine {

struct bz2_pool;
struct bz2_job;

struct bz2_reader {
    bz_stream stream{};
    byte_view input;           // the whole compressed stream
    std::uint64_t fed = 0;     // input bytes handed to the decoder so far
    std::uint64_t given = 0;   // decoded bytes handed to the caller so far
    std::string name;          // for messages: "delta diff stream"
    bool open = false;
    bool ended = false;        // the stream's end marker has been read and its CRC checked

    // Decoding on a pool; `pool` is null on the sequential path.
    bz2_pool* pool = nullptr;
    char level = '9';
    std::uint64_t depth = 0;            // blocks in flight at most
    std::uint64_t held = 0;             // memory their decoded bytes hold (under the pool's mutex)
    std::deque<std::shared_ptr<bz2_job>> flight;  // queued or decoded, in stream order
    std::shared_ptr<bz2_job> current;   // the block being handed on
    std::uint64_t run = 0;              // position in it: run, then offset in the run
    std::uint64_t offset = 0;
    std::uint64_t next_begin = 0;       // bit where the next block to queue starts
    bool queued_all = false;            // the last segment (to an end magic or the end) is queued
    std::uint32_t combined = 0;         // stream CRC over the blocks handed on

    // The block decoded on the caller's thread while the pool is held back, by `own`, the
    // program's own decoder (one it refuses is decoded whole, as a pool's block, before its bytes
    // are handed on).
    bool in_block = false;      // a segment is open
    bool block_started = false; // `own` accepted it: some of its bytes may have been handed on
    std::unique_ptr<bz2_block_decoder> own;
    std::uint64_t block_begin = 0;
    std::uint64_t block_end = 0;
    bool block_end_magic = false;
    bool block_last = false;
    std::uint64_t block_joins = 0;      // segments joined into it, false magics inside it

    bz2_reader() = default;
    bz2_reader(const bz2_reader&) = delete;
    bz2_reader& operator=(const bz2_reader&) = delete;
    ~bz2_reader();
};

// Starts decoding `input`, one whole bzip2 stream; `name` leads every message about it. With a
// pool, the blocks of a stream of more than one block are decoded block by block (on its threads,
// or on the caller's when it has none); the pool must outlive the reader.
void open_bz2_reader(bz2_reader& reader, byte_view input, const std::string& name,
                     bz2_pool* pool = nullptr);

// Whether `input` is a stream of more than one block, whose blocks a pool would decode. Looks at its
// first block only.
bool bz2_has_many_blocks(byte_view input);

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
