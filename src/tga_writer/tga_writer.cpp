/*
 * Builds the header of an uncompressed 24-bit TGA image and turns it into bytes. make_tga_header
 * sets the fields, and tga_header_bytes lays them out in file order through HeaderBytes,
 * independent of the machine's byte order and of struct padding.
 */
#include "tga_writer/tga_writer.h"

namespace orvantis {

namespace {

constexpr std::uint8_t uncompressed_true_colour = 2;
constexpr std::uint8_t bits_per_pixel = 24;
constexpr std::uint8_t top_left_origin = 0x20;

class HeaderBytes {
  public:
    // There is no bounds check: the calls must not exceed tga_header_size. tga_header_bytes makes
    // six u8 and six u16 calls, 18 bytes.
    void u8(std::uint8_t value) { bytes_[at_++] = value; }
    void u16(std::uint16_t value) {
        // Low byte first: a width of 640, 0x0280, is stored as 80 02.
        u8(static_cast<std::uint8_t>(value & 0xFFU));
        u8(static_cast<std::uint8_t>(value >> 8));
    }
    const std::array<std::uint8_t, tga_header_size>& bytes() const { return bytes_; }

  private:
    std::array<std::uint8_t, tga_header_size> bytes_{};
    std::size_t at_ = 0;
};

} // namespace

std::array<std::uint8_t, tga_header_size> tga_header_bytes(const TgaHeader& header) {
    HeaderBytes out;
    out.u8(header.id_length);
    out.u8(header.colour_map_type);
    out.u8(header.image_type);
    out.u16(header.colour_map_first);
    out.u16(header.colour_map_length);
    out.u8(header.colour_map_entry_bits);
    out.u16(header.x_origin);
    out.u16(header.y_origin);
    out.u16(header.width);
    out.u16(header.height);
    out.u8(header.pixel_depth);
    out.u8(header.image_descriptor);
    return out.bytes();
}

TgaHeader make_tga_header(std::uint16_t width, std::uint16_t height) {
    TgaHeader header;
    header.image_type = uncompressed_true_colour;
    // Set although there is no colour map; readers ignore it.
    header.colour_map_entry_bits = bits_per_pixel;
    header.width = width;
    header.height = height;
    header.pixel_depth = bits_per_pixel;
    // The rows must follow from top to bottom.
    header.image_descriptor = top_left_origin;
    return header;
}

} // namespace orvantis
