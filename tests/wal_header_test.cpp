#include "wal_header/wal_header.h"

#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace orvantis {
namespace {

using testing::Bytes;

// Every byte different, so a field read from the wrong offset or in the
// wrong byte order shows.
Bytes numbered_header() {
    Bytes bytes(110);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i + 1);
    }
    return bytes;
}

std::uint32_t u32_at(std::size_t offset) {
    const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(offset + i + 1); };
    return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}

TEST(ReadWalHeader, ReadsEveryFieldLittleEndianAndStopsAt100) {
    const Bytes bytes = numbered_header();
    Stream in = Stream::from_bytes(bytes, Mode::read_binary);
    const WalHeader header = read_wal_header(in);
    for (std::size_t i = 0; i < 32; ++i) {
        EXPECT_EQ(header.name[i], i + 1);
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

TEST(ReadWalHeader, FieldsTheFileCutsShortAreZero) {
    const Bytes full = numbered_header();
    struct Field {
        std::size_t end;
        std::uint32_t WalHeader::*member;
        std::size_t offset;
    };
    const Field fields[] = {
        {36, &WalHeader::width, 32},     {40, &WalHeader::height, 36},
        {88 + 4, &WalHeader::flags, 88}, {92 + 4, &WalHeader::contents, 92},
        {96 + 4, &WalHeader::value, 96},
    };
    for (std::size_t length = 0; length < 100; ++length) {
        Stream in = Stream::from_bytes(std::span(full.data(), length), Mode::read_binary);
        const WalHeader header = read_wal_header(in);
        for (const Field& field : fields) {
            const std::uint32_t expected = length >= field.end ? u32_at(field.offset) : 0;
            EXPECT_EQ(header.*field.member, expected)
                << "cut at " << length << ", field at " << field.offset;
        }
        const bool offsets_whole = length >= 56;
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(header.mip_offsets[i], offsets_whole ? u32_at(40 + 4 * i) : 0)
                << "cut at " << length;
        }
        EXPECT_EQ(header.name[0], length >= 32 ? 1 : 0) << "cut at " << length;
        EXPECT_EQ(header.anim_name[0], length >= 88 ? 57 : 0) << "cut at " << length;
    }
}

} // namespace
} // namespace orvantis
