#pragma once

// The system calls behind the output file, one backend for each family of
// systems, each in its platform's room: Linux (os/linux/), Windows
// (os/windows/), and any other POSIX system (os/posix/). Each step reports
// what the backend saw of the output, or what came of the step, and carries
// out the way the output rule chose; the rule alone decides what follows.
// A backend that never replaces reports every step beyond writing in
// place as not done.

#include <memory>

#include "output/output_rule.h"

namespace orvantis::output_system {

// The output path, with whatever the backend opened of it; never emptied
// before open_in_place.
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

// What holds on this platform for every output.
output_rule::Stance stance();

// Takes the output path, opened where the backend looks at it first as the
// C mode "wb" would open it, letting the system resolve it, but without
// emptying it. Null only where "wb" would fail too. Whatever is not a file
// on disk (a pipe, a device) and was opened here is written through what
// this opened, and its name is not opened again.
OutputHandle open_output(const char* path);

// What the system shows of the output, for the output rule, checked
// against what open_output opened. A fact that the backend does not see is
// left unknown.
output_rule::OutputFacts observe(Output& output);

// Makes a new file in the output's directory and gives it what the old file
// carries: owner, group, mode, attributes and whatever else the system
// keeps. Says in facts what came of it, and whether all of it could be
// given; the replacement is set only where it was made.
void create_replacement(Output& output, output_rule::OutputFacts& facts,
                        ReplacementHandle& replacement);

// The descriptor the image is written to.
int descriptor(const Replacement& replacement);

// Empties the output, or creates it, as "wb" does, and gives its
// descriptor. A name that was free is created exclusively first, so that
// only a file this run made counts as made by it.
output_rule::Open open_in_place(Output& output, int& descriptor);

// Forces the complete replacement to the disk where flush is set, and
// closes it where the system needs that before the move. Can be asked
// again, with flush, after closed_only.
output_rule::Flush finish(Replacement& replacement, bool flush);

// Whether another program holds the existing output now, as facts.held.
output_rule::Seen held(Output& output);

// Puts the finished replacement in place of the output. Where it is not
// done, the replacement is still there to be moved again or copied.
output_rule::Move put_in_place(Replacement& replacement, Output& output);

// After the old file went during the move: gives the replacement the name
// it left. Where that fails too, the replacement keeps its own name.
output_rule::Move move_to_free_name(Replacement& replacement, Output& output);

// Leaves the replacement where it is, under its own name, once the run
// stops: it holds the only copy of the image.
void keep(Replacement& replacement);

// After a name that was free is taken: opens what stands there now as
// open_output does, and gives the replacement what it carries. The facts
// of it, for the rule.
output_rule::OutputFacts look_again(Output& output, Replacement& replacement);

// Writes the replacement's bytes into the output itself, in order, as "wb"
// would; holes and the final length only where the output is a regular
// file.
output_rule::Copy copy_in_place(Replacement& replacement, Output& output);

// After a failed run: removes the output if this run created it, and only
// while its name still leads to the file this run made.
void abandon(Output& output) noexcept;

} // namespace orvantis::output_system
