#include "output/output_rule.h"

namespace orvantis::output_rule {

namespace {

bool is(Seen seen) { return seen == Seen::yes; }
bool is_not(Seen seen) { return seen == Seen::no; }

// Anything "wb" would show that a new file in its place would not: another
// kind of file, another name that keeps the old bytes, mode bits that the
// write itself clears, a reader behind a descriptor, a mounted file.
bool old_file_could_tell(const OutputFacts& facts) {
    return !is(facts.regular_file) || !is(facts.one_name) || !is_not(facts.special_mode_bits) ||
           !is_not(facts.reached_by_descriptor) || !is_not(facts.mount_point);
}

} // namespace

Way choose_way(const OutputFacts& facts) {
    if ((facts.exists && old_file_could_tell(facts)) || !is(facts.name_found) ||
        !is(facts.rename_allowed)) {
        return Way::write_in_place;
    }
    if (!facts.new_file_made) {
        return Way::make_new_file;
    }
    return is(facts.new_file_carries_all) ? Way::replace : Way::write_in_place;
}

} // namespace orvantis::output_rule
