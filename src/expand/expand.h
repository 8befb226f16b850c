#pragma once

// Expansion of the full-size image's palette indices into 24-bit colour.
//
// Pixel p, in file order (top row first, each row left to right), becomes
// bytes 3p, 3p + 1 and 3p + 2 of the image data: blue, green and red of its
// palette entry, the order in which the image file stores them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "palette/palette.h"
#include "reading/reader.h"

namespace orvantis {

// The index bytes of the full-size image, one a pixel. The block is not
// cleared: only the bytes the texture supplies are ever touched, so a header
// that claims more pixels than the file holds costs address space, not
// memory.
struct IndexBuffer {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t count = 0;   // pixels in the image
    std::size_t present = 0; // pixels the texture supplied, from the first
};

// Empty when the memory cannot be had.
std::optional<IndexBuffer> allocate_indices(std::uint64_t count);

// Reads up to buffer.count index bytes from the reader's position and sets
// buffer.present. The pixels after those, past the end of the file or after
// a read error, take entry 255, which is always black: their bytes are 0.
void read_indices(Reader& in, IndexBuffer& buffer);

// The palette in the shapes the kernels read, made once per run.
struct ColourTable {
    // Each entry as the three bytes it becomes, padded to four so that one
    // four-byte copy moves a pixel.
    alignas(64) std::uint8_t bgr_pad[256][4];
    // One plane a channel, for the kernels that look bytes up in registers.
    alignas(64) std::uint8_t blue[256];
    alignas(64) std::uint8_t green[256];
    alignas(64) std::uint8_t red[256];
};

ColourTable make_colour_table(const Palette& palette);

// Writes the colours of count indices into the count * 3 bytes at out, and
// nothing past them.
using ExpandFunction = void (*)(const ColourTable& table, const std::uint8_t* indices,
                                std::size_t count, std::uint8_t* out);

struct ExpandKernel {
    const char* name;
    ExpandFunction expand;
};

// The kernels this processor can run: the portable table kernel first, the
// fastest last.
std::span<const ExpandKernel> available_kernels();

// Expands with the fastest available kernel.
void expand_pixels(const ColourTable& table, std::span<const std::uint8_t> indices,
                   std::uint8_t* out);

} // namespace orvantis
