#pragma once

// When the output is replaced by a new file, and when it is written in place
// as the C mode "wb" writes it. This is the one rule for every system: a
// backend only reports what it saw of the output and what came of each
// step, a platform's stance says what holds there whatever the file, and
// what a backend cannot see counts as something by which a new file could
// be told from the old one. The rule is asked again after each step, and
// every answer, the run's outcome included, comes from it.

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
    // A new file that takes a name that was free is forced to the disk
    // first. Only an existing file has anything to lose.
    bool new_names_are_flushed = false;
};

// What came of making the new file beside the output.
enum class Create : unsigned char {
    not_tried,
    made,
    no_room, // the disk is full, or the quota spent
    failed,  // refused, or anything else
    // Made for a name that was free, on a file system that could give the
    // new file that name only by a copy into it: it has no links, and no
    // rename that replaces nothing.
    no_whole_name,
};

// What came of opening the output itself, as "wb" opens it.
enum class Open : unsigned char { not_tried, opened, refused };

// What came of forcing the complete new file to the disk, and closing it
// where the system renames no open file or reports late failures there.
enum class Flush : unsigned char {
    not_tried,
    closed_only, // not forced, as a new name is not
    done,
    unsupported, // the file system or device has no such call
    failed,
};

// What came of putting the complete new file in the output's place.
enum class Move : unsigned char {
    not_tried,
    done,
    refused,        // the system would not, and the old file is as it was
    name_taken,     // something came to stand at a name that was free
    directory_gone, // the directory of a name that was free went meanwhile
    old_file_gone,  // the old file is gone, the new one still under its own name
    failed,         // the move failed, the old file as it was
};

// What came of copying the complete image into the output itself.
enum class Copy : unsigned char { not_tried, done, cannot_open, failed };

struct OutputFacts {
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
    bool holders_looked_for_again = false; // just before the move
    // Of the name, existing or not.
    Seen reached_by_descriptor = Seen::unknown; // a standard stream, or a link for a descriptor
    Seen name_found = Seen::unknown;            // the directory entry, through any links
    Seen rename_allowed = Seen::unknown;        // the new file may take the name, ours be removed

    // Of the new file, once tried.
    Create create = Create::not_tried;
    Seen new_file_carries_all = Seen::unknown; // owner, mode, attributes, ACL, streams, flags

    // Of the output written in place.
    Open in_place = Open::not_tried;

    // Of the end of the run.
    bool write_failed = false;   // a write of the image, or its close
    bool image_complete = false; // every byte is written
    Flush flush = Flush::not_tried;
    Move move = Move::not_tried;
    Move move_to_free_name = Move::not_tried; // after the old file went
    bool looked_again = false;                // at a name taken during the run
    Copy copy = Copy::not_tried;
};

enum class Way {
    open_in_place,      // a new file could be told from the old one: open it as "wb"
    write_in_place,     // the image goes into the output, as "wb" writes it
    make_new_file,      // nothing tells so far: make the new file and ask again
    write_new_file,     // the image goes into the new file
    close_new_file,     // complete: closed, where the system needs it, not forced
    make_durable,       // complete: forced to the disk, before it takes the name
    look_for_holders,   // just before the move, where a holder stops it
    move,               // the new file takes the output's place
    move_to_free_name,  // the old file went: the new one takes its free name
    look_again,         // something new stands at the name: what it is decides
    copy_in_place,      // the complete image goes into the output as "wb" writes it
    done,               // the image is at the name, or written into it
    fail_cannot_open,   // "wb" could not have opened the output either
    fail_write,         // the old output, if any, is kept as it was
    fail_keep_new_file, // the old file is gone; the image stays under its own name
};

Way choose_way(const Stance& stance, const OutputFacts& facts);

// What stands at the name now, looked at after it was taken during the run,
// with what the run itself has done so far.
OutputFacts seen_again(const OutputFacts& before, const OutputFacts& now);

// What the run tells its user of the output.
enum class Outcome { written, cannot_open, write_failed };
// The outcome of a way that ends the run, written for done.
Outcome outcome_of(Way way);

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
