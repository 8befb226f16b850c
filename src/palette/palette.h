#pragma once

// The colour table, read from the text file "q2.pal".
//
// Entries 0 to 254 come from the first 255 lines, one entry per line: three
// decimal numbers, red, green and blue, read as by the scan "%u %u %u\n".
// - The file is read in text mode (CR LF is one line feed, Ctrl-Z ends it).
// - A line is read in pieces of at most 15 characters, its line feed
//   included; the rest of a longer line is taken as the next line.
// - A number may have a sign; it wraps modulo 2^32, and the entry keeps its
//   low 8 bits (300 gives 44, -1 gives 255).
// - The scan stops at the first thing that is not a number, and at a NUL;
//   components not read are 0.
// - Once the file runs out, every remaining entry repeats the last piece
//   read; an empty file gives black throughout.
// - Entry 255 is never read and is always black.

#include <array>
#include <cstdint>

#include "reading/reader.h"

namespace orvantis {

struct Colour {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;

    friend bool operator==(const Colour&, const Colour&) = default;
};

struct Palette {
    std::array<Colour, 256> entries{};
};

inline constexpr std::size_t palette_lines = 255;

// Fills palette from the stream; reports nothing and leaves the stream open.
void load_palette(Reader& in, Palette& palette);

} // namespace orvantis
