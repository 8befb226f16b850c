#pragma once

// What the steps of the backends that replace have in common.

#include <cstddef>

namespace orvantis::output_system {

// How much of the new file is copied into the output at a time, where the
// image is copied in after all.
inline constexpr std::size_t copy_block = std::size_t{1024} * 1024;

} // namespace orvantis::output_system
