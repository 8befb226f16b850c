#pragma once

// Finding the directory entry of a file that a path was opened as, by
// following the path's links by hand.

#include <sys/stat.h>

#include <string>

namespace orvantis::output_system {

enum class Located {
    found,
    behind_descriptor, // a link for a descriptor, such as a pipe's: no name
    not_found,
};

struct FoundName {
    int directory = -1; // the directory holding the name, the caller's to close
    std::string name;
};

// Follows the links of path from the directory it names to the file whose
// status is file, and keeps that file's directory and name in found. A name
// is trusted only where it leads to that very file.
Located find_name(const std::string& path, const struct stat& file, FoundName& found);

// Opens the directory path, relative to the directory at, for use as a
// place to work in ("" is at itself).
int open_directory(int at, const std::string& path);

// Whether the directory holds links for descriptors rather than names.
bool in_descriptor_links(int directory);

} // namespace orvantis::output_system
