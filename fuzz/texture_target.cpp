// The header reader and the expansion on an arbitrary texture.

#include <cstdlib>

#include "expand/expand.h"
#include "fuzz/targets.h"
#include "wal_header/wal_header.h"

namespace {

// Large enough for every path through the code, small enough that the run
// tests parsing rather than the memory of the machine.
constexpr std::uint64_t max_pixels = 4 * 1024 * 1024;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orvantis::Stream in =
        orvantis::Stream::from_bytes(std::span(data, size), orvantis::Mode::read_binary);
    const orvantis::WalHeader header = orvantis::read_wal_header(in);
    const std::uint64_t pixel_count = std::uint64_t{header.width} * header.height;
    if (pixel_count > max_pixels) {
        return 0;
    }
    orvantis::Palette palette;
    for (std::size_t i = 0; i < 255; ++i) {
        palette.entries[i] = orvantis::Colour{static_cast<std::uint8_t>(i), 1, 2};
    }
    auto pixels = orvantis::allocate_pixels(pixel_count * 3);
    if (!pixels) {
        return 0;
    }
    in.seek(header.mip_offsets[0]);
    orvantis::expand_pixels(in, static_cast<std::size_t>(pixel_count), palette, *pixels);
    // Every pixel holds an entry: red is its index, green 1 and blue 2, or
    // all three 0 for entry 255.
    for (std::uint64_t p = 0; p < pixel_count; ++p) {
        const std::uint8_t* bgr = pixels->bytes.get() + 3 * p;
        const bool black = bgr[0] == 0 && bgr[1] == 0 && bgr[2] == 0;
        if (!black && !(bgr[0] == 2 && bgr[1] == 1 && bgr[2] != 255)) {
            std::abort();
        }
    }
    return 0;
}
