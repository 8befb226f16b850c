#pragma once

// The output image: an uncompressed true-colour TGA of 24 bits per pixel with
// its origin at the top left. An 18-byte header, 16-bit fields little-endian:
//
//   offset size field                  value
//        0    1 id_length              0, no image identification
//        1    1 colour_map_type        0, no colour map
//        2    1 image_type             2, uncompressed true-colour
//        3    2 colour_map_first       0
//        5    2 colour_map_length      0
//        7    1 colour_map_entry_bits  24
//        8    2 x_origin               0
//       10    2 y_origin               0
//       12    2 width                  the texture's width
//       14    2 height                 the texture's height
//       16    1 pixel_depth            24
//       17    1 image_descriptor       0x20: top-left origin, no alpha bits
//
// then width * height pixels of blue, green and red, top row first. Nothing
// follows the pixels: no identification, colour map or footer.
//
// The writer knows no file: it gives its bytes to a sink, anything with a
// write(std::span<const std::uint8_t>) that returns false once a write has
// failed, such as the output file or a buffer in memory.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>

namespace orvantis {

inline constexpr std::size_t tga_header_size = 18;

struct TgaHeader {
    std::uint8_t id_length = 0;
    std::uint8_t colour_map_type = 0;
    std::uint8_t image_type = 0;
    std::uint16_t colour_map_first = 0;
    std::uint16_t colour_map_length = 0;
    std::uint8_t colour_map_entry_bits = 0;
    std::uint16_t x_origin = 0;
    std::uint16_t y_origin = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint8_t pixel_depth = 0;
    std::uint8_t image_descriptor = 0;
};

template <typename Sink>
concept ByteSink = requires(Sink& sink, std::span<const std::uint8_t> bytes) {
    { sink.write(bytes) } -> std::convertible_to<bool>;
};

// The sizes are the image's own: the driver refuses a texture whose sides do
// not fit in 16 bits before it gets here.
TgaHeader make_tga_header(std::uint16_t width, std::uint16_t height);

// The header's 18 bytes in file order, each 16-bit field low byte first.
std::array<std::uint8_t, tga_header_size> tga_header_bytes(const TgaHeader& header);

// Both give the sink what it returns: false once a write has failed. The
// pixels go out as they are given, blue, green and red, top row first.
template <ByteSink Sink> bool write_tga_header(Sink& sink, const TgaHeader& header) {
    return sink.write(tga_header_bytes(header));
}
template <ByteSink Sink> bool write_pixels(Sink& sink, std::span<const std::uint8_t> pixels) {
    return sink.write(pixels);
}

} // namespace orvantis
