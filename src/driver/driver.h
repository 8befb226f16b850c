#pragma once

// The whole run of the converter: banner, command line, the fixed order in
// which files are opened and stages run, the messages and the exit status.

#include <cstdio>

namespace orvantis {

inline constexpr int success_status = 0;
// All bits set; 255 where only 8 bits of a status are kept.
inline constexpr int failure_status = -1;

void print_banner(std::FILE* out);

// The body of main: converts argv[1] into argv[2] with the palette "q2.pal"
// from the working directory, and returns the exit status. The banner goes
// to out and a failure's one line to err.
int run_conversion(int argc, char* argv[], std::FILE* out, std::FILE* err);
int run_conversion(int argc, char* argv[]);

} // namespace orvantis
