/*
 * Draws a fresh random name per call; a clash is left to give_temporary_name's retries.
 */
#include "os/shared/temporary_name.h"

#include <cstdint>
#include <random>

namespace orvantis::output_system {

std::string temporary_name() {
    static std::random_device source;
    static const char digits[] = "0123456789abcdef";
    std::string name = ".orvantis-";
    for (int i = 0; i < 4; ++i) {
        std::uint32_t bits = source();
        // Low digit first: low bits 0x1A2B append "b2a1".
        for (int j = 0; j < 4; ++j, bits >>= 4) {
            name += digits[bits & 0xF];
        }
    }
    return name + ".tmp";
}

} // namespace orvantis::output_system
