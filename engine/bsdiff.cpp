#include "engine/bsdiff.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include "engine/bz2_pool.hpp"
#include "engine/bz2_reader.hpp"

#include <sys/sysinfo.h>

namespace engine {
namespace {

constexpr std::uint64_t kHeaderSize = kDeltaHeaderSize;
constexpr char kMagic[8] = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};

// Control entries that produce no byte (diff and extra lengths both 0) cost 24 bytes of control
// stream each, and 24 zero bytes compress to almost nothing: without a limit a delta of a few
// kilobytes could keep the loop busy for hours. bsdiff never writes more than a handful of them,
// so a limit on their total over the whole delta (not on a run, which one-byte entries in between
// would reset) refuses nothing real and keeps the work proportional to the bytes produced.
constexpr std::uint64_t kMaxIdleEntries = std::uint64_t(1) << 20;

// The output is reserved up front from what the input can really produce, never from the declared
// new size alone: the new file of a real delta is about the old one plus the extra bytes, and those
// compress a few times at most; a declared size beyond that only grows the buffer as bytes arrive.
constexpr std::uint64_t kExtraExpansion = 32;
constexpr std::uint64_t kReserveSlack = std::uint64_t(1) << 20;

// Diff bytes are decoded and have the old bytes added a piece at a time, while they are in cache.
constexpr std::uint64_t kPiece = 256 * 1024;

// Decoded bytes that each stream decoder may hold ahead of the apply loop: enough for a few of the
// largest blocks (46 MB of zeros) per stream, whatever the delta.
constexpr std::uint64_t kDecodedAheadPerThread = std::uint64_t(16) << 20;
constexpr std::uint64_t kDecodedAheadMin = std::uint64_t(64) << 20;
constexpr std::uint64_t kDecodedAheadMax = std::uint64_t(256) << 20;

constexpr std::int64_t kMaxPos = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinPos = std::numeric_limits<std::int64_t>::min();

// Memory and swap of the machine in bytes, 0 when unknown.
std::uint64_t memory_room()
{
    struct sysinfo info {};
    if (::sysinfo(&info) != 0)
        return 0;
    return (std::uint64_t(info.totalram) + std::uint64_t(info.totalswap)) * std::uint64_t(info.mem_unit);
}

std::string num(std::int64_t v)
{
    return std::to_string(v);
}

std::string num(std::uint64_t v)
{
    return std::to_string(v);
}

// Makes room for the output up to `need` bytes, growing by half again at least (so the copies of a
// long growth stay linear) but never past the declared new size.
void grow_output(bytes& out, std::uint64_t need, std::uint64_t newsize)
{
    if (need <= out.size())
        return;
    if (need > out.capacity()) {
        const std::uint64_t cap = out.capacity();
        out.reserve(std::min(newsize, std::max(need, cap + cap / 2)));
    }
    out.resize(need);
}

// Adds old[oldpos + i] to out[i] for i < n, where the old byte counts as 0 outside the old bytes.
// oldpos may be anywhere in the 64-bit range: the overlap is found by subtraction only.
void add_old(std::uint8_t* out, std::uint64_t n, std::int64_t oldpos, byte_view old)
{
    const std::uint64_t oldsize = old.size();
    std::uint64_t skip = 0;  // output bytes before the overlap starts
    std::uint64_t from = 0;  // old index where the overlap starts
    if (oldpos < 0) {
        skip = std::uint64_t(0) - std::uint64_t(oldpos);  // |oldpos|, fine for INT64_MIN
        if (skip >= n)
            return;
    } else {
        from = std::uint64_t(oldpos);
        if (from >= oldsize)
            return;
    }
    const std::uint64_t count = std::min(n - skip, oldsize - from);
    std::uint8_t* o = out + skip;
    const std::uint8_t* src = old.data() + from;
    for (std::uint64_t i = 0; i < count; ++i)
        o[i] = std::uint8_t(o[i] + src[i]);
}

// oldpos + step, failing where the 64-bit old position would leave its range.
std::int64_t move_oldpos(std::int64_t oldpos, std::int64_t step, std::uint64_t entry)
{
    if ((step > 0 && oldpos > kMaxPos - step) || (step < 0 && oldpos < kMinPos - step))
        fail("delta control entry " + num(entry) + " takes the old position out of range (oldpos " +
             num(oldpos) + " + " + num(step) + ")");
    return oldpos + step;
}

}  // namespace

