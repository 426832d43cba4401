#include "engine/bz2_reader.hpp"

#include <algorithm>

namespace engine {
namespace {

// Small enough that the counts handed to libbz2 (unsigned int) never wrap; large enough that the
// per-call overhead does not show beside the decoding itself.
constexpr std::uint64_t kInputWindow = 64 * 1024;
constexpr std::uint64_t kOutputChunk = 1u << 30;

std::string bz2_error_text(int ret)
{
    switch (ret) {
    case BZ_DATA_ERROR:
        return "data error";
    case BZ_DATA_ERROR_MAGIC:
        return "not a bzip2 stream";
    case BZ_MEM_ERROR:
        return "out of memory";
    case BZ_PARAM_ERROR:
        return "parameter error";
    case BZ_SEQUENCE_ERROR:
        return "sequence error";
    default:
        return "error " + std::to_string(ret);
    }
}

}  // namespace

bz2_reader::~bz2_reader()
{
    if (open)
        BZ2_bzDecompressEnd(&stream);
}

void open_bz2_reader(bz2_reader& reader, byte_view input, const std::string& name)
{
    reader.input = input;
    reader.name = name;
    reader.stream = bz_stream{};
    const int ret = BZ2_bzDecompressInit(&reader.stream, 0, 0);
    if (ret != BZ_OK)
        fail("cannot start decoding the " + name + " (bzip2 " + bz2_error_text(ret) + ")");
    reader.open = true;
}

std::uint64_t read_bz2(bz2_reader& reader, std::uint8_t* out, std::uint64_t n)
{
    bz_stream& s = reader.stream;
    std::uint64_t done = 0;
    while (done < n && !reader.ended) {
        if (s.avail_in == 0 && reader.fed < reader.input.size()) {
            const std::uint64_t window = std::min(kInputWindow, reader.input.size() - reader.fed);
            // libbz2 only reads through next_in; the pointer is non-const for its own reasons.
            s.next_in = const_cast<char*>(reinterpret_cast<const char*>(reader.input.data() + reader.fed));
            s.avail_in = static_cast<unsigned int>(window);
            reader.fed += window;
        }
        const std::uint64_t chunk = std::min(kOutputChunk, n - done);
        s.next_out = reinterpret_cast<char*>(out + done);
        s.avail_out = static_cast<unsigned int>(chunk);
        const unsigned int in_before = s.avail_in;

        const int ret = BZ2_bzDecompress(&s);

        const std::uint64_t produced = chunk - s.avail_out;
        done += produced;
        reader.given += produced;
        if (ret == BZ_STREAM_END) {
            reader.ended = true;
            break;
        }
        if (ret != BZ_OK)
            fail(reader.name + " is corrupt (bzip2 " + bz2_error_text(ret) + " after " +
                 std::to_string(reader.given) + " decoded bytes)");
        // No progress with the input used up: the compressed bytes end inside the stream.
        if (produced == 0 && s.avail_in == in_before && s.avail_in == 0 &&
            reader.fed == reader.input.size())
            fail(reader.name + " is truncated (its " + std::to_string(reader.input.size()) +
                 " compressed bytes end inside it, after " + std::to_string(reader.given) +
                 " decoded bytes)");
        // No progress with input at hand would mean a decoder that stalls; never loop on it.
        if (produced == 0 && s.avail_in == in_before && s.avail_in != 0)
            fail(reader.name + " is corrupt (the decoder stops after " +
                 std::to_string(reader.given) + " decoded bytes)");
    }
    return done;
}

void check_bz2_tail(bz2_reader& reader)
{
    std::uint8_t spare = 0;
    const std::uint64_t given = reader.given;
    read_bz2(reader, &spare, 1);
    reader.given = given;
}

}  // namespace engine
