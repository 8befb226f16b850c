#include "tga_writer/tga_writer.h"

#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace orvantis {
namespace {

using testing::Bytes;

Bytes header_bytes(std::uint32_t width, std::uint32_t height) {
    testing::TempDir dir;
    const auto path = dir / "out.tga";
    auto out = OutputFile::open(path.c_str());
    EXPECT_TRUE(out.has_value());
    EXPECT_TRUE(write_tga_header(*out, make_tga_header(width, height)));
    EXPECT_TRUE(out->commit());
    return testing::read_file(path);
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

} // namespace
} // namespace orvantis