std::int64_t read_offset(const std::uint8_t* p)
{
    std::uint64_t magnitude = 0;
    for (int i = 7; i >= 0; --i)
        magnitude = (magnitude << 8) | p[i];
    const bool negative = (magnitude >> 63) != 0;
    magnitude &= ~(std::uint64_t(1) << 63);
    return negative ? -std::int64_t(magnitude) : std::int64_t(magnitude);
}

void write_offset(std::uint8_t* out, std::int64_t value)
{
    // |value| without signed overflow; INT64_MIN has no sign-magnitude form and comes out as -0.
    std::uint64_t magnitude = value < 0 ? std::uint64_t(0) - std::uint64_t(value) : std::uint64_t(value);
    for (int i = 0; i < 8; ++i) {
        out[i] = std::uint8_t(magnitude & 0xff);
        magnitude >>= 8;
    }
    if (value < 0)
        out[7] |= 0x80;
}

delta_header read_delta_header(byte_view delta)
{
    if (delta.empty())
        fail("delta is empty");
    if (delta.size() < kHeaderSize)
        fail("delta is cut short in its header (" + num(std::uint64_t(delta.size())) + " of " +
             num(kHeaderSize) + " bytes)");
    if (std::memcmp(delta.data(), kMagic, sizeof kMagic) != 0)
        fail("delta does not start with BSDIFF40");
    delta_header header;
    header.ctrllen = read_offset(delta.data() + 8);
    header.difflen = read_offset(delta.data() + 16);
    header.newsize = read_offset(delta.data() + 24);
    return header;
}

void write_delta_header(std::uint8_t* out, const delta_header& header)
{
    std::memcpy(out, kMagic, sizeof kMagic);
    write_offset(out + 8, header.ctrllen);
    write_offset(out + 16, header.difflen);
    write_offset(out + 24, header.newsize);
}

bytes apply_delta(byte_view old, byte_view delta)
{
    return apply_delta(old, delta, 0);
}

