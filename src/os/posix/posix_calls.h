#pragma once

// Small helpers over POSIX.1-2008 calls that the POSIX file calls and every
// POSIX output backend use. Each call is retried when a signal interrupts
// it, by the one loop here.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "file_io/file_io.h"
#include "os/shared/path_names.h"

namespace orvantis::posix_calls {

// Calls call until a signal no longer interrupts it; its last answer.
template <typename Call> auto retrying(Call call) {
    auto answer = call();
    while (answer < 0 && errno == EINTR) {
        answer = call();
    }
    return answer;
}

inline int open_retrying(int directory, const char* path, int flags, mode_t mode = 0) {
    return retrying([=] { return ::openat(directory, path, flags, mode); });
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

inline bool is_separator(char c) { return c == '/'; }

inline std::pair<std::string, std::string> split_path(const std::string& path) {
    return path_names::split_path(path, is_separator);
}

using path_names::plain_name;

// Removes name from directory only while it still leads to the file whose
// status is ours: another program may have put its own file there since.
// Whether it was removed.
inline bool remove_if_ours(int directory, const std::string& name, const struct stat& ours) {
    struct stat status {};
    return !name.empty() && fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_file(status, ours) && unlinkat(directory, name.c_str(), 0) == 0;
}

} // namespace orvantis::posix_calls
