// The program's own bzip2 block decoder against libbz2, block by block: whatever ours accepts,
// libbz2 accepts with the same bytes, and the block path (ours, then libbz2 for what ours
// refuses) gives exactly libbz2's verdict and bytes. A valid block is never refused by ours. A
// block ours refuses at its first stage is not decoded by libbz2 here: the block path then
// leaves it to libbz2 before anything else happens.
//
// Input: byte 0 picks the shape (side-by-side walks, output room, raw or built stream); then
// either the stream itself (raw) or a seed byte for one of 256 small one-block streams of text,
// runs, noise and repeats (bzip2 -1, a few KiB, so that an input costs well under a millisecond),
// followed by damage: 8-byte records of (bit to flip, or a cut when its top bit is set; bytes to
// append when the second word's top bit is set). The pieces tried are those between the magics
// found from bit 32 (a few of them, two of them joined, and the last one to the stream's end).
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/streams/bz2_blocks.hpp"
#include "engine/streams/bz2_decode.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

using fuzz_support::buffer;

struct outcome {
    bool ok = false;
    buffer bytes;
};

outcome through_block_path(const buffer& stream, std::uint64_t begin, std::uint64_t end, char level, bool own)
{
    const auto next_chunk = [](std::uint64_t, engine::bytes&) { return true; };
    const engine::bz2_block_result r =
        engine::decode_bz2_block(stream, begin, end, level, 4096, next_chunk, "stream", own);
    outcome o;
    o.ok = r.ok;
    for (const engine::bz2_run& run : r.runs) {
        o.bytes.insert(o.bytes.end(), run.zeros, 0);
        o.bytes.insert(o.bytes.end(), run.data.begin(), run.data.end());
    }
    return o;
}

// Ours alone: the bytes, or nothing when it refuses; `started` tells whether it refused only
// after its first stage (at the CRC), once it had handed out bytes.
std::optional<buffer> ours_alone(const buffer& stream, std::uint64_t begin, std::uint64_t end, char level,
                                 unsigned lanes, std::uint64_t room, bool& started)
{
    static engine::bz2_block_decoder d;
    started = engine::bz2_decode_start(d, stream, begin, end, level, lanes);
    if (!started)
        return std::nullopt;
    buffer out;
    buffer piece(room);
    while (const std::uint64_t got = engine::bz2_decode_output(d, piece.data(), room))
        out.insert(out.end(), piece.begin(), piece.begin() + std::ptrdiff_t(got));
    if (!engine::bz2_decode_finish(d))
        return std::nullopt;
    return out;
}

// A small plain text of the kinds bzip2 meets, from `seed`, compressed alone.
const buffer& prepared_stream(std::uint8_t seed)
{
    static std::map<std::uint8_t, buffer> made;
    buffer& s = made[seed];
    if (!s.empty())
        return s;
    std::uint32_t x = 0x9e3779b9u * (seed + 1u);
    const auto next = [&] { return x = x * 1664525u + 1013904223u; };
    buffer plain;
    const std::size_t size = 1 + next() % 6000;
    while (plain.size() < size) {
        const unsigned kind = (next() >> 28) % 5;
        if (kind == 0)
            for (int i = 0; i < 150; ++i)
                plain.push_back(std::uint8_t(next() >> 24));
        else if (kind == 1)
            plain.insert(plain.end(), 1 + (next() >> 20) % 600, std::uint8_t(next() >> 8));
        else if (kind == 2)
            for (unsigned i = 0, n = 2 + (next() >> 24) % 400; i < n; ++i)
                plain.push_back(std::uint8_t("ab"[i % 2]));
        else
            for (const char c : std::string("le chevalier entre dans une tempete " + std::to_string(next()) + "\n"))
                plain.push_back(std::uint8_t(c));
    }
    plain.resize(size);
    s = fuzz_support::bz2_compress(plain);
    return s;
}

void check_piece(const buffer& stream, std::uint64_t begin, std::uint64_t end, char level, unsigned lanes,
                 std::uint64_t room, bool must_accept)
{
    bool started = false;
    const std::optional<buffer> own = ours_alone(stream, begin, end, level, lanes, room, started);
    if (must_accept && !own)
        std::abort();  // a valid block refused
    // Refused at its first stage, ours has touched nothing: the block path is libbz2's alone.
    if (!started)
        return;
    const outcome lib = through_block_path(stream, begin, end, level, false);
    if (own && (!lib.ok || *own != lib.bytes))
        std::abort();  // ours accepted what libbz2 refuses, or decoded other bytes
    // The block path gives ours when ours accepts (checked on a few inputs: it costs a decode);
    // what matters is what it gives when ours refuses after decoding the block.
    if (own && lanes != 1)
        return;
    const outcome path = through_block_path(stream, begin, end, level, true);
    if (path.ok != lib.ok || path.bytes != lib.bytes)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const std::uint8_t shape = data[0];
    const unsigned lanes = 1 + (shape & 31);
    static constexpr std::array<std::uint64_t, 4> kRooms = {65536, 8192, 4093, 777};
    const std::uint64_t room = kRooms[(shape >> 5) & 3];
    const bool built = (shape & 0x80) != 0;

    buffer stream;
    bool damaged = false;
    if (!built) {
        stream.assign(data + 1, data + size);
    } else {
        stream = prepared_stream(data[1]);
        damaged = fuzz_support::damage_stream(stream, data + 2, size - 2) != 0;
    }
    // Size digits 1 and 2 only: the checks are the same at any digit, and blocks of 900k (up to
    // 46 MB of output) would make every input that reaches one cost a second.
    if (stream.size() < 4 || stream[3] < '1' || stream[3] > '2')
        return 0;
    const char level = char(stream[3]);
    const std::uint64_t total = std::uint64_t(stream.size()) * 8;

    // The magics from bit 32 on, a few of them.
    std::vector<engine::bz2_mark> marks;
    for (std::uint64_t from = 32; marks.size() < 5;) {
        const std::optional<engine::bz2_mark> m = engine::find_bz2_mark(stream, from, total);
        if (!m)
            break;
        marks.push_back(*m);
        from = m->bit + 1;
    }
    for (std::size_t i = 0; i < marks.size(); ++i) {
        if (marks[i].end)
            break;
        const bool to_next = i + 1 < marks.size();
        const std::uint64_t end = to_next ? marks[i + 1].bit : total;
        // An undamaged prepared stream is one block, from bit 32 to its end magic.
        check_piece(stream, marks[i].bit, end, level, lanes, room, built && !damaged && i == 0);
        if (i + 2 < marks.size())
            check_piece(stream, marks[i].bit, marks[i + 2].bit, level, lanes, room, false);
    }
    return 0;
}
