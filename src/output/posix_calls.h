#pragma once

// Small helpers over POSIX.1-2008 calls that every POSIX output backend
// uses. Each call is retried when a signal interrupts it.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "reading/file_io.h"

namespace orvantis::posix_calls {

inline int open_retrying(int directory, const char* path, int flags, mode_t mode = 0) {
    int descriptor = -1;
    do {
        descriptor = ::openat(directory, path, flags, mode);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

inline void close_quietly(int& descriptor) {
    if (descriptor >= 0) {
        file_io::close(descriptor);
        descriptor = -1;
    }
}

inline bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace orvantis::posix_calls
