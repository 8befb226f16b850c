#include "wal_header/wal_header.h"

#include <cstddef>

namespace orvantis {

namespace {

// Each field is one record read into zeroed bytes, so whatever the file does
// not hold reads as zero, as if the file were padded to 100 bytes.
template <std::size_t Size> std::array<std::uint8_t, Size> read_field(Reader& in) {
    std::array<std::uint8_t, Size> bytes{};
    in.read_record(bytes.data(), Size);
    return bytes;
}

std::uint32_t little_endian_u32(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

std::uint32_t read_u32(Reader& in) { return little_endian_u32(read_field<4>(in).data()); }

} // namespace

WalHeader read_wal_header(Reader& in) {
    WalHeader header;
    header.name = read_field<32>(in);
    header.width = read_u32(in);
    header.height = read_u32(in);
    const auto offsets = read_field<16>(in);
    for (std::size_t i = 0; i < header.mip_offsets.size(); ++i) {
        header.mip_offsets[i] = little_endian_u32(offsets.data() + 4 * i);
    }
    header.anim_name = read_field<32>(in);
    header.flags = read_u32(in);
    header.contents = read_u32(in);
    header.value = read_u32(in);
    return header;
}

} // namespace orvantis
