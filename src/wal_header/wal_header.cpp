#include "wal_header/wal_header.h"

#include <cstddef>

namespace orvantis {

namespace {

// Each field is one record read; a field the file cuts short stays as it was
// initialised, zero.
template <std::size_t Size> bool read_field(Stream& in, std::array<std::uint8_t, Size>& bytes) {
    std::array<std::uint8_t, Size> got{};
    if (in.read_record(got.data(), Size) != Size) {
        return false;
    }
    bytes = got;
    return true;
}

std::uint32_t little_endian_u32(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

void read_u32(Stream& in, std::uint32_t& field) {
    std::array<std::uint8_t, 4> bytes{};
    if (read_field(in, bytes)) {
        field = little_endian_u32(bytes.data());
    }
}

} // namespace

WalHeader read_wal_header(Stream& in) {
    WalHeader header;
    read_field(in, header.name);
    read_u32(in, header.width);
    read_u32(in, header.height);
    std::array<std::uint8_t, 16> offsets{};
    if (read_field(in, offsets)) {
        for (std::size_t i = 0; i < header.mip_offsets.size(); ++i) {
            header.mip_offsets[i] = little_endian_u32(offsets.data() + 4 * i);
        }
    }
    read_field(in, header.anim_name);
    read_u32(in, header.flags);
    read_u32(in, header.contents);
    read_u32(in, header.value);
    return header;
}

} // namespace orvantis
