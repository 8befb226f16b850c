#pragma once

// The system calls behind the output file, one implementation for each
// family of systems: Linux, Windows, and any other POSIX system. They report
// what the system shows of the output, and do what the output rule then
// chooses; none of them decides whether to replace.

#include <memory>

#include "output/output_rule.h"

namespace orvantis::output_system {

// The output path as the system opened it for writing: not yet emptied, and
// not created where it does not exist.
struct Output;
// A new file, written in full before it takes the output's place.
struct Replacement;

struct OutputCloser {
    void operator()(Output* output) const noexcept;
};
// Closes the replacement and removes the names this run gave it.
struct ReplacementDiscarder {
    void operator()(Replacement* replacement) const noexcept;
};
using OutputHandle = std::unique_ptr<Output, OutputCloser>;
using ReplacementHandle = std::unique_ptr<Replacement, ReplacementDiscarder>;

enum class Result {
    done,
    refused,     // the system allows it only where it could be told apart
    no_room,     // no room for a second copy beside the output
    cannot_open, // the output could not have been created by "wb" either
    failed,
};

// Opens path as the C mode "wb" would, letting the system resolve it, but
// without emptying it; a missing file is not created yet unless a symbolic
// link leads to it. Null where "wb" would fail.
OutputHandle open_output(const char* path);

// What the system shows of the output, for the output rule. A fact that
// this system does not show is left unknown.
output_rule::OutputFacts observe(Output& output);

// Makes a new file in the output's directory and gives it what the old file
// carries: owner, group, mode, attributes and whatever else the system
// keeps. Says in facts whether all of it could be given. Refused where no
// new file can be made there; "wb" then gives its own answer.
Result create_replacement(Output& output, output_rule::OutputFacts& facts,
                          ReplacementHandle& replacement);

// The descriptor the image is written to.
int descriptor(const Replacement& replacement);

// Empties the output, or creates it, as "wb" does; its descriptor, or -1.
int open_in_place(Output& output);

// Puts the complete replacement in place of the output, its data forced to
// the disk first where an existing file is replaced. Refused where the
// system will not rename over it after all; the replacement is then still
// there to be copied.
Result put_in_place(Replacement& replacement, Output& output);

// Writes the replacement's bytes into the output itself.
bool copy_in_place(Replacement& replacement, Output& output);

// After a failed run: removes the output if this run created it.
void abandon(Output& output) noexcept;

} // namespace orvantis::output_system
