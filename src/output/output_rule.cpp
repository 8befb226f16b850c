#include "output/output_rule.h"

namespace orvantis::output_rule {

namespace {

bool is(Seen seen) { return seen == Seen::yes; }
bool is_not(Seen seen) { return seen == Seen::no; }

// Anything "wb" would show that a new file in its place would not: another
// kind of file, another name that keeps the old bytes, what a write itself
// clears, what the new file could not be given, a mounted file, a holder.
bool old_file_could_tell(const OutputFacts& facts) {
    return !is(facts.regular_file) || !is(facts.one_name) || !is_not(facts.special_mode_bits) ||
           !is_not(facts.file_capabilities) || !is_not(facts.keeps_unseen) ||
           !is_not(facts.mount_point) || !is_not(facts.held);
}

// A reader behind a descriptor, a name not found or not to be renamed over.
bool name_could_tell(const OutputFacts& facts) {
    return !is_not(facts.reached_by_descriptor) || !is(facts.name_found) ||
           !is(facts.rename_allowed);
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
    case Move::not_tried:
    case Move::failed:
        break;
    }
    return Way::fail_write;
}

} // namespace

Way choose_way(const OutputFacts& facts) {
    if (facts.move != Move::not_tried) {
        return after_move(facts);
    }
    // What tells once the image is complete is left to "wb" all the same.
    const Way in_place = facts.image_complete ? Way::copy_in_place : Way::write_in_place;
    if ((facts.exists && old_file_could_tell(facts)) || name_could_tell(facts)) {
        return in_place;
    }
    if (!facts.new_file_made) {
        switch (facts.create_failure) {
        case CreateFailure::none:
            return Way::make_new_file;
        case CreateFailure::no_room:
            // Writing in place would lose the old file to the full disk; a
            // new name is left to "wb", which gives its own answer.
            return facts.exists ? Way::fail_no_room : Way::write_in_place;
        case CreateFailure::other:
            break;
        }
        return Way::write_in_place;
    }
    return is(facts.new_file_carries_all) ? Way::replace : in_place;
}

} // namespace orvantis::output_rule
