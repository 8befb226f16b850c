#pragma once

// When the output is replaced by a new file, and when it is written in place
// as the C mode "wb" writes it. This is the one rule for every system: a
// backend only reports what it sees of the output, and what it cannot see
// counts as something by which a new file could be told from the old one.

namespace orvantis::output_rule {

// One thing a backend looked at. Unknown where it could not look.
enum class Seen : unsigned char { unknown, yes, no };

struct OutputFacts {
    bool exists = false; // the path led to a file when it was opened

    // Of an existing output.
    Seen regular_file = Seen::unknown; // not a device, FIFO or directory
    Seen one_name = Seen::unknown;     // no other hard link to it
    // Mode bits or attributes under which a write follows rules of its own:
    // setuid and setgid, which it clears; read-only, hidden or system on
    // Windows, where "wb" itself may refuse.
    Seen special_mode_bits = Seen::unknown;
    Seen reached_by_descriptor = Seen::unknown; // a standard stream, or a link for a descriptor
    Seen mount_point = Seen::unknown;           // something is mounted on it
    // Of the name, existing or not.
    Seen name_found = Seen::unknown;     // the directory entry that holds it, through any links
    Seen rename_allowed = Seen::unknown; // the new file may take the name, and ours be removed

    // Of the new file, once made beside the output.
    bool new_file_made = false;
    Seen new_file_carries_all = Seen::unknown; // owner, mode, attributes, ACL, streams, flags
};

enum class Way {
    write_in_place, // a new file could be told from the old one
    make_new_file,  // nothing tells so far: make the new file and look again
    replace,        // the complete new file takes the output's name
};

Way choose_way(const OutputFacts& facts);

} // namespace orvantis::output_rule
