#include "tools/corvane_patch/bsdiff_encode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/streams/bsdiff.hpp"
#include "tests/support/bsdiff_tool.hpp"
#include "tests/support/files.hpp"

namespace {

using testing_support::buffer;
using testing_support::random_bytes;

buffer as_buffer(const engine::bytes& data)
{
    return buffer(data.begin(), data.end());
}

// `data` with every `step`-th byte changed.
buffer with_edits(buffer data, std::size_t step)
{
    for (std::size_t i = step / 2; i < data.size(); i += step)
        data[i] = std::uint8_t(data[i] ^ 0x5a);
    return data;
}

// `data` with `inserted` put in at `at` and `removed` bytes taken out further on.
buffer with_insertion(const buffer& data, std::size_t at, const buffer& inserted, std::size_t removed)
{
    buffer out(data.begin(), data.begin() + std::ptrdiff_t(at));
    out.insert(out.end(), inserted.begin(), inserted.end());
    const std::size_t resume = at + (data.size() - at) / 2;
    out.insert(out.end(), data.begin() + std::ptrdiff_t(at), data.begin() + std::ptrdiff_t(resume));
    out.insert(out.end(), data.begin() + std::ptrdiff_t(resume + removed), data.end());
    return out;
}

// Text-like bytes with long repeats, the kind of data a translation changes.
buffer text_like(std::size_t size, std::uint32_t seed)
{
    const buffer words = random_bytes(4096, seed);
    buffer out;
    out.reserve(size);
    for (std::size_t i = 0; out.size() < size; ++i) {
        const std::size_t start = words[i % words.size()] * 8u % 4000u;
        const std::size_t len = 3 + words[(i * 7) % words.size()] % 12;
        for (std::size_t k = 0; k < len && out.size() < size; ++k)
            out.push_back(std::uint8_t('a' + words[start + k] % 26));
        if (out.size() < size)
            out.push_back(' ');
    }
    return out;
}

struct delta_case {
    std::string name;
    buffer old;
    buffer neu;
    std::uint64_t piece = tools::kDeltaPiece;
};

std::vector<delta_case> delta_cases()
{
    const buffer base = random_bytes(300000, 1);
    const buffer text = text_like(200000, 2);
    std::vector<delta_case> cases;
    cases.push_back({"identical", base, base});
    cases.push_back({"sparse edits", base, with_edits(base, 997)});
    cases.push_back({"dense edits", base, with_edits(base, 5)});
    cases.push_back({"insertion and removal", base, with_insertion(base, 1000, random_bytes(5000, 3), 7000)});
    cases.push_back({"text grows", text, with_insertion(text, 50000, text_like(9000, 4), 100)});
    cases.push_back({"empty old", {}, random_bytes(5000, 5)});
    cases.push_back({"empty new", base, {}});
    cases.push_back({"both empty", {}, {}});
    cases.push_back({"one byte each", {7}, {9}});
    cases.push_back({"unrelated", random_bytes(40000, 6), random_bytes(50000, 7)});
    cases.push_back({"zero runs", buffer(100000, 0), with_edits(buffer(120000, 0), 4099)});
    // Small pieces put many piece seams inside matches, insertions and the end of the data.
    cases.push_back({"small pieces", base, with_insertion(with_edits(base, 301), 777, random_bytes(3000, 8), 50), 4096});
    cases.push_back({"piece per byte", {1, 2, 3, 4, 5, 6}, {6, 1, 2, 3, 9, 4, 5}, 1});
    return cases;
}

TEST(MakeDelta, AppliesExactlyWithBspatchAndTheEngine)
{
    for (const delta_case& c : delta_cases()) {
        SCOPED_TRACE(c.name);
        const engine::bytes delta = tools::make_delta(c.old, c.neu, 3, c.piece);
        const engine::bytes ours = engine::apply_delta(c.old, delta, 1);
        EXPECT_EQ(as_buffer(ours), c.neu);
        EXPECT_EQ(testing_support::run_bspatch(c.old, as_buffer(delta)), c.neu);
    }
}

TEST(MakeDelta, RandomMegabytesWithMovedBlocks)
{
    // A few MiB whose blocks were shuffled, edited and partly replaced, cut into several pieces.
    const buffer old = random_bytes(3 << 20, 11);
    buffer neu;
    const std::size_t block = 64 << 10;
    const buffer fresh = random_bytes(block, 12);
    for (std::size_t b = 0; b < old.size() / block; ++b) {
        const std::size_t from = ((b * 17) % (old.size() / block)) * block;
        if (b % 9 == 4)
            neu.insert(neu.end(), fresh.begin(), fresh.end());
        else
            neu.insert(neu.end(), old.begin() + std::ptrdiff_t(from), old.begin() + std::ptrdiff_t(from + block));
    }
    neu = with_edits(neu, 10007);
    const engine::bytes delta = tools::make_delta(old, neu, 4, 1 << 20);
    EXPECT_LT(delta.size(), neu.size() / 4);  // the moved blocks are found, not sent again
    EXPECT_EQ(as_buffer(engine::apply_delta(old, delta, 1)), neu);
    EXPECT_EQ(testing_support::run_bspatch(old, as_buffer(delta)), neu);
}

TEST(MakeDelta, SameBytesForAnyNumberOfThreads)
{
    const buffer old = random_bytes(200000, 21);
    const buffer neu = with_insertion(with_edits(old, 333), 5000, random_bytes(2000, 22), 3000);
    const engine::bytes one = tools::make_delta(old, neu, 1, 16384);
    EXPECT_EQ(tools::make_delta(old, neu, 4, 16384), one);
    EXPECT_EQ(tools::make_delta(old, neu, 32, 16384), one);
}

TEST(MakeDelta, HeaderAnnouncesTheStreams)
{
    const buffer old = random_bytes(10000, 31);
    const buffer neu = with_edits(old, 100);
    const engine::bytes delta = tools::make_delta(old, neu, 1);
    ASSERT_GE(delta.size(), 32u);
    EXPECT_EQ(std::string(delta.begin(), delta.begin() + 8), "BSDIFF40");
    const auto field = [&](std::size_t at) {
        std::uint64_t v = 0;
        for (int i = 7; i >= 0; --i)
            v = v << 8 | delta[at + std::size_t(i)];
        return v;
    };
    EXPECT_EQ(field(24), neu.size());
    // Control and diff streams lie where the header says, each a bzip2 stream.
    const std::uint64_t diff_at = 32 + field(8);
    const std::uint64_t extra_at = diff_at + field(16);
    ASSERT_LT(extra_at, delta.size());
    for (const std::uint64_t at : {std::uint64_t(32), diff_at, extra_at}) {
        SCOPED_TRACE(at);
        EXPECT_EQ(std::string(delta.begin() + std::ptrdiff_t(at), delta.begin() + std::ptrdiff_t(at + 3)), "BZh");
    }
}

}  // namespace
