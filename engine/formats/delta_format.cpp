/*
 * Reads and writes the fixed header of a bsdiff 4 delta and its sign-magnitude numbers, and splits
 * a delta into its three streams without decompressing them. The same number codec serves the
 * header and the control entries. check_delta_header has to pass before delta_streams_of is
 * called, because the latter casts the lengths to unsigned and cuts by them with no test of its
 * own.
 */
#include "engine/formats/delta_format.hpp"

#include <cstring>
#include <string>

namespace engine {
namespace {

constexpr char kMagic[8] = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};

std::string num(std::int64_t v)
{
    return std::to_string(v);
}

std::string num(std::uint64_t v)
{
    return std::to_string(v);
}

}  // namespace

// Builds the number from the last byte down, then splits off the sign: 05, six zero bytes and 80
// read as -5.
std::int64_t read_offset(const std::uint8_t* p)
{
    std::uint64_t magnitude = 0;
    for (int i = 7; i >= 0; --i)
        magnitude = (magnitude << 8) | p[i];
    // The sign is taken before the mask clears the bit that holds it.
    const bool negative = (magnitude >> 63) != 0;
    magnitude &= ~(std::uint64_t(1) << 63);
    // The masked magnitude is at most 2^63 - 1, so neither cast nor negation overflows; a negative
    // zero reads as 0.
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
        fail({failure_kind::damaged_patch, {}}, "delta is empty");
    // Tested before the magic and the numbers, the last of which ends at byte 32.
    if (delta.size() < kDeltaHeaderSize)
        fail({failure_kind::damaged_patch, {}}, "delta is cut short in its header (" + num(std::uint64_t(delta.size())) + " of " +
             num(kDeltaHeaderSize) + " bytes)");
    if (std::memcmp(delta.data(), kMagic, sizeof kMagic) != 0)
        fail({failure_kind::damaged_patch, {}}, "delta does not start with BSDIFF40");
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

delta_header check_delta_header(byte_view delta)
{
    const delta_header header = read_delta_header(delta);
    const std::int64_t ctrllen = header.ctrllen;
    const std::int64_t difflen = header.difflen;
    const std::int64_t newsize_field = header.newsize;
    if (ctrllen < 0 || difflen < 0 || newsize_field < 0)
        fail({failure_kind::damaged_patch, {}}, "delta header has a negative length (control " + num(ctrllen) + ", diff " +
             num(difflen) + ", new size " + num(newsize_field) + ")");
    // Cannot wrap: read_delta_header has refused a delta shorter than the header.
    const std::uint64_t body = delta.size() - kDeltaHeaderSize;
    if (std::uint64_t(ctrllen) > body)
        fail({failure_kind::damaged_patch, {}}, "delta control stream runs past the delta (" + num(ctrllen) + " bytes, " + num(body) +
             " after the header)");
    // The test above keeps this subtraction from wrapping. In a 100-byte delta body is 68, so a
    // control stream of 40 leaves at most 28 for the diff stream.
    if (std::uint64_t(difflen) > body - std::uint64_t(ctrllen))
        fail({failure_kind::damaged_patch, {}}, "delta diff stream runs past the delta (" + num(difflen) + " bytes, " +
             num(body - std::uint64_t(ctrllen)) + " after the control stream)");
    return header;
}

delta_streams delta_streams_of(byte_view delta, const delta_header& header)
{
    const std::uint64_t ctrllen = std::uint64_t(header.ctrllen);
    const std::uint64_t difflen = std::uint64_t(header.difflen);
    delta_streams s;
    s.control = cut(delta, kDeltaHeaderSize, ctrllen);
    s.diff = cut(delta, kDeltaHeaderSize + ctrllen, difflen);
    // The extra stream has no length field, so it takes whatever follows the diff stream, possibly
    // nothing.
    s.extra = cut(delta, kDeltaHeaderSize + ctrllen + difflen, UINT64_MAX);
    return s;
}

delta_entry read_delta_entry(const std::uint8_t* p)
{
    return {read_offset(p), read_offset(p + 8), read_offset(p + 16)};
}

}  // namespace engine
