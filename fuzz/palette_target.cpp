// The palette loader on arbitrary bytes, read in text mode.

#include <cstdlib>

#include "fuzz/targets.h"
#include "palette/palette.h"
#include "reading/reader.h"

// Loads arbitrary bytes as a palette and aborts unless entry 255 ends up black.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orvantis::Reader in =
        orvantis::Reader::from_bytes(std::span(data, size), orvantis::ReadMode::text);
    orvantis::Palette palette;
    // Starts every entry non-black, so the check below passes only if the loader itself resets
    // entry 255.
    palette.entries.fill(orvantis::Colour{7, 7, 7});
    orvantis::load_palette(in, palette);
    if (!(palette.entries[255] == orvantis::Colour{})) {
        std::abort();
    }
    return 0;
}
