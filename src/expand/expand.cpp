#include "expand/expand.h"

#include <array>
#include <cstring>
#include <limits>
#include <new>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace orvantis {

namespace {

constexpr std::uint8_t missing_index = 255;

// Each entry as the three bytes it becomes, padded to four so that one
// four-byte copy moves a pixel; the pad lands on the next pixel's first byte,
// which that pixel then writes.
using BgrTable = std::array<std::array<std::uint8_t, 4>, 256>;

// Pixels are copied in blocks of a fixed count, which the compiler unrolls,
// so that the loop costs little beside the three moves of each pixel.
constexpr std::size_t block = 16;

template <std::size_t Count>
void copy_pixels(std::uint8_t* out, const std::uint8_t* indices, const BgrTable& table) {
    for (std::size_t k = 0; k < Count; ++k) {
        std::memcpy(out + 3 * k, table[indices[k]].data(), 4);
    }
}

// Asks for huge pages over the whole 2 MiB pages inside a large buffer: a
// fault then maps 2 MiB instead of 4 KiB, and a large image spends far less
// time faulting its memory in. Only advice; nothing changes if it is refused.
void prefer_huge_pages([[maybe_unused]] std::uint8_t* bytes, [[maybe_unused]] std::size_t size) {
#ifdef __linux__
    constexpr std::uintptr_t huge_page = std::uintptr_t{2} << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(bytes);
    const std::uintptr_t first = (start + huge_page - 1) & ~(huge_page - 1);
    const std::uintptr_t end = (start + size) & ~(huge_page - 1);
    if (end > first) {
        madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
    }
#endif
}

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
    prefer_huge_pages(bytes.get(), size);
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
    for (; p + block <= last; p += block) {
        copy_pixels<block>(out + 3 * p, indices + p, table);
    }
    for (; p < last; ++p) {
        copy_pixels<1>(out + 3 * p, indices + p, table);
    }
    std::memcpy(out + 3 * last, table[indices[last]].data(), 3);
}

} // namespace orvantis
