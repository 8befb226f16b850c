/*
 * Checks how a palette is filled from text, comparing the loaded entries with colours worked out
 * by hand or by formula. Inputs go in as bytes through a text-mode Reader, and `load` starts from
 * a palette of non-black entries so that one left unwritten shows up as a mismatch. One table
 * covers the parsing and line-splitting rules; the remaining tests use generated numbered lines to
 * pin down the 255-entry limit, where reading stops and how a short file is padded.
 */
#include "palette/palette.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fixtures.h"

namespace orvantis {
namespace {

Palette load(const std::string& text) {
    // The span covers `text.size()` bytes, so embedded NULs reach the reader instead of ending the
    // input.
    Reader in = Reader::from_bytes(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), ReadMode::text);
    Palette palette;
    // Whatever was there before is replaced, black included.
    palette.entries.fill(Colour{1, 1, 1});
    load_palette(in, palette);
    return palette;
}

Colour numbered(unsigned line) {
    return Colour{static_cast<std::uint8_t>(line), static_cast<std::uint8_t>(line + 1),
                  static_cast<std::uint8_t>(line + 2)};
}

struct Case {
    const char* name;
    std::string input;
    // Entries from `first` on, in order; every entry after the last listed,
    // up to 254, repeats `rest`.
    std::vector<Colour> first;
    // Also the colour of entry 0 onwards when `first` is empty, as for the empty file.
    Colour rest;
};

TEST(LoadPalette, FollowsTheLineRules) {
    // Splitting follows from a piece holding at most 15 characters: "  255   255   255" is cut
    // after the first digit of the third number, giving {255, 255, 2} and then {55, 0, 0}. Inputs
    // containing NUL pass an explicit length, since a std::string built from a bare literal would
    // stop there.
    const std::vector<Case> cases = {
        {"plain lines, then the last repeats",
         "10 20 30\n40 50 60\n",
         {{10, 20, 30}, {40, 50, 60}},
         {40, 50, 60}},
        {"empty file is black", "", {}, {0, 0, 0}},
        {"no final line feed", "1 2 3\n4 5 6", {{1, 2, 3}, {4, 5, 6}}, {4, 5, 6}},
        {"low 8 bits, minus wraps", "300 256 -1\n", {{44, 0, 255}}, {44, 0, 255}},
        {"plus sign and minus zero", "+7 -0 +255\n", {{7, 0, 255}}, {7, 0, 255}},
        {"wraps modulo 2^32, never clamps", "4294967552 1\n", {{0, 1, 0}}, {0, 1, 0}},
        {"white space of any kind", "\t7\v8\f9 \n", {{7, 8, 9}}, {7, 8, 9}},
        {"missing components are 0",
         "12\n12 x 5\nabc\n",
         {{12, 0, 0}, {12, 0, 0}, {0, 0, 0}},
         {0, 0, 0}},
        {"a sign without digits stops the scan", "5 - 6\n", {{5, 0, 0}}, {5, 0, 0}},
        {"commas stop the scan", "5,6,7\n", {{5, 0, 0}}, {5, 0, 0}},
        {"blank line is black", "\n1 2 3\n", {{0, 0, 0}, {1, 2, 3}}, {1, 2, 3}},
        {"binary junk",
         "\xff\xfe\x80 1 2\n\x01\x02\n9 9 9\n",
         {{0, 0, 0}, {0, 0, 0}, {9, 9, 9}},
         {9, 9, 9}},
        {"14 characters and CR LF fit one piece",
         "100  200   250\r\n7 8 9\n",
         {{100, 200, 250}, {7, 8, 9}},
         {7, 8, 9}},
        {"15 characters: the line feed becomes a black entry",
         "100  200    250\n7 8 9\n",
         {{100, 200, 250}, {0, 0, 0}, {7, 8, 9}},
         {7, 8, 9}},
        {"20 characters split after the 15th",
         "  255   255   255  \n7 8 9\n",
         {{255, 255, 2}, {55, 0, 0}, {7, 8, 9}},
         {7, 8, 9}},
        {"lone CR is white space inside the piece",
         "1 2\r3\r4 5 6\n7 8 9\n",
         {{1, 2, 3}, {7, 8, 9}},
         {7, 8, 9}},
        {"Ctrl-Z mid-line ends the file",
         "1 2 3\n4 5\x1a 6\n7 8 9\n",
         {{1, 2, 3}, {4, 5, 0}},
         {4, 5, 0}},
        {"NUL ends the scan of its piece",
         std::string("12 3\0 45\n7 8 9\n", 15),
         {{12, 3, 0}, {7, 8, 9}},
         {7, 8, 9}},
        {"NUL at the start of a piece", std::string("\0 1 2\n", 6), {{0, 0, 0}}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        const Palette palette = load(c.input);
        for (std::size_t i = 0; i < 255; ++i) {
            const Colour expected = i < c.first.size() ? c.first[i] : c.rest;
            // A mismatch here ends the whole test, so later cases don't run; `c.name` tells which
            // one failed.
            ASSERT_EQ(palette.entries[i], expected) << c.name << ": entry " << i;
        }
        // `load` set this entry to {1, 1, 1}, so it passes only if the loader resets it.
        EXPECT_EQ(palette.entries[255], Colour{}) << c.name;
    }
}

TEST(LoadPalette, ReadsTheFirst255LinesAndNeverEntry255) {
    // Exactly full, one line too many, and 45 too many: the surplus must not disturb entry 254.
    for (unsigned count : {255U, 256U, 300U}) {
        const Palette palette = load(testing::numbered_palette(count));
        for (unsigned i = 0; i < 255; ++i) {
            ASSERT_EQ(palette.entries[i], numbered(i)) << count << " lines, entry " << i;
        }
        EXPECT_EQ(palette.entries[255], Colour{}) << count << " lines";
    }
}

TEST(LoadPalette, ReadsNoMoreThan255Pieces) {
    const std::string text = testing::numbered_palette(300);
    // Built here rather than through `load`, because the reader's position after loading is what
    // gets checked.
    Reader in = Reader::from_bytes(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), ReadMode::text);
    Palette palette;
    load_palette(in, palette);
    // Room for 15 characters and the terminating NUL.
    char line[16];
    ASSERT_TRUE(in.read_line(line, sizeof line));
    // Lines count from 0, so this is the 256th, the first one the loader must leave unread.
    EXPECT_STREQ(line, "255 256 257\n");
}

TEST(LoadPalette, TenLinesRepeatTheTenth) {
    const Palette palette = load(testing::numbered_palette(10));
    EXPECT_EQ(palette.entries[9], numbered(9));
    // Padding runs from entry 10 to 254, each {9, 10, 11}.
    for (unsigned i = 10; i < 255; ++i) {
        ASSERT_EQ(palette.entries[i], numbered(9)) << i;
    }
}

} // namespace
} // namespace orvantis
