#include "expand/expand.h"

#include <array>
#include <cstring>
#include <limits>
#include <new>

namespace orvantis {

namespace {

constexpr std::uint8_t missing_index = 255;

// Each entry as the three bytes it becomes, padded to four so that one
// four-byte copy moves a pixel; the pad lands on the next pixel's first byte,
// which that pixel then writes.
using BgrTable = std::array<std::array<std::uint8_t, 4>, 256>;

BgrTable make_bgr_table(const Palette& palette) {
    BgrTable table{};
    for (std::size_t i = 0; i < table.size(); ++i) {
        const Colour& c = palette.entries[i];
        table[i] = {c.blue, c.green, c.red, 0};
    }
    return table;
}

} // namespace

std::optional<PixelBuffer> allocate_pixels(std::uint64_t byte_count) {
    if (byte_count > std::numeric_limits<std::size_t>::max()) {
        return std::nullopt;
    }
    const auto size = static_cast<std::size_t>(byte_count);
    std::unique_ptr<std::uint8_t[]> bytes(new (std::nothrow) std::uint8_t[size]);
    if (!bytes) {
        return std::nullopt;
    }
    return PixelBuffer{std::move(bytes), size};
}

void expand_pixels(Stream& in, std::size_t pixel_count, const Palette& palette,
                   PixelBuffer& buffer) {
    if (pixel_count == 0) {
        return;
    }
    // The indices are read into the last third of the buffer and expanded in
    // place, front to back: pixel p writes bytes 3p to 3p + 3, all before
    // index p + 1 at 2n + p + 1, so no index is overwritten before it is read
    // and the image needs no second block of memory.
    std::uint8_t* const out = buffer.bytes.get();
    std::uint8_t* const indices = out + 2 * pixel_count;
    const std::size_t got = in.read_record(indices, pixel_count);
    std::memset(indices + got, missing_index, pixel_count - got);

    const BgrTable table = make_bgr_table(palette);
    // The last pixel has no following byte to take the pad, so it is copied
    // as three bytes on its own.
    const std::size_t last = pixel_count - 1;
    std::size_t p = 0;
    for (; p + 8 <= last; p += 8) {
        std::uint8_t* at = out + 3 * p;
        const std::uint8_t* from = indices + p;
        std::memcpy(at, table[from[0]].data(), 4);
        std::memcpy(at + 3, table[from[1]].data(), 4);
        std::memcpy(at + 6, table[from[2]].data(), 4);
        std::memcpy(at + 9, table[from[3]].data(), 4);
        std::memcpy(at + 12, table[from[4]].data(), 4);
        std::memcpy(at + 15, table[from[5]].data(), 4);
        std::memcpy(at + 18, table[from[6]].data(), 4);
        std::memcpy(at + 21, table[from[7]].data(), 4);
    }
    for (; p < last; ++p) {
        std::memcpy(out + 3 * p, table[indices[p]].data(), 4);
    }
    std::memcpy(out + 3 * last, table[indices[last]].data(), 3);
}

} // namespace orvantis
