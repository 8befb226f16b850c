#pragma once

// What the steps of the backends that replace have in common.

#include <cstddef>

#include "output/output_rule.h"

namespace orvantis::output_system {

// How much of the new file is copied into the output at a time, where the
// image is copied in after all.
inline constexpr std::size_t copy_block = std::size_t{1024} * 1024;

// observe(), for a backend that sees an existing output one way and the
// place of a missing one another.
template <typename Output, typename Existing, typename Missing>
output_rule::OutputFacts observe_existing_or_missing(Output& output, Existing existing,
                                                     Missing missing) {
    output_rule::OutputFacts facts;
    facts.exists = output.exists;
    if (output.exists) {
        existing(output, facts);
    } else {
        missing(output, facts);
    }
    return facts;
}

} // namespace orvantis::output_system
