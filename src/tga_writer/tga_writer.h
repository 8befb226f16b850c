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
//       12    2 width                  low 16 bits of the texture's width
//       14    2 height                 low 16 bits of the texture's height
//       16    1 pixel_depth            24
//       17    1 image_descriptor       0x20: top-left origin, no alpha bits
//
// then width * height pixels of blue, green and red, top row first. Nothing
// follows the pixels: no identification, colour map or footer.

#include <array>
#include <cstddef>
#include <cstdint>

#include <span>

#include "output/output_file.h"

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

TgaHeader make_tga_header(std::uint32_t width, std::uint32_t height);

// Both return false if a write failed; neither commits the file. The header
// goes out as its 18 bytes in file order, each 16-bit field low byte first;
// the pixels as they are given.
bool write_tga_header(OutputFile& out, const TgaHeader& header);
bool write_pixels(OutputFile& out, std::span<const std::uint8_t> pixels);

} // namespace orvantis
