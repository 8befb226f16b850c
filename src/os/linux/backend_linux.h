#pragma once

// What the two halves of the Linux backend share: the output and the new
// file as the backend keeps them, and the search for the output's name.
// observe_linux.cpp opens the output and sees what it is; replace_linux.cpp
// makes the new file, puts it in place or copies it, and cleans up.

#include <sys/stat.h>

#include <string>

#include "os/linux/name_linux.h"
#include "output/output_system.h"

namespace orvantis::output_system {

struct Output {
    std::string path;
    int descriptor = -1;   // the output, opened for writing, not emptied
    struct stat status {}; // the output's, while it exists
    bool exists = false;
    bool created = false; // by this run, so that a failed run removes it
    int directory = -1;   // the directory holding its name, once found
    std::string name;     // the name there
    // Its directory's: a name made there cannot be removed again.
    bool append_only_directory = false;
};

struct Replacement {
    int descriptor = -1;
    int directory = -1;          // the output's, which outlives this, unless owned
    bool owns_directory = false; // kept from an output looked at again
    std::string name;            // the name this run gave it, while it has one
    bool unnamed = false;        // made without a name, given one when complete
    struct stat status {};
};

// Keeps the directory and name of the file that the output path was
// opened as, where they can be found.
Located locate(Output& output);

} // namespace orvantis::output_system
