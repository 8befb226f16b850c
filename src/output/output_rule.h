#pragma once

// When the output is replaced by a new file, and when it is written in place
// as the C mode "wb" writes it. This is the one rule for every system, a
// pure function of what a backend observed of the output, of the step the
// run has reached and of what came of it; every answer, the run's outcome
// included, comes from it.
//
// The words used here and in the backends:
//
//   tells        a fact by which a new file could be told from the old one,
//                or by which "wb" would write elsewhere than into a file at
//                the name: another kind of file, a second name, a holder
//   could tell   what a backend did not or cannot see: it counts as telling
//   carries all  the new file shows everything the old one keeps: owner,
//                group, mode, attributes, ACL, streams, flags
//   stance       what holds on a platform for every file, whatever was seen:
//                one named value for each backend, each with its reason
//   step         one thing the run does through its backend; its answer and
//                what was observed decide the next, by one table

#include <cstddef>

namespace orvantis::output_rule {

// One thing a backend looked at. Unknown where it could not look.
enum class Seen : unsigned char { unknown, yes, no };
// What a backend saw of a question it could answer.
constexpr Seen seen(bool fact) { return fact ? Seen::yes : Seen::no; }

// What holds on a platform for every file, written once where the platform's
// backend is, each with its reason there.
struct Stance {
    // Some outputs can be replaced at all: the backend makes new files.
    bool replaces = true;
    // A program that holds the old file open can stop the move, and is
    // looked for; where a holder simply keeps the old file, it is not.
    bool holders_stop_the_move = true;
    // The system's calls show everything a file keeps. Not so where they
    // are carried out on another system's file system, which keeps an
    // owner, a mode, extended attributes and ACLs that they do not show.
    bool calls_show_what_files_keep = true;
    // A new file is given the old one's extended attributes.
    bool new_file_gets_extended_attributes = true;
    // Whether the directory lets the name be replaced shows before the
    // move; where it shows only when the move is tried, a refusal leaves
    // the old file as it was.
    bool rename_rights_show_before = true;
};

// What a backend observed of the output and its name: when the run opened
// it, and again after the name was taken during the run.
struct Observed {
    bool exists = false; // the path led to a file when it was opened

    // Of an existing output.
    Seen regular_file = Seen::unknown; // not a device, FIFO, pipe or directory
    Seen one_name = Seen::unknown;     // no other hard link to it
    // Mode bits or attributes under which a write follows rules of its own:
    // setuid and setgid, which it clears; read-only, hidden or system on
    // Windows, where "wb" itself may refuse.
    Seen special_mode_bits = Seen::unknown;
    Seen file_capabilities = Seen::unknown;   // which a write clears
    Seen extended_attributes = Seen::unknown; // the file carries some
    Seen permissions_read = Seen::unknown;    // its owner, group and permissions were read
    Seen mount_point = Seen::unknown;         // something is mounted on it
    // Another program holds it so that the system will not rename over it,
    // or has it mapped, which the system will not let "wb" empty.
    Seen held = Seen::unknown;
    // Of the name, existing or not.
    Seen reached_by_descriptor = Seen::unknown; // a standard stream, or a link for a descriptor
    Seen name_found = Seen::unknown;            // the directory entry, through any links
    Seen rename_allowed = Seen::unknown;        // the new file may take the name, ours be removed
};

// The run's progress: the step it takes next, or how it ended. The image is
// written by the caller in the two write steps.
enum class Step : unsigned char {
    observe,        // the output opened as "wb" would open it, and looked at
    open_in_place,  // a new file could be told from the old one: opened as "wb"
    write_in_place, // the image goes into the output, as "wb" writes it
    make_new_file,  // nothing tells: the new file, given all the old one keeps
    write_new_file, // the image goes into the new file
    finish,         // complete: forced to the disk over an existing file, closed
    move,           // the new file takes the output's place
    look_again,     // something came to stand at a name that was free
    finish_again,   // as finish, for what stands there now
    move_again,     // the second move, and the last
    copy_in_place,  // the complete image goes into the output as "wb" writes it
    written,        // the end: the image is at the name, or written into it
    cannot_open,    // the end: "wb" could not have opened the output either
    write_failed,   // the end: the old output, if any, is kept as it was
};

// What came of a step.
enum class Answer : unsigned char {
    done,
    no_room, // the disk is full, or the quota spent
    // The system would not, and the output is as it was; of a new file,
    // that it cannot be given all that the old one keeps.
    refused,
    name_taken,     // something came to stand at a name that was free
    directory_gone, // the directory of a name that was free went meanwhile
    failed,         // anything else; an existing output is as it was
};

// Where what was observed decides beside the answer.
enum class When : unsigned char {
    always,
    something_tells, // a new file could be told from the old one, or the name could tell
    output_exists,
};

// One line of the table: after step, given answer, and when so, the run
// takes next. The first line that fits decides; an answer that no line
// names ends the run with write_failed, which keeps an existing output.
struct Transition {
    Step step;
    Answer answer;
    When when;
    Step next;
};

// Every line, in the order of the steps.
struct Lines {
    const Transition* first;
    std::size_t count;
    const Transition* begin() const { return first; }
    const Transition* end() const { return first + count; }
};
Lines transitions();

// The step that follows answer to step, for an output last observed so.
Step next_step(const Stance& stance, const Observed& observed, Step step, Answer answer);

// Whether the run ends at step.
constexpr bool ends(Step step) {
    return step == Step::written || step == Step::cannot_open || step == Step::write_failed;
}

// What the run tells its user of the output.
enum class Outcome { written, cannot_open, write_failed };
// The outcome of a step that ends the run; write_failed for any other.
Outcome outcome_of(Step step);

// The platforms' stances, each backend's one value. Built from the defaults
// above, so that each says only where it differs.

// Linux renames over a file that others hold open, and they keep the old
// one, so holders are not looked for. Its calls show everything a file
// carries, and the new file is given every extended attribute.
constexpr Stance linux_stance = [] {
    Stance stance;
    stance.holders_stop_the_move = false;
    return stance;
}();

// Windows renames over no file that another program holds, and shows that
// only to an open that shares nothing. ReplaceFileW keeps no extended
// attributes, and whether the directory allows the move shows only when it
// is tried: a refused ReplaceFileW leaves the old file as it was.
constexpr Stance windows_stance = [] {
    Stance stance;
    stance.new_file_gets_extended_attributes = false;
    stance.rename_rights_show_before = false;
    return stance;
}();

// The Windows calls carried out by wine, on a Linux file system whose
// owners, modes, extended attributes and ACLs they do not show: no new file
// can be given them and read back, so every existing file could tell.
constexpr Stance wine_stance = [] {
    Stance stance;
    stance.calls_show_what_files_keep = false;
    stance.new_file_gets_extended_attributes = false;
    stance.rename_rights_show_before = false;
    return stance;
}();

// POSIX has no call that lists every extended attribute, ACL or flag that
// a file carries, so no new file is known to match the old one.
constexpr Stance posix_stance = [] {
    Stance stance;
    stance.replaces = false;
    return stance;
}();

} // namespace orvantis::output_rule
