#pragma once
// CIA files for tests: the engine's CIA writer with chosen region sizes, each region of its own
// filler byte, and NCCH-like contents whose fields a test may set wrong.
//
// File layout written (every region padded to 64 bytes with zero bytes):
//   archive header   blocksround(header_size) bytes (at least 24): the six u32 LE size fields,
//                    then filler 0xA1 (or the contents' size and index bitmap, as the engine
//                    writes them, when the header has room)
//   certificate chain cert_size bytes of 0xC1
//   ticket           ticket_size bytes of 0x71
//   TMD              tmd_size bytes of 0xD1
//   contents         back to back, each padded with zero bytes to a whole number of media units
//   meta             meta_size bytes of 0xE1, after the contents
//
// A content: an NCCH-like header area (filler 0x4E, "NCCH" at 0x100 when `magic`, the content size
// at 0x104, the RomFS offset and size at 0x1B0 and 0x1B4), the RomFS bytes at the RomFS offset,
// then `extra`, then zero padding to the next multiple of 512.

#include <cstdint>
#include <optional>
#include <vector>

#include "tests/support/files.hpp"

namespace testing_support {

struct cia_content {
    bool magic = true;                     // "NCCH" at 0x100, or "XXXX" when false
    std::uint32_t content_units = 0;       // content size field; 0: the real padded length / 512
    std::uint32_t romfs_offset_units = 1;  // RomFS offset field; the RomFS is written at this
                                           // offset (the bytes before it are written out, so keep
                                           // it small), or at 512 when the field is 0
    buffer romfs;
    std::optional<std::uint32_t> romfs_units;  // RomFS size field; unset: romfs.size() / 512,
                                               // rounded up
    buffer extra;                              // bytes after the RomFS, inside the content
};

struct cia_layout {
    std::uint32_t header_size = 0x2020;
    std::uint32_t cert_size = 0xA00;
    std::uint32_t ticket_size = 0x350;
    std::uint32_t tmd_size = 0xB34;
    std::uint32_t meta_size = 0;
    std::vector<cia_content> contents;
};

// Where a content's RomFS lies in the file that make_cia writes for the same layout.
struct romfs_place {
    std::uint64_t offset = 0;  // file offset of the RomFS's first byte
    std::uint64_t length = 0;  // RomFS size field x 512: what a reader takes, before clipping at
                               // the end of the file
};

std::uint64_t round_to_64(std::uint64_t n);

buffer make_cia(const cia_layout& layout);

// Where the RomFS of contents[index] lies (index 0: the first content).
romfs_place romfs_place_of(const cia_layout& layout, std::size_t index = 0);

// One content with the RomFS at 512 bytes into it, the default header sizes and no meta. With a
// RomFS whose length is a multiple of 512 getromfs gives it back exactly; otherwise the size field
// rounds up and getromfs gives the RomFS followed by zero bytes up to the next multiple of 512.
buffer simple_cia(const buffer& romfs);
cia_layout simple_cia_layout(const buffer& romfs);

}  // namespace testing_support
