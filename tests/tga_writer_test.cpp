#include "tga_writer/tga_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace orvantis {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Keeps what it is given, and refuses every write once refusing is set.
struct MemorySink {
    Bytes bytes;
    bool refusing = false;
    bool write(std::span<const std::uint8_t> given) {
        if (refusing) {
            return false;
        }
        bytes.insert(bytes.end(), given.begin(), given.end());
        return true;
    }
};

Bytes header_bytes(std::uint16_t width, std::uint16_t height) {
    const auto bytes = tga_header_bytes(make_tga_header(width, height));
    return {bytes.begin(), bytes.end()};
}

TEST(TgaHeader, HoldsTheFixedFieldsAndLittleEndianSizes) {
    EXPECT_EQ(header_bytes(64, 64), (Bytes{0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x18, 0x00,
                                           0x00, 0x00, 0x00, 0x40, 0x00, 0x40, 0x00, 0x18, 0x20}));
    EXPECT_EQ(header_bytes(0x1234, 0xBEEF),
              (Bytes{0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0x00, 0x34,
                     0x12, 0xEF, 0xBE, 0x18, 0x20}));
    EXPECT_EQ(header_bytes(0, 0), (Bytes{0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x18, 0x00, 0x00,
                                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x18, 0x20}));
}

// A 2 by 1 image: the sink gets the header, then the pixels as given, and
// each writer gives back the sink's failure.
TEST(TgaHeader, GoesToTheSinkBeforeThePixels) {
    MemorySink sink;
    const Bytes pixels = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
    ASSERT_TRUE(write_tga_header(sink, make_tga_header(2, 1)));
    ASSERT_TRUE(write_pixels(sink, pixels));
    EXPECT_EQ(sink.bytes,
              (Bytes{0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0x00,
                     0x02, 0x00, 0x01, 0x00, 0x18, 0x20, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60}));

    sink.refusing = true;
    EXPECT_FALSE(write_tga_header(sink, make_tga_header(2, 1)));
    EXPECT_FALSE(write_pixels(sink, pixels));
}

} // namespace
} // namespace orvantis
