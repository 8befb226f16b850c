// The Linux backend, first half: the output opened, seen and written in
// place, and the run's files cleaned up, in the order of the interface
// (open_output, observe, open_in_place, abandon, then the closer), each
// step's helpers just above it. Linux shows everything of a file that a
// new one must be given: its attributes, ACLs and inode flags.
//
// The system resolves the output path itself, with its own rules for links
// (protected_symlinks, protected_regular, loops) and permissions, and its
// answer decides: the path is opened for writing as "wb" would open it, only
// without truncation. Only then is the file's name looked for, by following
// links by hand from the directory the path names, and a name is trusted
// only where it leads to the very file that the system opened. All later
// work is relative to a descriptor of that directory, so that no path is
// built as text and a directory moved meanwhile cannot redirect the rename.

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "os/linux/backend_linux.h"
#include "os/linux/name_linux.h"
#include "os/posix/posix_calls.h"
#include "output/output_system.h"

namespace orvantis::output_system {

using output_rule::Answer;
using output_rule::Seen;
using output_rule::seen;
using posix_calls::close_quietly;
using posix_calls::open_retrying;
using posix_calls::plain_name;
using posix_calls::remove_if_ours;
using posix_calls::retrying;
using posix_calls::same_file;
using posix_calls::split_path;

Located locate(Output& output) {
    FoundName found;
    const Located located = find_name(output.path, output.status, found);
    if (located == Located::found) {
        output.directory = found.directory;
        output.name = std::move(found.name);
    }
    return located;
}

OutputHandle open_output(const char* path) {
    OutputHandle output(new Output{});
    output->path = path;
    for (int attempt = 0; attempt < 2; ++attempt) {
        int probe = open_retrying(AT_FDCWD, path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (probe >= 0) {
            if (fstat(probe, &output->status) == 0 &&
                (S_ISREG(output->status.st_mode) || S_ISFIFO(output->status.st_mode))) {
                // "wb" creates, and a create is refused in places that a
                // plain open is not, such as another user's file in a
                // sticky world-writable directory.
                const int checked =
                    open_retrying(AT_FDCWD, path, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
                close_quietly(probe);
                probe = checked;
            }
            if (probe < 0 || fstat(probe, &output->status) != 0) {
                close_quietly(probe);
                return nullptr;
            }
            output->descriptor = probe;
            output->exists = true;
            return output;
        }
        if (errno != ENOENT) {
            return nullptr;
        }
        const auto [directory_path, name] = split_path(output->path);
        if (!plain_name(name)) {
            return output; // opening it in place gives the answer of "wb"
        }
        int directory = open_directory(AT_FDCWD, directory_path);
        struct stat status {};
        if (directory < 0) {
            return nullptr;
        }
        if (fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) {
                close_quietly(directory);
                return nullptr;
            }
            output->directory = directory;
            output->name = name;
            return output;
        }
        close_quietly(directory);
        if (S_ISLNK(status.st_mode)) {
            // A link to a missing file: "wb" makes the file, where the
            // system allows it.
            output->descriptor =
                open_retrying(AT_FDCWD, path, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
            if (output->descriptor < 0 || fstat(output->descriptor, &output->status) != 0) {
                return nullptr;
            }
            output->exists = true;
            output->created = true;
            return output;
        }
        // The name came into being meanwhile: look again.
    }
    return nullptr;
}

namespace {

// Whoever has a standard stream open on the file must see the image in it.
bool is_standard_stream(const struct stat& file) {
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        struct stat status {};
        if (fstat(descriptor, &status) == 0 && same_file(status, file)) {
            return true;
        }
    }
    return false;
}

bool may_override_sticky() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    return syscall(SYS_capget, &header, data) == 0 &&
           (data[CAP_FOWNER / 32].effective & (1U << (CAP_FOWNER % 32))) != 0;
}

// Whether the directory lets us rename over the output's name and remove a
// name of our own: a new name that could not be removed again would be
// worse than writing in place.
bool directory_allows_rename(const Output& output, const struct statx& directory) {
    if ((directory.stx_attributes & (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE)) != 0 ||
        faccessat(output.directory, ".", W_OK | X_OK, AT_EACCESS) != 0) {
        return false;
    }
    // In a sticky directory such as /tmp only the owner of a file or of the
    // directory renames over the file.
    const uid_t user = geteuid();
    return (directory.stx_mode & S_ISVTX) == 0 || output.status.st_uid == user ||
           directory.stx_uid == user || may_override_sticky();
}

bool is_mount_point(const Output& output, const struct statx& directory) {
    struct statx file {};
    if (statx(output.directory, output.name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &file) !=
        0) {
        return true;
    }
    return (file.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0 ||
           file.stx_dev_major != directory.stx_dev_major ||
           file.stx_dev_minor != directory.stx_dev_minor ||
           ((file.stx_mask & directory.stx_mask & STATX_MNT_ID) != 0 &&
            file.stx_mnt_id != directory.stx_mnt_id);
}

// A write clears a file's capabilities, which a new file given its
// attributes would keep.
Seen has_capabilities(int descriptor) {
    if (fgetxattr(descriptor, "security.capability", nullptr, 0) >= 0) {
        return Seen::yes;
    }
    return errno == ENODATA || errno == ENOTSUP ? Seen::no : Seen::unknown;
}

output_rule::Observed observe_existing(Output& output) {
    output_rule::Observed facts;
    facts.exists = true;
    const struct stat& old = output.status;
    facts.regular_file = seen(S_ISREG(old.st_mode));
    facts.one_name = seen(old.st_nlink == 1);
    facts.special_mode_bits = seen((old.st_mode & (S_ISUID | S_ISGID)) != 0);
    facts.file_capabilities = has_capabilities(output.descriptor);
    // Owner, group and mode, as the open file shows them.
    facts.permissions_read = Seen::yes;
    const Located located = locate(output);
    facts.reached_by_descriptor =
        seen(is_standard_stream(old) || located == Located::behind_descriptor);
    facts.name_found = seen(located == Located::found);
    struct statx directory {};
    if (located != Located::found || statx(output.directory, "", AT_EMPTY_PATH,
                                           STATX_BASIC_STATS | STATX_MNT_ID, &directory) != 0) {
        return facts;
    }
    facts.rename_allowed = seen(directory_allows_rename(output, directory));
    facts.mount_point = seen(is_mount_point(output, directory));
    return facts;
}

output_rule::Observed observe_missing(Output& output) {
    output_rule::Observed facts;
    facts.name_found = seen(output.directory >= 0);
    struct statx directory {};
    if (output.directory < 0 || statx(output.directory, "", AT_EMPTY_PATH, 0, &directory) != 0) {
        return facts;
    }
    facts.reached_by_descriptor = seen(in_descriptor_links(output.directory));
    facts.rename_allowed = seen((directory.stx_attributes & STATX_ATTR_IMMUTABLE) == 0);
    // In an append-only directory a name can be added but not removed, so
    // only an unnamed file will do.
    output.append_only_directory = (directory.stx_attributes & STATX_ATTR_APPEND) != 0;
    return facts;
}

} // namespace

output_rule::Stance stance() { return output_rule::linux_stance; }

output_rule::Observed observe(Output& output) {
    return output.exists ? observe_existing(output) : observe_missing(output);
}

Opened open_in_place(Output& output) {
    if (output.descriptor >= 0) {
        int descriptor = std::exchange(output.descriptor, -1);
        if (S_ISREG(output.status.st_mode) &&
            retrying([descriptor] { return ftruncate(descriptor, 0); }) != 0) {
            close_quietly(descriptor);
            return {};
        }
        return {Answer::done, descriptor};
    }
    // A file made here, and only that, is this run's to remove again. It is
    // made in the directory that was looked at, where that was found: one
    // made at the same path meanwhile is not where "wb" opened the name.
    constexpr int flags = O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC;
    const bool in_directory = output.directory >= 0 && !output.name.empty();
    const int at = in_directory ? output.directory : AT_FDCWD;
    const char* name = in_directory ? output.name.c_str() : output.path.c_str();
    int descriptor = open_retrying(at, name, flags | O_EXCL, 0666);
    const bool made = descriptor >= 0;
    if (!made && errno == EEXIST) {
        descriptor = open_retrying(at, name, flags | O_TRUNC, 0666);
    }
    if (descriptor < 0) {
        return {};
    }
    if (fstat(descriptor, &output.status) != 0 || S_ISDIR(output.status.st_mode)) {
        close_quietly(descriptor);
        return {};
    }
    output.exists = true;
    output.created = made;
    return {Answer::done, descriptor};
}

void abandon(Output& output) noexcept {
    if (!output.created || (output.directory < 0 && locate(output) != Located::found)) {
        return;
    }
    remove_if_ours(output.directory, output.name, output.status);
}

void OutputCloser::operator()(Output* output) const noexcept {
    close_quietly(output->descriptor);
    close_quietly(output->directory);
    delete output;
}

} // namespace orvantis::output_system
