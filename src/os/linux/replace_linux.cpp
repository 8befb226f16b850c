// The Linux backend, second half: the steps of a new file, in the order a
// run takes them (make_new_file, finish, move, look_again, copy_in_place),
// each step's helpers just above it. The output was opened and seen in
// observe_linux.cpp; every step here works relative to a descriptor of the
// directory found there.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include "file_io/file_io.h"
#include "os/linux/backend_linux.h"
#include "os/linux/metadata_linux.h"
#include "os/posix/posix_calls.h"
#include "os/shared/backend_steps.h"
#include "os/shared/temporary_name.h"
#include "output/output_system.h"

namespace orvantis::output_system {

using output_rule::Answer;
using posix_calls::close_quietly;
using posix_calls::open_retrying;
using posix_calls::remove_if_ours;
using posix_calls::retrying;
using posix_calls::same_file;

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
    int descriptor = -1;
    const bool named = give_temporary_name([&](const std::string& candidate) {
        descriptor = open_retrying(directory, candidate.c_str(),
                                   O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, mode);
        if (descriptor >= 0) {
            name = candidate;
            return NameTry::given;
        }
        return errno == EEXIST ? NameTry::taken : NameTry::failed;
    });
    return named ? descriptor : -1;
}

// Whether the new file, made with a name, can take a free name whole in
// one of the two ways the move tries, tried on the empty file with a
// second temporary name: a link, or a rename that replaces nothing, which
// leaves it under that name. On a file system with neither (FAT and exFAT
// through FUSE) only a copy could give a free name the image. Either name
// that the link left may go again; a file left with both would show the
// image under the second too, and is not used.
bool takes_a_name_whole(Replacement& made) {
    return give_temporary_name([&made](const std::string& name) {
        if (linkat(made.directory, made.name.c_str(), made.directory, name.c_str(), 0) == 0) {
            if (unlinkat(made.directory, name.c_str(), 0) == 0) {
                return NameTry::given;
            }
            if (unlinkat(made.directory, made.name.c_str(), 0) == 0) {
                made.name = name;
                return NameTry::given;
            }
            return NameTry::failed;
        }
        if (errno != EEXIST && renameat2(made.directory, made.name.c_str(), made.directory,
                                         name.c_str(), RENAME_NOREPLACE) == 0) {
            made.name = name;
            return NameTry::given;
        }
        return errno == EEXIST ? NameTry::taken : NameTry::failed;
    });
}

bool unsupported(int error) {
    return error == EOPNOTSUPP || error == ENOTSUP || error == EISDIR || error == EINVAL ||
           error == ENOSYS;
}

// In an append-only directory only an unnamed file will do: a temporary
// name could not be removed again.
Answer create_file(Replacement& made, mode_t mode, bool append_only_directory) {
    made.descriptor = create_unnamed(made.directory, mode);
    made.unnamed = made.descriptor >= 0;
    if (made.descriptor < 0 && unsupported(errno) && !append_only_directory) {
        made.descriptor = create_named(made.directory, mode, made.name);
    }
    if (made.descriptor < 0) {
        return errno == ENOSPC || errno == EDQUOT ? Answer::no_room : Answer::failed;
    }
    return fstat(made.descriptor, &made.status) == 0 ? Answer::done : Answer::failed;
}

void discard(Replacement* replacement) noexcept {
    close_quietly(replacement->descriptor);
    remove_if_ours(replacement->directory, replacement->name, replacement->status);
    if (replacement->owns_directory) {
        close_quietly(replacement->directory);
    }
    delete replacement;
}

Made make_new_file(Output& output) {
    Made made{.replacement = ReplacementHandle(new Replacement{}, {discard})};
    Replacement& file = *made.replacement;
    file.directory = output.directory;
    if (output.exists) {
        // Made with its final mode, so that neither the umask nor a default
        // ACL narrows it.
        const mode_t mask = umask(0);
        made.answer = create_file(file, output.status.st_mode & 07777, false);
        umask(mask);
    } else {
        // Made as "wb" makes a file, so that the umask or a default ACL
        // gives it its mode.
        made.answer = create_file(file, 0666, output.append_only_directory);
        // Where only a copy could give the free name the image, the image
        // goes into the name once instead, as "wb" writes it: the copy would
        // show it part-written as long, and the name has nothing to lose.
        if (made.answer == Answer::done && !file.unnamed && !takes_a_name_whole(file)) {
            made.answer = Answer::refused;
        }
    }
    made.descriptor = file.descriptor;
    if (made.answer == Answer::done && output.exists &&
        !copy_metadata(output.status, output.descriptor, file.descriptor, file.status)) {
        made.answer = Answer::refused;
    }
    return made;
}

