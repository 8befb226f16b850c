#pragma once

// The few calls on file descriptors that the reader and the output file
// share, one implementation for POSIX systems and one for Windows. Every
// call is retried when a signal interrupts it.

#include <cstddef>
#include <cstdint>

namespace orvantis::file_io {

// -1 when the file cannot be opened, or when it is a directory.
int open_for_reading(const char* path);

// Bytes read, 0 at end of file, -1 on error.
long long read_some(int descriptor, std::uint8_t* destination, std::size_t size);
// True when every byte was written.
bool write_all(int descriptor, const std::uint8_t* source, std::size_t size);
// Both pieces, in order, in as few calls as the system allows.
bool write_both(int descriptor, const std::uint8_t* first, std::size_t first_size,
                const std::uint8_t* second, std::size_t second_size);

enum class Seek { done, cannot_seek, failed };
Seek seek_to(int descriptor, std::uint64_t position);

// Lengthens a regular file by count zero bytes from its position, which must
// be its end, and moves to the new end: a hole where the file system has them.
bool extend(int descriptor, std::uint64_t count);

bool is_regular(int descriptor);
bool close(int descriptor);

} // namespace orvantis::file_io
