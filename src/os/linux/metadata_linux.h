#pragma once

// Giving a new file what an old one carries, so that nobody can tell it from
// the old file written in place: owner, group, mode, extended attributes and
// access ACL, and the inode flags and quota project that a user sets.

#include <sys/stat.h>

namespace orvantis::output_system {

// Gives the file open as to, whose status is made, what the file open as
// from, whose status is old, carries; made is updated. False where any of it
// could not be given.
bool copy_metadata(const struct stat& old, int from, int to, struct stat& made);

} // namespace orvantis::output_system
