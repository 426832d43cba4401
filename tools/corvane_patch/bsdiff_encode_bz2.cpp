/*
 * Works in three stages. start_split, split_bz2 and finish_split cut the input into blocks by
 * replaying the run-length count, with the unfinished run carried from call to call.
 * compress_bz2_block then turns each block into a stream of its own and finds where its bits begin
 * and end; it shares no state, so blocks can be compressed at the same time. start_bz2, append_bz2
 * and finish_bz2 join those bits, and the blocks must be appended in input order because the
 * combined CRC depends on it.
 */
#include "tools/corvane_patch/bsdiff_encode_bz2.hpp"

#include <algorithm>
#include <memory>
#include <string>

#include <bzlib.h>

#include "engine/streams/bz2_blocks.hpp"

namespace tools {
namespace {

using engine::byte_view;
using engine::bytes;

// Coded bytes that a finished run adds to a block.
std::uint64_t run_cost(std::uint32_t length)
{
    // A run of 3 costs 3, a run of 4 costs 5 (four bytes and a count), and a run of 255 still
    // costs 5.
    return length < 4 ? length : 5;
}

// Up to 57 bits of `data` at bit `at`, most significant first; 0 past the end.
std::uint64_t bits_at(byte_view data, std::uint64_t at, unsigned count)
{
    // Dropping up to 7 leading bits of the 64 read leaves 57. `count` must be at least 1, since a
    // shift by 64 is undefined.
    return (engine::read_be64(data, at / 8) << (at % 8)) >> (64 - count);
}

void put_bits(bz2_writer& writer, std::uint64_t value, unsigned count)
{
    // `value` must have no bits above `count`. Fewer than 8 bits are held between calls, and bits
    // already written are cut off by the cast to a byte.
    writer.acc = writer.acc << count | value;
    writer.held += count;
    while (writer.held >= 8) {
        writer.held -= 8;
        writer.out.push_back(std::uint8_t(writer.acc >> writer.held));
    }
}

}  // namespace

bz2_splitter start_split(int level)
{
    bz2_splitter splitter;
    splitter.nblock_max = 100000 * std::uint64_t(level) - 19;
    return splitter;
}

void split_bz2(bz2_splitter& s, byte_view data, std::vector<bytes>& blocks)
{
    std::uint64_t taken = 0;  // bytes of `data` already in s.pending
    std::uint32_t run_byte = s.run_byte;
    std::uint32_t run_length = s.run_length;
    std::uint64_t nblock = s.nblock;
    for (std::uint64_t i = 0; i < data.size(); ++i) {
        // `nblock` leaves out the current run, so it can pass the limit by up to 4 when a run
        // costing 5 ends one short of it.
        if (nblock >= s.nblock_max) {
            // The block is full before this byte: it ends where the current run starts.
            s.pending.insert(s.pending.end(), data.begin() + std::ptrdiff_t(taken), data.begin() + std::ptrdiff_t(i));
            taken = i;
            // The run may have begun in an earlier call, so the cut is made in `pending`, after
            // the new bytes have joined it.
            const auto cut = s.pending.end() - std::ptrdiff_t(run_length);
            blocks.emplace_back(s.pending.begin(), cut);
            s.pending.erase(s.pending.begin(), cut);
            nblock = 0;
        }
        const std::uint32_t c = data[i];
        if (c != run_byte && run_length == 1) {
            nblock += 1;
            run_byte = c;
        } else if (c != run_byte || run_length == 255) {
            // The starting value 256 equals no byte, so the first byte of a stream ends a run that
            // costs nothing. A run also ends at 255: 300 equal bytes count as runs of 255 and 45,
            // 5 each.
            if (run_byte < 256)
                nblock += run_cost(run_length);
            run_byte = c;
            run_length = 1;
        } else {
            ++run_length;
        }
    }
    s.pending.insert(s.pending.end(), data.begin() + std::ptrdiff_t(taken), data.end());
    s.run_byte = run_byte;
    s.run_length = run_length;
    s.nblock = nblock;
}

void finish_split(bz2_splitter& s, std::vector<bytes>& blocks)
{
    // The last byte may have filled the block with no byte after it to trigger the cut; the
    // current run then forms the last block alone.
    if (s.nblock >= s.nblock_max) {
        const auto cut = s.pending.end() - std::ptrdiff_t(s.run_length);
        blocks.emplace_back(s.pending.begin(), cut);
        s.pending.erase(s.pending.begin(), cut);
    }
    if (!s.pending.empty())
        blocks.push_back(std::move(s.pending));
    // The level is recovered from the limit, as in (899981 + 19) / 100000 = 9, and the splitter is
    // ready for another stream.
    s = start_split(int((s.nblock_max + 19) / 100000));
}

bz2_block compress_bz2_block(byte_view input, int level)
{
    bz_stream strm{};
    if (BZ2_bzCompressInit(&strm, level, 0, 0) != BZ_OK)
        engine::fail("cannot start a bzip2 stream");
    const std::unique_ptr<bz_stream, int (*)(bz_stream*)> guard(&strm, BZ2_bzCompressEnd);

    bz2_block block;
    // A block's coded bytes number at most 100000 * level; its compressed form is a little more
    // at worst.
    const std::uint64_t coded = std::min<std::uint64_t>(input.size(), 100000 * std::uint64_t(level));
    block.stream.resize(coded + coded / 50 + 1024);
    strm.next_in = const_cast<char*>(reinterpret_cast<const char*>(input.data()));
    strm.avail_in = unsigned(input.size());
    std::uint64_t have = 0;
    for (;;) {
        if (have == block.stream.size())
            block.stream.resize(block.stream.size() * 2);
        strm.next_out = reinterpret_cast<char*>(block.stream.data() + have);
        strm.avail_out = unsigned(block.stream.size() - have);
        const int rc = BZ2_bzCompress(&strm, BZ_FINISH);
        have = block.stream.size() - strm.avail_out;
        if (rc == BZ_STREAM_END)
            break;
        if (rc != BZ_FINISH_OK)
            engine::fail("bzip2 compression failed");
    }
    block.stream.resize(have);

    // The block starts after the stream header; it ends where the end marker starts, followed
    // by the combined CRC (the block's own, for a stream of one block) and zero padding.
    const byte_view out(block.stream);
    block.begin = 32;
    block.crc = std::uint32_t(bits_at(out, 32 + 48, 32));
    const std::uint64_t total = out.size() * 8;
    unsigned found = 0;
    // The stream does not record its length in bits, so all eight paddings are tried. With 3 bits
    // of padding the end marker starts 83 bits before the end.
    for (unsigned pad = 0; pad < 8 && total >= block.begin + 80 + pad; ++pad) {
        const std::uint64_t end = total - pad - 80;
        if (bits_at(out, end, 48) == engine::kBz2EndMagic && bits_at(out, end + 48, 32) == block.crc &&
            (pad == 0 || bits_at(out, total - pad, pad) == 0)) {
            block.end = end;
            ++found;
        }
    }
    // Two fitting ends would leave the block's length in doubt, so exactly one is accepted.
    if (found != 1 || bits_at(out, 32, 48) != engine::kBz2BlockMagic)
        engine::fail("bzip2 gave " + std::to_string(input.size()) + " bytes more than one block");
    return block;
}

bz2_writer start_bz2(int level)
{
    bz2_writer writer;
    for (const char c : {'B', 'Z', 'h', char('0' + level)})
        put_bits(writer, std::uint8_t(c), 8);
    return writer;
}

void append_bz2(bz2_writer& writer, const bz2_block& block)
{
    const byte_view in(block.stream);
    std::uint64_t at = block.begin;
    for (; at + 32 <= block.end; at += 32)
        put_bits(writer, bits_at(in, at, 32), 32);
    if (at < block.end)
        put_bits(writer, bits_at(in, at, unsigned(block.end - at)), unsigned(block.end - at));
    // Rotated left by one bit, then combined by exclusive or. Starting from 0, a single block
    // gives its own CRC.
    writer.combined_crc = (writer.combined_crc << 1 | writer.combined_crc >> 31) ^ block.crc;
}

bytes finish_bz2(bz2_writer& writer)
{
    put_bits(writer, engine::kBz2EndMagic >> 16, 32);
    put_bits(writer, engine::kBz2EndMagic & 0xffff, 16);
    put_bits(writer, writer.combined_crc, 32);
    if (writer.held > 0)
        put_bits(writer, 0, 8 - writer.held);
    return std::move(writer.out);
}

}  // namespace tools