bytes apply_delta(byte_view old, byte_view delta, unsigned threads)
{
    const delta_header header = read_delta_header(delta);
    const std::int64_t ctrllen = header.ctrllen;
    const std::int64_t difflen = header.difflen;
    const std::int64_t newsize_field = header.newsize;
    if (ctrllen < 0 || difflen < 0 || newsize_field < 0)
        fail("delta header has a negative length (control " + num(ctrllen) + ", diff " +
             num(difflen) + ", new size " + num(newsize_field) + ")");
    const std::uint64_t body = delta.size() - kHeaderSize;
    if (std::uint64_t(ctrllen) > body)
        fail("delta control stream runs past the delta (" + num(ctrllen) + " bytes, " + num(body) +
             " after the header)");
    if (std::uint64_t(difflen) > body - std::uint64_t(ctrllen))
        fail("delta diff stream runs past the delta (" + num(difflen) + " bytes, " +
             num(body - std::uint64_t(ctrllen)) + " after the control stream)");
    const std::uint64_t newsize = std::uint64_t(newsize_field);
    // A run of equal bytes packs a million times over in bzip2, so a delta of a few megabytes can
    // really fill terabytes; the new bytes are held whole, and a size the machine cannot hold would
    // end with the kernel killing the program, not with an error.
    const std::uint64_t room = memory_room();
    if (room != 0 && newsize > room)
        fail("delta declares a new size of " + num(newsize) + " bytes, more than this machine's " +
             "memory and swap (" + num(room) + " bytes)");

    // The pool outlives the readers that use it.
    if (threads == 0)
        threads = std::max(1u, std::thread::hardware_concurrency());
    bz2_pool pool;
    start_bz2_pool(pool, threads,
                   std::clamp(threads * kDecodedAheadPerThread, kDecodedAheadMin, kDecodedAheadMax));
    bz2_reader control;
    bz2_reader diff;
    bz2_reader extra;
    open_bz2_reader(control, delta.subspan(kHeaderSize, std::uint64_t(ctrllen)),
                    "delta control stream", &pool);
    open_bz2_reader(diff, delta.subspan(kHeaderSize + std::uint64_t(ctrllen), std::uint64_t(difflen)),
                    "delta diff stream", &pool);
    open_bz2_reader(extra, delta.subspan(kHeaderSize + std::uint64_t(ctrllen) + std::uint64_t(difflen)),
                    "delta extra stream", &pool);

    bytes out;
    {
        const std::uint64_t bound_from_input =
            old.size() + std::min<std::uint64_t>(delta.size(), (std::uint64_t(1) << 40)) * kExtraExpansion +
            kReserveSlack;
        out.reserve(std::min(newsize, bound_from_input));
    }

    std::uint64_t newpos = 0;
    std::int64_t oldpos = 0;
    std::uint64_t entry = 0;
    std::uint64_t idle_entries = 0;
    while (newpos < newsize) {
        std::uint8_t triple[24];
        const std::uint64_t got = read_bz2(control, triple, sizeof triple);
        if (got < sizeof triple)
            fail("delta control stream ends at new position " + num(newpos) + " of new size " +
                 num(newsize) + " (entry " + num(entry) + " has " + num(got) + " of 24 bytes)");
        const std::int64_t difflength = read_offset(triple);
        const std::int64_t extralength = read_offset(triple + 8);
        const std::int64_t seek = read_offset(triple + 16);
        if (difflength < 0 || extralength < 0)
            fail("delta control entry " + num(entry) + " has a negative length (diff " +
                 num(difflength) + ", extra " + num(extralength) + ")");
        if (std::uint64_t(difflength) > newsize - newpos)
            fail("delta control entry " + num(entry) + " runs past the new size (newpos " +
                 num(newpos) + " + diff " + num(difflength) + " > " + num(newsize) + ")");
        if (std::uint64_t(extralength) > newsize - newpos - std::uint64_t(difflength))
            fail("delta control entry " + num(entry) + " runs past the new size (newpos " +
                 num(newpos) + " + diff " + num(difflength) + " + extra " + num(extralength) +
                 " > " + num(newsize) + ")");
        if (difflength == 0 && extralength == 0 && ++idle_entries > kMaxIdleEntries)
            fail("delta has more than " + num(kMaxIdleEntries) +
                 " control entries that produce no bytes (entry " + num(entry) + ")");

        // Diff bytes, decoded in place, with the old bytes under them added.
        for (std::uint64_t left = std::uint64_t(difflength); left > 0;) {
            const std::uint64_t piece = std::min(left, kPiece);
            grow_output(out, newpos + piece, newsize);
            const std::uint64_t got_diff = read_bz2(diff, out.data() + newpos, piece);
            if (got_diff < piece)
                fail("delta diff stream ends early (entry " + num(entry) + " needs " +
                     num(left) + " more bytes at new position " + num(newpos) + ", the stream has " +
                     num(got_diff) + ")");
            add_old(out.data() + newpos, piece, oldpos, old);
            newpos += piece;
            oldpos = move_oldpos(oldpos, std::int64_t(piece), entry);
            left -= piece;
        }

        // Extra bytes, copied as they stand.
        for (std::uint64_t left = std::uint64_t(extralength); left > 0;) {
            const std::uint64_t piece = std::min(left, kPiece);
            grow_output(out, newpos + piece, newsize);
            const std::uint64_t got_extra = read_bz2(extra, out.data() + newpos, piece);
            if (got_extra < piece)
                fail("delta extra stream ends early (entry " + num(entry) + " needs " +
                     num(left) + " more bytes at new position " + num(newpos) + ", the stream has " +
                     num(got_extra) + ")");
            newpos += piece;
            left -= piece;
        }

        oldpos = move_oldpos(oldpos, seek, entry);
        ++entry;
    }

    check_bz2_tail(control);
    check_bz2_tail(diff);
    check_bz2_tail(extra);
    return out;
}

}  // namespace engine