bool link_unnamed(const Replacement& made, int directory, const std::string& name) {
    return linkat(AT_FDCWD, descriptor_path(made.descriptor).c_str(), directory, name.c_str(),
                  AT_SYMLINK_FOLLOW) == 0;
}

bool name_unnamed(Replacement& made) {
    return give_temporary_name([&made](const std::string& name) {
        if (link_unnamed(made, made.directory, name)) {
            made.name = name;
            made.unnamed = false;
            return NameTry::given;
        }
        return errno == EEXIST ? NameTry::taken : NameTry::failed;
    });
}

// The replacement, open for reading it, forcing it to the disk and giving
// it metadata, which takes no write access: its own descriptor, or, where
// a file made with a name was closed, that name again, only if it still
// leads to the file.
int reopen(const Replacement& replacement) {
    if (replacement.descriptor >= 0) {
        return fcntl(replacement.descriptor, F_DUPFD_CLOEXEC, 0);
    }
    int descriptor = open_retrying(replacement.directory, replacement.name.c_str(),
                                   O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat status {};
    if (descriptor >= 0 &&
        (fstat(descriptor, &status) != 0 || !same_file(status, replacement.status))) {
        close_quietly(descriptor);
    }
    return descriptor;
}

// A power cut after the rename must find the old file or the new one at the
// output's name, and file systems may commit the name before the data: the
// new file's blocks are forced to the disk first. A file system without
// the sync reports EINVAL. Some file systems (NFS, FUSE) report a failed
// write only when a descriptor of the file closes: the one that was synced
// is, and a file made with a name, where unnamed files are not to be had,
// is closed here too, before it goes in place; an unnamed one stays open,
// since closing it would lose it, and a late error at its close after the
// move fails the run.
Answer finish(Replacement& replacement, bool flush) {
    if (flush) {
        const int target = reopen(replacement);
        if (target < 0) {
            return Answer::failed;
        }
        const bool synced =
            retrying([target] { return fdatasync(target); }) == 0 || errno == EINVAL;
        if (!file_io::close(target) || !synced) {
            return Answer::failed;
        }
    }
    if (!replacement.unnamed && replacement.descriptor >= 0 &&
        !file_io::close(std::exchange(replacement.descriptor, -1))) {
        return Answer::failed;
    }
    return Answer::done;
}

// A name that was free has nothing to lose: whatever kept the new file
// from taking it whole, the name is made exclusively and the image copied
// in, unless it is taken now or its directory is gone. Only where an
// existing file is at stake does the error decide, and an unlisted one
// keeps the file.
Answer naming_failure(const Output& output, int error) {
    if (!output.exists) {
        return error == ENOENT   ? Answer::directory_gone
               : error == EEXIST ? Answer::name_taken
                                 : Answer::refused;
    }
    return error == EBUSY || error == EPERM || error == EXDEV || error == EACCES ? Answer::refused
                                                                                 : Answer::failed;
}

// Where the file system has no such flag, a second link is what takes a
// name only while it is free; the new file's own name is removed after. A
// run never ends with two names of its output: where its own name cannot
// be removed, the new link goes again, and the free name is made as any
// refused one is; where neither goes, the run fails with both.
Answer take_free_name(const Replacement& replacement, const Output& output) {
    const char* from = replacement.name.c_str();
    const char* to = output.name.c_str();
    if (renameat2(replacement.directory, from, output.directory, to, RENAME_NOREPLACE) == 0) {
        return Answer::done;
    }
    if (errno != EINVAL) {
        return naming_failure(output, errno);
    }
    if (linkat(replacement.directory, from, output.directory, to, 0) != 0) {
        return naming_failure(output, errno);
    }
    if (unlinkat(replacement.directory, from, 0) != 0) {
        return remove_if_ours(output.directory, output.name, replacement.status) ? Answer::refused
                                                                                 : Answer::failed;
    }
    // A FUSE file system that gives each name a node of its own keeps the
    // link count that the link gave for a second: a change of nothing
    // makes it tell the count again.
    const int told = fchownat(output.directory, to, static_cast<uid_t>(-1), static_cast<gid_t>(-1),
                              AT_SYMLINK_NOFOLLOW);
    static_cast<void>(told); // the file is in place either way
    return Answer::done;
}

// A name that was free is taken only while it still is: whatever came to
// stand there meanwhile is looked at first.
Answer move_to(const Replacement& replacement, const Output& output) {
    if (!output.exists) {
        return take_free_name(replacement, output);
    }
    return renameat(replacement.directory, replacement.name.c_str(), output.directory,
                    output.name.c_str()) == 0
               ? Answer::done
               : naming_failure(output, errno);
}

// The new file is at the output's name now, its own name gone.
Answer moved(Replacement& replacement, Output& output) {
    replacement.name.clear();
    replacement.unnamed = false;
    if (!output.exists) {
        output.status = replacement.status;
        output.exists = true;
        output.created = true;
    }
    close_quietly(output.descriptor);
    if (replacement.descriptor >= 0) {
        return file_io::close(std::exchange(replacement.descriptor, -1)) ? Answer::done
                                                                         : Answer::failed;
    }
    return Answer::done;
}

Answer move(Replacement& replacement, Output& output) {
    if (!output.exists && replacement.unnamed) {
        // A new name: the complete file is given it directly, and no other
        // name ever exists.
        if (link_unnamed(replacement, output.directory, output.name)) {
            return moved(replacement, output);
        }
        return naming_failure(output, errno);
    }
    if (replacement.unnamed && !name_unnamed(replacement)) {
        return naming_failure(output, errno);
    }
    const Answer answer = move_to(replacement, output);
    return answer == Answer::done ? moved(replacement, output) : answer;
}

Looked look_again(Output& output, Replacement& replacement) {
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
    Looked looked{.observed = observe(output), .answer = Answer::done}; // a free name again
    if (output.exists) {
        int target = reopen(replacement);
        if (target < 0 ||
            !copy_metadata(output.status, output.descriptor, target, replacement.status)) {
            looked.answer = Answer::refused;
        }
        close_quietly(target);
    }
    return looked;
}

bool all_zero(const std::uint8_t* bytes, std::size_t size) {
    return std::all_of(bytes, bytes + size, [](std::uint8_t byte) { return byte == 0; });
}

// Zeros left as a hole at the end still need the length. Some file systems
// (FAT through FUSE) refuse to set a length at all, even the one the file
// has: it is set only where it differs.
bool set_length(int descriptor, off_t size) {
    struct stat status {};
    if (fstat(descriptor, &status) != 0) {
        return false;
    }
    return status.st_size == size || ftruncate(descriptor, size) == 0;
}

Answer copy_in_place(Replacement& replacement, Output& output) {
    // Had before the output is emptied.
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(copy_block);
    int source = reopen(replacement);
    struct stat status {};
    if (source < 0 || fstat(source, &status) != 0) {
        close_quietly(source);
        return Answer::failed;
    }
    int target = open_in_place(output).descriptor;
    if (target < 0) {
        close_quietly(source);
        return Answer::refused;
    }
    // Only a regular file has holes and a length to set; a FIFO, a pipe or
    // a device that took the name gets every byte in order.
    struct stat written {};
    const bool regular = fstat(target, &written) == 0 && S_ISREG(written.st_mode);
    bool ok = true;
    for (off_t at = 0; ok && at < status.st_size;) {
        const long long got = pread(source, buffer.get(), copy_block, at);
        if (got <= 0) {
            ok = false;
            break;
        }
        const auto size = static_cast<std::size_t>(got);
        if (!regular) {
            ok = file_io::write_all(target, buffer.get(), size);
        } else if (!all_zero(buffer.get(), size)) {
            // Zeros stay a hole, as the replacement had them.
            ok =
                lseek(target, at, SEEK_SET) == at && file_io::write_all(target, buffer.get(), size);
        }
        at += static_cast<off_t>(size);
    }
    ok = ok && (!regular || set_length(target, status.st_size));
    close_quietly(source);
    return file_io::close(target) && ok ? Answer::done : Answer::failed;
}

constexpr ReplacingSteps steps{make_new_file, finish, move, look_again, copy_in_place};

} // namespace

const ReplacingSteps* replacing_steps() { return &steps; }

} // namespace orvantis::output_system
