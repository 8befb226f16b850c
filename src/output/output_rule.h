#pragma once

// When the output is replaced by a new file, and when it is written in place
// as the C mode "wb" writes it. This is the one rule for every system: a
// backend only reports what it sees of the output and what came of each
// step, and what it cannot see counts as something by which a new file
// could be told from the old one. The rule is asked again after each step,
// and every answer comes from it.

namespace orvantis::output_rule {

// One thing a backend looked at. Unknown where it could not look.
enum class Seen : unsigned char { unknown, yes, no };
// What a backend saw of a question it could answer.
constexpr Seen seen(bool fact) { return fact ? Seen::yes : Seen::no; }

// Why no new file could be made beside the output.
enum class CreateFailure : unsigned char {
    none,
    no_room, // the disk is full, or the quota spent
    other,   // refused, or anything else
};

// What came of putting the complete new file in the output's place.
enum class Move : unsigned char {
    not_tried,
    done,
    refused,        // the system would not, and the old file is as it was
    name_taken,     // something came to stand at a name that was free
    directory_gone, // the directory of a name that was free went meanwhile
    failed,         // the sync, a close or the move failed
};

struct OutputFacts {
    bool exists = false; // the path led to a file when it was opened

    // Of an existing output.
    Seen regular_file = Seen::unknown; // not a device, FIFO, pipe or directory
    Seen one_name = Seen::unknown;     // no other hard link to it
    // Mode bits or attributes under which a write follows rules of its own:
    // setuid and setgid, which it clears; read-only, hidden or system on
    // Windows, where "wb" itself may refuse.
    Seen special_mode_bits = Seen::unknown;
    Seen file_capabilities = Seen::unknown; // which a write clears
    // The file system keeps for the file what the system's calls do not
    // show, and so cannot be given to a new file and read back: a Linux
    // file's owner, mode, extended attributes and ACL, seen through the
    // Windows calls of a compatibility layer.
    Seen keeps_unseen = Seen::unknown;
    Seen mount_point = Seen::unknown; // something is mounted on it
    // Another program holds it so that the system will not rename over it,
    // or has it mapped, which the system will not let "wb" empty.
    Seen held = Seen::unknown;
    // Of the name, existing or not.
    Seen reached_by_descriptor = Seen::unknown; // a standard stream, or a link for a descriptor
    Seen name_found = Seen::unknown;            // the directory entry, through any links
    Seen rename_allowed = Seen::unknown;        // the new file may take the name, ours be removed

    // Of the new file, once tried.
    bool new_file_made = false;
    CreateFailure create_failure = CreateFailure::none;
    Seen new_file_carries_all = Seen::unknown; // owner, mode, attributes, ACL, streams, flags

    // Of the end of the run.
    bool image_complete = false; // every byte is written and flushed
    Move move = Move::not_tried;
    bool looked_again = false; // at a name taken during the run
};

enum class Way {
    write_in_place,   // a new file could be told from the old one: "wb"
    make_new_file,    // nothing tells so far: make the new file and ask again
    replace,          // write the new file; once complete, move it in place
    copy_in_place,    // the complete image goes into the output as "wb" writes it
    look_again,       // something new stands at the name: what it is decides
    done,             // the new file is in place
    fail_no_room,     // the disk holds the old output but no second copy
    fail_cannot_open, // "wb" could not have opened the output either
    fail_write,       // the old output, if any, is kept as it was
};

Way choose_way(const OutputFacts& facts);

} // namespace orvantis::output_rule
