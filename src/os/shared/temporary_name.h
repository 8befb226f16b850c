#pragma once

#include <string>

namespace orvantis::output_system {

// A name for the new file beside the output that nobody can guess, so that
// a file planted in advance cannot take its place: ".orvantis-" and 16 hex
// digits from the system's random source, then ".tmp".
std::string temporary_name();

} // namespace orvantis::output_system
