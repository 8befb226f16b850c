// The output's system calls on Linux, which shows everything of a file that a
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
//
// The steps stand in the order of the interface: open, observe, create,
// put in place, look again, copy in place, abandon; each step's helpers
// just above it.

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "output/linux/metadata_linux.h"
#include "output/linux/name_linux.h"
#include "output/output_system.h"
#include "system/posix/posix_calls.h"
#include "output/temporary_name.h"
#include "system/file_io.h"

namespace orvantis::output_system {

using output_rule::Seen;
using output_rule::seen;
using posix_calls::close_quietly;
using posix_calls::open_retrying;
using posix_calls::plain_name;
using posix_calls::remove_if_ours;
using posix_calls::retrying;
using posix_calls::same_file;
using posix_calls::split_path;

struct Output {
    std::string path;
    int descriptor = -1;   // the output, opened for writing, not emptied
    struct stat status {}; // the output's, while it exists
    bool exists = false;
    bool created = false;      // by this run, so that a failed run removes it
    int directory = -1;        // the directory holding its name, once found
    std::string name;          // the name there
    bool unnamed_only = false; // a new name that could not be removed again
};

struct Replacement {
    int descriptor = -1;
    int directory = -1;          // the output's, which outlives this, unless owned
    bool owns_directory = false; // kept from an output looked at again
    std::string name;            // the name this run gave it, while it has one
    bool unnamed = false;        // made without a name, given one when complete
    struct stat status {};
};

namespace {

constexpr int max_name_tries = 100;
constexpr std::size_t copy_block = std::size_t{1024} * 1024;

// Keeps the directory and name of the file that the output path was
// opened as, where they can be found.
Located locate(Output& output) {
    FoundName found;
    const Located located = find_name(output.path, output.status, found);
    if (located == Located::found) {
        output.directory = found.directory;
        output.name = std::move(found.name);
    }
    return located;
}

} // namespace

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

void observe_existing(Output& output, output_rule::OutputFacts& facts) {
    const struct stat& old = output.status;
    facts.regular_file = seen(S_ISREG(old.st_mode));
    facts.one_name = seen(old.st_nlink == 1);
    facts.special_mode_bits = seen((old.st_mode & (S_ISUID | S_ISGID)) != 0);
    facts.file_capabilities = has_capabilities(output.descriptor);
    // Everything a file carries shows here, and Linux renames over a file
    // that others hold open: they keep the old one.
    facts.keeps_unseen = Seen::no;
    facts.held = Seen::no;
    const Located located = locate(output);
    facts.reached_by_descriptor =
        seen(is_standard_stream(old) || located == Located::behind_descriptor);
    facts.name_found = seen(located == Located::found);
    struct statx directory {};
    if (located != Located::found || statx(output.directory, "", AT_EMPTY_PATH,
                                           STATX_BASIC_STATS | STATX_MNT_ID, &directory) != 0) {
        return;
    }
    facts.rename_allowed = seen(directory_allows_rename(output, directory));
    facts.mount_point = seen(is_mount_point(output, directory));
}

void observe_missing(Output& output, output_rule::OutputFacts& facts) {
    facts.name_found = seen(output.directory >= 0);
    struct statx directory {};
    if (output.directory < 0 || statx(output.directory, "", AT_EMPTY_PATH, 0, &directory) != 0) {
        return;
    }
    facts.reached_by_descriptor = seen(in_descriptor_links(output.directory));
    facts.rename_allowed = seen((directory.stx_attributes & STATX_ATTR_IMMUTABLE) == 0);
    // In an append-only directory a name can be added but not removed, so
    // only an unnamed file will do.
    output.unnamed_only = (directory.stx_attributes & STATX_ATTR_APPEND) != 0;
}

} // namespace

output_rule::OutputFacts observe(Output& output) {
    output_rule::OutputFacts facts;
    facts.exists = output.exists;
    if (output.exists) {
        observe_existing(output, facts);
    } else {
        observe_missing(output, facts);
    }
    return facts;
}

