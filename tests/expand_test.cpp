#include "expand/expand.h"

#include <gtest/gtest.h>

#include <random>

#include "support/fixtures.h"

namespace orvantis {
namespace {

using testing::Bytes;

// Every entry its own colour, entry 255 black as a loaded palette has it.
Palette distinct_palette() {
    Palette palette;
    for (unsigned i = 0; i < 255; ++i) {
        palette.entries[i] =
            Colour{testing::test_red(i), testing::test_green(i), testing::test_blue(i)};
    }
    return palette;
}

Bytes naive_expansion(const Palette& palette, const Bytes& indices, std::size_t pixel_count) {
    Bytes out;
    for (std::size_t p = 0; p < pixel_count; ++p) {
        const Colour& c = palette.entries[p < indices.size() ? indices[p] : 255];
        out.push_back(c.blue);
        out.push_back(c.green);
        out.push_back(c.red);
    }
    return out;
}

Bytes expand(Stream& in, std::size_t pixel_count, const Palette& palette) {
    auto buffer = allocate_pixels(pixel_count * 3);
    EXPECT_TRUE(buffer.has_value());
    expand_pixels(in, pixel_count, palette, *buffer);
    return Bytes(buffer->bytes.get(), buffer->bytes.get() + pixel_count * 3);
}

TEST(ExpandPixels, WritesBlueGreenRedInFileOrder) {
    Palette palette;
    palette.entries[7] = Colour{10, 20, 30};
    palette.entries[1] = Colour{200, 100, 50};
    palette.entries[255] = Colour{};
    const Bytes indices = {7, 1, 255, 1, 7, 7};
    Stream in = Stream::from_bytes(indices, Mode::read_binary);
    EXPECT_EQ(expand(in, 6, palette),
              (Bytes{30, 20, 10, 50, 100, 200, 0, 0, 0, 50, 100, 200, 30, 20, 10, 30, 20, 10}));
}

TEST(ExpandPixels, MissingPixelsTakeEntry255AndExactlyTheImageIsRead) {
    const Palette palette = distinct_palette();
    // Image of 5 pixels followed by another byte: the stream is left on it.
    Stream whole = Stream::from_bytes(Bytes{0, 1, 2, 3, 4, 99}, Mode::read_binary);
    EXPECT_EQ(expand(whole, 5, palette), naive_expansion(palette, {0, 1, 2, 3, 4}, 5));
    EXPECT_EQ(whole.read_byte(), 99);

    // The file ends after 2 of 6 pixels: the other 4 are black.
    Stream cut = Stream::from_bytes(Bytes{3, 4}, Mode::read_binary);
    const Bytes got = expand(cut, 6, palette);
    EXPECT_EQ(got, naive_expansion(palette, {3, 4}, 6));
    EXPECT_EQ(Bytes(got.begin() + 6, got.end()), Bytes(12, 0));
}

TEST(ExpandPixels, ZeroPixelsReadAndWriteNothing) {
    Stream in = Stream::from_bytes(Bytes{5}, Mode::read_binary);
    PixelBuffer buffer = *allocate_pixels(3);
    buffer.bytes[0] = buffer.bytes[1] = buffer.bytes[2] = 0xAB;
    expand_pixels(in, 0, distinct_palette(), buffer);
    EXPECT_EQ(in.read_byte(), 5);
    EXPECT_EQ(buffer.bytes[0], 0xAB);
    EXPECT_EQ(buffer.bytes[2], 0xAB);
}

TEST(ExpandPixels, EveryLengthAndIndexMatchesTheSimpleExpansion) {
    const Palette palette = distinct_palette();
    std::mt19937 random(12345);
    testing::TempDir dir;
    // Short lengths cover every tail of the unrolled loop; the long one reads
    // from a file in one block past the stream's buffer.
    std::vector<std::size_t> lengths;
    for (std::size_t n = 1; n <= 33; ++n) {
        lengths.push_back(n);
    }
    lengths.push_back(300007);
    for (std::size_t n : lengths) {
        Bytes indices(n);
        for (auto& index : indices) {
            index = static_cast<std::uint8_t>(random());
        }
        const auto path = dir / "image";
        testing::write_file(path, indices);
        auto in = Stream::open(path.c_str(), Mode::read_binary);
        ASSERT_TRUE(in.has_value());
        ASSERT_EQ(expand(*in, n, palette), naive_expansion(palette, indices, n)) << n << " pixels";
    }
}

} // namespace
} // namespace orvantis
