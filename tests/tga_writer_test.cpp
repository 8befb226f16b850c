#include "tga_writer/tga_writer.h"

#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace orvantis {
namespace {

using testing::Bytes;

Bytes header_bytes(std::uint32_t width, std::uint32_t height) {
    Stream out = Stream::to_memory();
    EXPECT_TRUE(write_tga_header(out, make_tga_header(width, height)));
    return out.written();
}

TEST(TgaHeader, HoldsTheFixedFieldsAndLittleEndianSizes) {
    EXPECT_EQ(header_bytes(64, 64), (Bytes{0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x18, 0x00,
                                           0x00, 0x00, 0x00, 0x40, 0x00, 0x40, 0x00, 0x18, 0x20}));
    const Bytes wide = header_bytes(0x1234, 0xBEEF);
    EXPECT_EQ(Bytes(wide.begin() + 12, wide.begin() + 16), (Bytes{0x34, 0x12, 0xEF, 0xBE}));
    const Bytes empty = header_bytes(0, 0);
    EXPECT_EQ(Bytes(empty.begin() + 12, empty.begin() + 16), (Bytes{0, 0, 0, 0}));
}

TEST(TgaHeader, KeepsTheLow16BitsOfTheSizes) {
    const TgaHeader header = make_tga_header(65536, 70000);
    EXPECT_EQ(header.width, 0);
    EXPECT_EQ(header.height, 70000 - 65536);
}

TEST(WritePixels, WritesTheCountedBytesUnchanged) {
    PixelBuffer pixels = *allocate_pixels(9);
    for (std::uint8_t i = 0; i < 9; ++i) {
        pixels.bytes[i] = static_cast<std::uint8_t>(i * 11);
    }
    Stream out = Stream::to_memory();
    ASSERT_TRUE(write_pixels(out, pixels, 6));
    EXPECT_EQ(out.written(), (Bytes{0, 11, 22, 33, 44, 55}));
}

} // namespace
} // namespace orvantis
