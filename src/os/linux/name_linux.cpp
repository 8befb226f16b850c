// Names on Linux, where the links in /proc stand for whatever a descriptor
// holds, a pipe or a deleted file among them: what they lead to has no name
// to replace.

#include "os/linux/name_linux.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "os/posix/posix_calls.h"

namespace orvantis::output_system {

using posix_calls::close_quietly;
using posix_calls::open_retrying;
using posix_calls::plain_name;
using posix_calls::same_file;
using posix_calls::split_path;

namespace {

constexpr int max_link_hops = 40; // as many as the system follows

// Links in /proc give 64 as their size whatever their length, so the size
// is not trusted.
std::string read_link(int directory, const std::string& name) {
    std::string target(256, '\0');
    for (;;) {
        const ssize_t length = readlinkat(directory, name.c_str(), target.data(), target.size());
        if (length <= 0) {
            return {};
        }
        if (static_cast<std::size_t>(length) < target.size()) {
            target.resize(static_cast<std::size_t>(length));
            return target;
        }
        if (target.size() > 1U << 16) {
            return {};
        }
        target.resize(2 * target.size());
    }
}

} // namespace

int open_directory(int at, const std::string& path) {
    return open_retrying(at, path.empty() ? "." : path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

bool in_descriptor_links(int directory) {
    struct statfs status {};
    return fstatfs(directory, &status) == 0 && status.f_type == PROC_SUPER_MAGIC;
}

Located find_name(const std::string& path, const struct stat& file, FoundName& found) {
    auto [directory_path, name] = split_path(path);
    int directory = open_directory(AT_FDCWD, directory_path);
    Located located = Located::not_found;
    for (int hop = 0; directory >= 0 && hop <= max_link_hops; ++hop) {
        struct stat status {};
        if (in_descriptor_links(directory)) {
            located = Located::behind_descriptor;
            break;
        }
        if (!plain_name(name) ||
            fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            break;
        }
        if (!S_ISLNK(status.st_mode)) {
            if (!same_file(status, file)) {
                break;
            }
            found.directory = directory;
            found.name = name;
            return Located::found;
        }
        const std::string target = read_link(directory, name);
        if (target.empty()) {
            break;
        }
        auto [next_directory, next_name] = split_path(target);
        name = next_name;
        if (!next_directory.empty()) {
            const int next = open_directory(next_directory.front() == '/' ? AT_FDCWD : directory,
                                            next_directory);
            close_quietly(directory);
            directory = next;
        }
    }
    close_quietly(directory);
    return located;
}

} // namespace orvantis::output_system
