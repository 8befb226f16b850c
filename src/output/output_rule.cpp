#include "output/output_rule.h"

#include <array>

namespace orvantis::output_rule {

namespace {

bool is(Seen seen) { return seen == Seen::yes; }
bool is_not(Seen seen) { return seen == Seen::no; }

// Anything "wb" would show that a new file in its place would not: another
// kind of file, another name that keeps the old bytes, what a write itself
// clears, what the new file could not be given, a mounted file, a holder.
bool old_file_could_tell(const Stance& stance, const Observed& seen) {
    return !stance.calls_show_what_files_keep || !is(seen.regular_file) || !is(seen.one_name) ||
           !is_not(seen.special_mode_bits) || !is_not(seen.file_capabilities) ||
           !is(seen.permissions_read) ||
           (!stance.new_file_gets_extended_attributes && !is_not(seen.extended_attributes)) ||
           !is_not(seen.mount_point) || (stance.holders_stop_the_move && !is_not(seen.held));
}

// A reader behind a descriptor, a name not found or not to be renamed over.
bool name_could_tell(const Stance& stance, const Observed& seen) {
    return !is_not(seen.reached_by_descriptor) || !is(seen.name_found) ||
           (stance.rename_rights_show_before && !is(seen.rename_allowed));
}

bool could_tell(const Stance& stance, const Observed& seen) {
    return !stance.replaces || (seen.exists && old_file_could_tell(stance, seen)) ||
           name_could_tell(stance, seen);
}

using enum Step;
using enum Answer;
using enum When;

// The order of a run. Only what "wb" itself does cannot be told from "wb":
// what tells before the image is written opens the output as "wb" does,
// and what tells once it is complete has it copied in. Once looked at, a
// name taken again is written as it stands.
constexpr std::array table{
    Transition{observe, done, something_tells, open_in_place},
    Transition{observe, done, always, make_new_file},
    Transition{observe, refused, always, cannot_open},

    Transition{open_in_place, done, always, write_in_place},
    Transition{open_in_place, refused, always, cannot_open},
    Transition{write_in_place, done, always, written},

    Transition{make_new_file, done, always, write_new_file},
    Transition{make_new_file, refused, always, open_in_place},
    // Writing in place would lose the old file to the full disk; a new
    // name is left to "wb", which gives its own answer.
    Transition{make_new_file, no_room, output_exists, write_failed},
    Transition{make_new_file, no_room, always, open_in_place},
    Transition{make_new_file, failed, always, open_in_place},
    Transition{write_new_file, done, always, finish},
    Transition{finish, done, always, move},

    Transition{move, done, always, written},
    Transition{move, refused, always, copy_in_place},
    Transition{move, name_taken, always, look_again},
    Transition{move, directory_gone, always, cannot_open},

    Transition{look_again, done, something_tells, copy_in_place},
    Transition{look_again, done, always, finish_again},
    Transition{look_again, refused, always, copy_in_place},
    Transition{finish_again, done, always, move_again},
    Transition{move_again, done, always, written},
    Transition{move_again, refused, always, copy_in_place},
    Transition{move_again, name_taken, always, copy_in_place},
    Transition{move_again, directory_gone, always, cannot_open},

    Transition{copy_in_place, done, always, written},
    Transition{copy_in_place, refused, always, cannot_open},
};

bool holds(When when, const Stance& stance, const Observed& observed) {
    switch (when) {
    case always:
        return true;
    case something_tells:
        return could_tell(stance, observed);
    case output_exists:
        return observed.exists;
    }
    return false;
}

} // namespace

Lines transitions() { return {table.data(), table.size()}; }

Step next_step(const Stance& stance, const Observed& observed, Step step, Answer answer) {
    for (const Transition& line : transitions()) {
        if (line.step == step && line.answer == answer && holds(line.when, stance, observed)) {
            return line.next;
        }
    }
    return write_failed;
}

Outcome outcome_of(Step step) {
    switch (step) {
    case written:
        return Outcome::written;
    case cannot_open:
        return Outcome::cannot_open;
    default:
        return Outcome::write_failed;
    }
}

} // namespace orvantis::output_rule
