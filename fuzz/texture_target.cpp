// The header reader and the expansion on an arbitrary texture.

#include <cstdlib>
#include <vector>

#include "expand/expand.h"
#include "fuzz/targets.h"
#include "wal_header/wal_header.h"

namespace {

// Large enough for every path through the code, small enough that the run
// tests parsing rather than the memory of the machine.
constexpr std::uint64_t max_pixels = std::uint64_t{4} * 1024 * 1024;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orvantis::Reader in =
        orvantis::Reader::from_bytes(std::span(data, size), orvantis::ReadMode::binary);
    const orvantis::WalHeader header = orvantis::read_wal_header(in);
    const std::uint64_t pixel_count = std::uint64_t{header.width} * header.height;
    if (pixel_count > max_pixels) {
        return 0;
    }
    orvantis::Palette palette;
    for (std::size_t i = 0; i < 255; ++i) {
        palette.entries[i] = orvantis::Colour{static_cast<std::uint8_t>(i), 1, 2};
    }
    auto indices = orvantis::allocate_indices(pixel_count);
    if (!indices) {
        return 0;
    }
    in.seek(header.mip_offsets[0]);
    orvantis::read_indices(in, *indices);
    if (indices->present > indices->count) {
        std::abort();
    }
    // Every kernel gives the same bytes, and every pixel holds an entry: red
    // is its index, green 1 and blue 2, or all three 0 for entry 255.
    const orvantis::ColourTable table = orvantis::make_colour_table(palette);
    const std::span<const std::uint8_t> image(indices->bytes.get(), indices->present);
    std::vector<std::uint8_t> first(3 * image.size());
    std::vector<std::uint8_t> other(3 * image.size());
    const auto kernels = orvantis::available_kernels();
    kernels.front().expand(table, image.data(), image.size(), first.data());
    for (const orvantis::ExpandKernel& kernel : kernels.subspan(1)) {
        kernel.expand(table, image.data(), image.size(), other.data());
        if (other != first) {
            std::abort();
        }
    }
    for (std::size_t p = 0; p < image.size(); ++p) {
        const std::uint8_t* bgr = first.data() + 3 * p;
        const bool black = bgr[0] == 0 && bgr[1] == 0 && bgr[2] == 0;
        if (!black && !(bgr[0] == 2 && bgr[1] == 1 && bgr[2] != 255)) {
            std::abort();
        }
    }
    return 0;
}