namespace {

std::string descriptor_path(int descriptor) {
    return "/proc/self/fd/" + std::to_string(descriptor);
}

// A file without a name, which a killed run cannot leave behind. It is named
// when complete through /proc, so that must be there.
int create_unnamed(int directory, mode_t mode) {
    int descriptor = open_retrying(directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    struct stat status {};
    if (descriptor >= 0 && stat(descriptor_path(descriptor).c_str(), &status) != 0) {
        close_quietly(descriptor);
        errno = EOPNOTSUPP;
    }
    return descriptor;
}

// Exclusive, so that nobody can plant a link at the name first.
int create_named(int directory, mode_t mode, std::string& name) {
    for (int attempt = 0; attempt < max_name_tries; ++attempt) {
        name = temporary_name();
        const int descriptor = open_retrying(
            directory, name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, mode);
        if (descriptor >= 0 || errno != EEXIST) {
            if (descriptor < 0) {
                name.clear();
            }
            return descriptor;
        }
    }
    name.clear();
    return -1;
}

bool unsupported(int error) {
    return error == EOPNOTSUPP || error == ENOTSUP || error == EISDIR || error == EINVAL ||
           error == ENOSYS;
}

output_rule::CreateFailure create_file(Replacement& made, mode_t mode, bool unnamed_only) {
    made.descriptor = create_unnamed(made.directory, mode);
    made.unnamed = made.descriptor >= 0;
    if (made.descriptor < 0 && unsupported(errno) && !unnamed_only) {
        made.descriptor = create_named(made.directory, mode, made.name);
    }
    if (made.descriptor < 0) {
        return errno == ENOSPC || errno == EDQUOT ? output_rule::CreateFailure::no_room
                                                  : output_rule::CreateFailure::other;
    }
    if (fstat(made.descriptor, &made.status) != 0) {
        return output_rule::CreateFailure::other;
    }
    return output_rule::CreateFailure::none;
}

} // namespace

void create_replacement(Output& output, output_rule::OutputFacts& facts,
                        ReplacementHandle& replacement) {
    ReplacementHandle made(new Replacement{});
    made->directory = output.directory;
    if (output.exists) {
        // Made with its final mode, so that neither the umask nor a default
        // ACL narrows it.
        const mode_t mask = umask(0);
        facts.create_failure = create_file(*made, output.status.st_mode & 07777, false);
        umask(mask);
    } else {
        // Made as "wb" makes a file, so that the umask or a default ACL
        // gives it its mode.
        facts.create_failure = create_file(*made, 0666, output.unnamed_only);
    }
    if (facts.create_failure != output_rule::CreateFailure::none) {
        return;
    }
    facts.new_file_made = true;
    facts.new_file_carries_all =
        output.exists
            ? seen(copy_metadata(output.status, output.descriptor, made->descriptor, made->status))
            : Seen::yes; // nothing to carry
    replacement = std::move(made);
}

int descriptor(const Replacement& replacement) { return replacement.descriptor; }

int open_in_place(Output& output) {
    if (output.descriptor >= 0) {
        int descriptor = std::exchange(output.descriptor, -1);
        if (S_ISREG(output.status.st_mode)) {
            if (retrying([descriptor] { return ftruncate(descriptor, 0); }) != 0) {
                close_quietly(descriptor);
            }
        }
        return descriptor;
    }
    int descriptor = open_retrying(AT_FDCWD, output.path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666);
    if (descriptor >= 0) {
        if (fstat(descriptor, &output.status) != 0 || S_ISDIR(output.status.st_mode)) {
            close_quietly(descriptor);
            return -1;
        }
        output.exists = true;
        output.created = true;
    }
    return descriptor;
}

namespace {

bool link_unnamed(const Replacement& made, int directory, const std::string& name) {
    return linkat(AT_FDCWD, descriptor_path(made.descriptor).c_str(), directory, name.c_str(),
                  AT_SYMLINK_FOLLOW) == 0;
}

bool name_unnamed(Replacement& made) {
    for (int attempt = 0; attempt < max_name_tries; ++attempt) {
        std::string name = temporary_name();
        if (link_unnamed(made, made.directory, name)) {
            made.name = std::move(name);
            made.unnamed = false;
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

using output_rule::Move;

Move naming_failure(const Output& output, int error) {
    if (!output.exists && (error == ENOENT || error == EEXIST)) {
        return error == ENOENT ? Move::directory_gone : Move::name_taken;
    }
    return error == EBUSY || error == EPERM || error == EXDEV || error == EACCES ? Move::refused
                                                                                 : Move::failed;
}

// A name that was free is taken only while it still is: whatever came to
// stand there meanwhile is looked at first.
int move_to(const Replacement& replacement, const Output& output) {
    const char* from = replacement.name.c_str();
    const char* to = output.name.c_str();
    if (output.exists) {
        return renameat(replacement.directory, from, output.directory, to);
    }
    const int moved =
        renameat2(replacement.directory, from, output.directory, to, RENAME_NOREPLACE);
    // A file system without the flag is renamed onto as before.
    return moved != 0 && errno == EINVAL
               ? renameat(replacement.directory, from, output.directory, to)
               : moved;
}

// A power cut after the rename must find the old file or the new one at the
// output's name, and file systems may commit the name before the data: the
// new file's blocks are forced to the disk first. A file system without the
// sync (EINVAL) gives no such promise, and the run goes on as before.
bool make_durable(int descriptor) {
    return retrying([descriptor] { return fdatasync(descriptor); }) == 0 || errno == EINVAL;
}

} // namespace

Seen held(Output&) { return Seen::no; }

Move put_in_place(Replacement& replacement, Output& output) {
    if (!output.exists && replacement.unnamed) {
        // A new name: the complete file is given it directly, and no other
        // name ever exists.
        if (link_unnamed(replacement, output.directory, output.name)) {
            replacement.unnamed = false;
            output.status = replacement.status;
            output.exists = true;
            output.created = true;
            return file_io::close(std::exchange(replacement.descriptor, -1)) ? Move::done
                                                                             : Move::failed;
        }
        return naming_failure(output, errno);
    }
    // Only an existing file has anything to lose; a new name is not synced.
    if (output.exists && !make_durable(replacement.descriptor)) {
        return Move::failed;
    }
    // Some file systems report a failed write only when the file closes: a
    // file made with a name, where unnamed files are not to be had, is
    // closed before it goes in place.
    if (!replacement.unnamed && !file_io::close(std::exchange(replacement.descriptor, -1))) {
        return Move::failed;
    }
    if (replacement.unnamed && !name_unnamed(replacement)) {
        return naming_failure(output, errno);
    }
    if (move_to(replacement, output) != 0) {
        return naming_failure(output, errno);
    }
    replacement.name.clear();
    if (!output.exists) {
        output.status = replacement.status;
        output.exists = true;
        output.created = true;
    }
    close_quietly(output.descriptor);
    if (replacement.descriptor >= 0) {
        return file_io::close(std::exchange(replacement.descriptor, -1)) ? Move::done
                                                                         : Move::failed;
    }
    return Move::done;
}

namespace {

// The replacement, open for writing its metadata: its own descriptor, or
// its name again where it was closed, if the name still leads to it.
int reopen(const Replacement& replacement) {
    if (replacement.descriptor >= 0) {
        return fcntl(replacement.descriptor, F_DUPFD_CLOEXEC, 0);
    }
    int descriptor = open_retrying(replacement.directory, replacement.name.c_str(),
                                   O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    struct stat status {};
    if (descriptor >= 0 &&
        (fstat(descriptor, &status) != 0 || !same_file(status, replacement.status))) {
        close_quietly(descriptor);
    }
    return descriptor;
}

} // namespace

output_rule::OutputFacts look_again(Output& output, Replacement& replacement) {
    OutputHandle now = open_output(output.path.c_str());
    if (!now) {
        return {}; // "wb" gives its own answer
    }
    std::swap(*now, output);
    // The replacement's directory stays open for it.
    if (replacement.directory == now->directory) {
        replacement.owns_directory = true;
        now->directory = -1;
    }
    output_rule::OutputFacts facts = observe(output);
    facts.new_file_made = true;
    facts.new_file_carries_all = Seen::yes; // the name is free again
    if (output.exists) {
        int target = reopen(replacement);
        facts.new_file_carries_all =
            seen(target >= 0 &&
                 copy_metadata(output.status, output.descriptor, target, replacement.status));
        close_quietly(target);
    }
    return facts;
}

namespace {

bool all_zero(const std::uint8_t* bytes, std::size_t size) {
    return std::all_of(bytes, bytes + size, [](std::uint8_t byte) { return byte == 0; });
}

} // namespace

Copied copy_in_place(Replacement& replacement, Output& output) {
    // A file made with a name was closed before the rename; it is read
    // again by that name, and only if the name still leads to it.
    int source = replacement.descriptor >= 0
                     ? std::exchange(replacement.descriptor, -1)
                     : open_retrying(replacement.directory, replacement.name.c_str(),
                                     O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat status {};
    if (source < 0 || fstat(source, &status) != 0 || !same_file(status, replacement.status)) {
        close_quietly(source);
        return Copied::failed;
    }
    int target = open_in_place(output);
    if (target < 0) {
        close_quietly(source);
        return Copied::cannot_open;
    }
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(copy_block);
    bool ok = true;
    for (off_t at = 0; ok && at < status.st_size;) {
        const long long got = pread(source, buffer.get(), copy_block, at);
        if (got <= 0) {
            ok = false;
            break;
        }
        const auto size = static_cast<std::size_t>(got);
        // Zeros stay a hole, as the replacement had them.
        if (!all_zero(buffer.get(), size)) {
            ok =
                lseek(target, at, SEEK_SET) == at && file_io::write_all(target, buffer.get(), size);
        }
        at += static_cast<off_t>(size);
    }
    ok = ok && ftruncate(target, status.st_size) == 0;
    close_quietly(source);
    return file_io::close(target) && ok ? Copied::done : Copied::failed;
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

void ReplacementDiscarder::operator()(Replacement* replacement) const noexcept {
    close_quietly(replacement->descriptor);
    remove_if_ours(replacement->directory, replacement->name, replacement->status);
    if (replacement->owns_directory) {
        close_quietly(replacement->directory);
    }
    delete replacement;
}

} // namespace orvantis::output_system
