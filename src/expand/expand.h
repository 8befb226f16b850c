#pragma once

// Expansion of the full-size image's palette indices into 24-bit colour.
//
// Pixel p, in file order (top row first, each row left to right), takes bytes
// 3p, 3p + 1 and 3p + 2 of the buffer: blue, green and red of its entry, the
// order in which the image file stores them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "palette/palette.h"
#include "stream/stream.h"

namespace orvantis {

struct PixelBuffer {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;
};

// Empty when the memory cannot be had. The bytes are not cleared.
std::optional<PixelBuffer> allocate_pixels(std::uint64_t byte_count);

// Reads exactly pixel_count index bytes from the stream's position and fills
// the first pixel_count * 3 bytes of buffer, whose size must be at least that.
// A pixel past the end of the file, or after a read error, takes entry 255.
void expand_pixels(Stream& in, std::size_t pixel_count, const Palette& palette,
                   PixelBuffer& buffer);

} // namespace orvantis
