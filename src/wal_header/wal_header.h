#pragma once

// The texture header: 100 bytes at the start of the file, every integer
// little-endian.
//
//   offset size field
//        0   32 name          texture name, not interpreted
//       32    4 width         pixels, unsigned
//       36    4 height        pixels, unsigned
//       40   16 mip_offsets   four unsigned file offsets, full size first
//       56   32 anim_name     next animation frame, not interpreted
//       88    4 flags         surface flags, not interpreted
//       92    4 contents      content flags, not interpreted
//       96    4 value         not interpreted
//
// The full-size image is width * height palette indices at mip_offsets[0],
// top row first, each row left to right. The smaller mip levels are not read.

#include <array>
#include <cstdint>

#include "reading/reader.h"

namespace orvantis {

struct WalHeader {
    std::array<std::uint8_t, 32> name{};
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::array<std::uint32_t, 4> mip_offsets{};
    std::array<std::uint8_t, 32> anim_name{};
    std::uint32_t flags = 0;
    std::uint32_t contents = 0;
    std::uint32_t value = 0;
};

// Reads the header from the start of the stream and leaves the stream just
// past it. Nothing is checked. A file shorter than 100 bytes reads as if
// padded with zero bytes: every byte of a field past the end is 0.
WalHeader read_wal_header(Reader& in);

} // namespace orvantis
