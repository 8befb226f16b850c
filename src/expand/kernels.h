#pragma once

// The expansion kernels behind expand_pixels, each with the contract of
// ExpandFunction.

#include <span>

#include "expand/expand.h"

namespace orvantis {

// Portable: one four-byte table copy a pixel.
void expand_with_table(const ColourTable& table, const std::uint8_t* indices, std::size_t count,
                       std::uint8_t* out);

// The kernels for wider vector units that this processor has, slowest first;
// empty where there are none.
std::span<const ExpandKernel> wide_kernels();

} // namespace orvantis
