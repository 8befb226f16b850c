#include "output/output_rule.h"

namespace orvantis::output_rule {

namespace {

bool is(Seen seen) { return seen == Seen::yes; }
bool is_not(Seen seen) { return seen == Seen::no; }

// Anything "wb" would show that a new file in its place would not: another
// kind of file, another name that keeps the old bytes, what a write itself
// clears, what the new file could not be given, a mounted file, a holder.
bool old_file_could_tell(const Stance& stance, const OutputFacts& facts) {
    return !stance.calls_show_what_files_keep || !is(facts.regular_file) || !is(facts.one_name) ||
           !is_not(facts.special_mode_bits) || !is_not(facts.file_capabilities) ||
           !is(facts.permissions_read) ||
           (!stance.new_file_gets_extended_attributes && !is_not(facts.extended_attributes)) ||
           !is_not(facts.mount_point) || (stance.holders_stop_the_move && !is_not(facts.held));
}

// A reader behind a descriptor, a name not found or not to be renamed over.
bool name_could_tell(const Stance& stance, const OutputFacts& facts) {
    return !is_not(facts.reached_by_descriptor) || !is(facts.name_found) ||
           (stance.rename_rights_show_before && !is(facts.rename_allowed));
}

bool could_tell(const Stance& stance, const OutputFacts& facts) {
    return !stance.replaces || (facts.exists && old_file_could_tell(stance, facts)) ||
           name_could_tell(stance, facts);
}

Way after_copy(Copy copy) {
    switch (copy) {
    case Copy::done:
        return Way::done;
    case Copy::cannot_open:
        return Way::fail_cannot_open;
    case Copy::not_tried:
    case Copy::failed:
        break;
    }
    return Way::fail_write;
}

Way after_move(const OutputFacts& facts) {
    switch (facts.move) {
    case Move::done:
        return Way::done;
    case Move::refused:
        return Way::copy_in_place;
    case Move::name_taken:
        // Once looked at, a name taken again is written as it stands.
        return facts.looked_again ? Way::copy_in_place : Way::look_again;
    case Move::directory_gone:
        return Way::fail_cannot_open;
    case Move::old_file_gone:
        // The new file is the only copy of anything now: it is never removed.
        return Way::move_to_free_name;
    case Move::not_tried:
    case Move::failed:
        break;
    }
    return Way::fail_write;
}

// The output opened as "wb" opens it, then written, then closed.
Way in_place(const OutputFacts& facts) {
    if (facts.in_place == Open::refused) {
        return Way::fail_cannot_open;
    }
    if (facts.write_failed) {
        return Way::fail_write;
    }
    return facts.image_complete ? Way::done : Way::write_in_place;
}

// The new file, complete: on the disk where it must be, then moved.
Way complete_new_file(const Stance& stance, const OutputFacts& facts) {
    const bool flushed = facts.exists || stance.new_names_are_flushed;
    switch (facts.flush) {
    case Flush::not_tried:
        return flushed ? Way::make_durable : Way::close_new_file;
    case Flush::closed_only:
        // A name taken meanwhile by an existing file has something to lose.
        if (flushed) {
            return Way::make_durable;
        }
        break;
    case Flush::failed:
        return Way::fail_write;
    case Flush::done:
    // Where there is no such call there is no such promise either.
    case Flush::unsupported:
        break;
    }
    if (facts.exists && stance.holders_stop_the_move && !facts.holders_looked_for_again) {
        return Way::look_for_holders;
    }
    return Way::move;
}

} // namespace

Way choose_way(const Stance& stance, const OutputFacts& facts) {
    if (facts.copy != Copy::not_tried) {
        return after_copy(facts.copy);
    }
    if (facts.move_to_free_name != Move::not_tried) {
        return facts.move_to_free_name == Move::done ? Way::done : Way::fail_keep_new_file;
    }
    if (facts.move != Move::not_tried) {
        return after_move(facts);
    }
    if (facts.in_place != Open::not_tried) {
        return in_place(facts);
    }
    if (facts.write_failed) {
        return Way::fail_write;
    }
    // What tells once the image is complete is left to "wb" all the same.
    const Way as_wb = facts.image_complete ? Way::copy_in_place : Way::open_in_place;
    if (could_tell(stance, facts)) {
        return as_wb;
    }
    switch (facts.create) {
    case Create::not_tried:
        return Way::make_new_file;
    case Create::no_room:
        // Writing in place would lose the old file to the full disk; a new
        // name is left to "wb", which gives its own answer.
        return facts.exists ? Way::fail_write : as_wb;
    case Create::failed:
    // A copy would write the image twice, and show the name part-written as
    // long as writing it there once does: "wb" writes it once.
    case Create::no_whole_name:
        return as_wb;
    case Create::made:
        break;
    }
    if (!is(facts.new_file_carries_all)) {
        return as_wb;
    }
    return facts.image_complete ? complete_new_file(stance, facts) : Way::write_new_file;
}

OutputFacts seen_again(const OutputFacts& before, const OutputFacts& now) {
    OutputFacts facts = now;
    facts.create = before.create;
    facts.write_failed = before.write_failed;
    facts.image_complete = before.image_complete;
    facts.flush = before.flush;
    facts.looked_again = true;
    return facts;
}

Outcome outcome_of(Way way) {
    switch (way) {
    case Way::done:
        return Outcome::written;
    case Way::fail_cannot_open:
        return Outcome::cannot_open;
    default:
        return Outcome::write_failed;
    }
}

} // namespace orvantis::output_rule
