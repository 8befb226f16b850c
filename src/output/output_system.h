#pragma once

// The system calls behind the output file, one backend for each family of
// systems, each in its platform's room: Linux (os/linux/), Windows
// (os/windows/), and any other POSIX system (os/posix/). A backend offers
// the steps it takes, each returning what came of it, and reports what it
// saw of the output; the output rule alone decides what follows. Every
// backend opens, observes and writes in place; only one that replaces has
// the steps of a new file.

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
// Closes the replacement and removes the names this run gave it, as the
// backend that made it does that.
struct ReplacementDiscarder {
    void (*discard)(Replacement*) noexcept = nullptr;
    void operator()(Replacement* replacement) const noexcept { discard(replacement); }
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
output_rule::Observed observe(Output& output);

// The output opened to be written in place: done, with the descriptor, or
// refused.
struct Opened {
    output_rule::Answer answer = output_rule::Answer::refused;
    int descriptor = -1;
};

// Empties the output, or creates it, as "wb" does. A name that was free is
// created exclusively first, so that only a file this run made counts as
// made by it.
Opened open_in_place(Output& output);

// After a failed run: removes the output if this run created it, and only
// while its name still leads to the file this run made.
void abandon(Output& output) noexcept;

// The new file beside the output: done, with the file and the descriptor
// the image is written to; refused, where it cannot be given all that the
// old file keeps, for the caller to discard; no room; or failed.
struct Made {
    output_rule::Answer answer = output_rule::Answer::failed;
    ReplacementHandle replacement;
    int descriptor = -1;
};

// What stands at the name after it was taken during the run, and whether
// the new file could be given all that it keeps: done or refused.
struct Looked {
    output_rule::Observed observed;
    output_rule::Answer answer = output_rule::Answer::refused;
};

// The steps of a backend that replaces outputs, in the order a run takes
// them. Each leaves the new file there to be moved again or copied where it
// does not put it in place.
struct ReplacingSteps {
    // Makes the new file in the output's directory and gives it what the
    // old file carries: owner, group, mode, attributes and whatever else
    // the system keeps.
    Made (*make_new_file)(Output& output);
    // Forces the complete new file to the disk where flush is set (a
    // system without the call makes no such promise, and is done), and
    // closes it where the system needs that before the move. Can be asked
    // again, with flush.
    output_rule::Answer (*finish)(Replacement& replacement, bool flush);
    // Puts the finished new file in place of the output.
    output_rule::Answer (*move)(Replacement& replacement, Output& output);
    // After a name that was free is taken: opens what stands there now as
    // open_output does, and gives the new file what it carries.
    Looked (*look_again)(Output& output, Replacement& replacement);
    // Writes the new file's bytes into the output itself, in order, as "wb"
    // would: refused where the output cannot be opened so; holes and the
    // final length only where the output is a regular file.
    output_rule::Answer (*copy_in_place)(Replacement& replacement, Output& output);
};

// Null where the backend never replaces.
const ReplacingSteps* replacing_steps();

} // namespace orvantis::output_system
