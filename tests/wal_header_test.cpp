/*
 * Checks how read_wal_header lays out a header, by feeding it bytes whose values give away their
 * own offsets. One test reads a header with bytes to spare and checks the fields and where the
 * reader is left; the other cuts the same bytes at each length from 0 to 99 and expects zeros for
 * what is gone. Both work out the expected numbers from offsets alone, so the helpers must keep to
 * the numbering that numbered_header sets.
 */
#include "wal_header/wal_header.h"

#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace orvantis {
namespace {

using testing::Bytes;

// Every byte different, so a field read from the wrong offset or in the
// wrong byte order shows.
Bytes numbered_header() {
    // Ten bytes more than the 100 the header takes, so that a byte is left to show where reading
    // stopped; 110 also keeps i + 1 within a byte.
    Bytes bytes(110);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i + 1);
    }
    return bytes;
}

// Offset 32 holds 33, 34, 35, 36, which gives 0x24232221.
std::uint32_t u32_at(std::size_t offset) {
    const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(offset + i + 1); };
    return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}

TEST(ReadWalHeader, ReadsEveryFieldLittleEndianAndStopsAt100) {
    const Bytes bytes = numbered_header();
    Reader in = Reader::from_bytes(bytes, ReadMode::binary);
    const WalHeader header = read_wal_header(in);
    for (std::size_t i = 0; i < 32; ++i) {
        EXPECT_EQ(header.name[i], i + 1);
        // The second name starts at offset 56, whose byte is 57.
        EXPECT_EQ(header.anim_name[i], i + 57);
    }
    EXPECT_EQ(header.width, u32_at(32));
    EXPECT_EQ(header.height, u32_at(36));
    EXPECT_EQ(header.mip_offsets[0], u32_at(40));
    EXPECT_EQ(header.mip_offsets[1], u32_at(44));
    EXPECT_EQ(header.mip_offsets[2], u32_at(48));
    EXPECT_EQ(header.mip_offsets[3], u32_at(52));
    EXPECT_EQ(header.flags, u32_at(88));
    EXPECT_EQ(header.contents, u32_at(92));
    EXPECT_EQ(header.value, u32_at(96));
    EXPECT_EQ(in.read_byte(), 101) << "the stream stands at offset 100";
}

// The value at offset of the numbered header cut at length: the bytes past
// the cut are 0.
std::uint32_t cut_u32_at(std::size_t offset, std::size_t length) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        // A cut may fall inside a field: offset 32 cut at 34 keeps 33 and 34, giving 0x2221.
        if (offset + i < length) {
            value |= static_cast<std::uint32_t>(offset + i + 1) << (8 * i);
        }
    }
    return value;
}

TEST(ReadWalHeader, BytesPastTheEndOfAShortFileAreZero) {
    const Bytes full = numbered_header();
    for (std::size_t length = 0; length < 100; ++length) {
        SCOPED_TRACE("cut at " + std::to_string(length));
        Reader in = Reader::from_bytes(std::span(full.data(), length), ReadMode::binary);
        const WalHeader header = read_wal_header(in);
        EXPECT_EQ(header.width, cut_u32_at(32, length));
        EXPECT_EQ(header.height, cut_u32_at(36, length));
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(header.mip_offsets[i], cut_u32_at(40 + 4 * i, length));
        }
        EXPECT_EQ(header.flags, cut_u32_at(88, length));
        EXPECT_EQ(header.contents, cut_u32_at(92, length));
        EXPECT_EQ(header.value, cut_u32_at(96, length));
        for (std::size_t i = 0; i < 32; ++i) {
            // ASSERT ends the test at the first wrong byte, where EXPECT could report dozens for
            // each cut.
            ASSERT_EQ(header.name[i], i < length ? i + 1 : 0);
            ASSERT_EQ(header.anim_name[i], 56 + i < length ? i + 57 : 0);
        }
    }
}

} // namespace
} // namespace orvantis
