// Preloaded into the converter (LD_PRELOAD), makes chosen system calls fail
// with a chosen error, as file systems that the tests cannot mount refuse
// them. The variable ORVANTIS_REFUSE lists the refusals, such as
//
//   ORVANTIS_REFUSE="fchmod=EPERM,rename=EBUSY"
//
// Each key stands for one kind of call, whichever function makes it:
//
//   fchmod       fchmod, fchmodat, chmod
//   fchown       fchown, fchownat, chown, lchown
//   tmpfile      an open with O_TMPFILE, through any of the open functions
//   create       an open that would make a new file: O_TMPFILE, or O_CREAT
//                of a name that does not exist yet
//   rename       rename, renameat, renameat2
//   linkat       link, linkat
//   sync         fdatasync, fsync
//   setxattr     fsetxattr, setxattr, lsetxattr
//   removexattr  fremovexattr, removexattr, lremovexattr
//   setflags     ioctl FS_IOC_SETFLAGS, as chattr sets inode flags
//
// and the errors are EPERM, EACCES, ENOSYS, EOPNOTSUPP, EBUSY, EXDEV,
// ENOSPC, EDQUOT, EROFS, EIO, EINVAL and EEXIST. Every other call, and
// every call of a kind not listed, goes to the C library as usual.
//
// A key followed by "#N", such as "rename#2=EBUSY", refuses only the N-th
// call of its kind, counted from 1; the others go through. The variable
// ORVANTIS_RENAME_MATCH, where set, leaves out of the rename kind, counted
// or refused, every rename whose source and target both have a last name
// that does not start with it: a process that renames files of its own,
// such as wine's server saving its registry, keeps them.
//
// The variable ORVANTIS_HOOK makes the library act as another program would
// while the converter runs. It lists actions, such as
//
//   ORVANTIS_HOOK="rename:directory:out.tga,write:short:7"
//
//   rename:directory:PATH  just before the first rename, whatever is at PATH
//                          is removed and an empty directory made there
//   sync:file:PATH         just before the first sync, a new file holding
//                          "put here by another program\n" is renamed over
//                          whatever is at PATH
//   write:short:N          every write and writev moves at most N bytes,
//                          as a stopped process or a slow device may see
//   write:file:PATH        just before the first write or writev into a
//                          regular file other than the standard streams,
//                          such a file is renamed over whatever is at PATH
//   write:link:PATH        likewise, a symbolic link to "linked.tga", beside
//                          it, is renamed over whatever is at PATH
//   write:kill             just before that write, the program is killed
//                          (SIGKILL), as a user or a power cut ends it
//   sync:kill              just before the first sync, likewise
//   sync:pause:PATH        just before the first sync, the file PATH is
//                          made, and the call waits until it is gone again
//                          (at most two minutes), so that a test can act
//                          while the program stands there
//   path:file:PATH         just before the first open with O_PATH, such as
//                          a directory's that the program looks in, such a
//                          file is renamed over whatever is at PATH
//
// A relative PATH is taken from the working directory. A hook acts before
// the call is refused, where both are asked for.
//
// A word that the library does not know, in either variable, ends the
// program before main with status 125 and a line on standard error that
// names it: a misspelt refusal must not pass as one that was never reached.
//
// The variable ORVANTIS_FIRED names a file to which each refusal and each
// hook, the first time it acts, appends a line, "refused KIND" or
// "hook ACTION" (such as "hook write:short"), so that a test can tell
// that what it asked for happened.
//
// The variable ORVANTIS_NAMES names a file to which each name that link or
// linkat is asked to give a file is appended, one a line, as the program
// gave it, whether or not the call is refused: the names a run tries.
//
// The library uses nothing but the C library, so that it loads beside a
// program with its own copy of the C++ runtime.

// The real functions are reached by their own names: no redirection to the
// 64-bit variants and no fortified wrappers here.
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "support/preload.h"

namespace {

enum Kind {
    refuse_fchmod,
    refuse_fchown,
    refuse_tmpfile,
    refuse_create,
    refuse_rename,
    refuse_linkat,
    refuse_sync,
    refuse_setxattr,
    refuse_removexattr,
    refuse_setflags,
    kind_count
};

const char* const kind_names[kind_count] = {"fchmod",      "fchown",  "tmpfile", "create",
                                            "rename",      "linkat",  "sync",    "setxattr",
                                            "removexattr", "setflags"};

struct ErrorName {
    const char* name;
    int value;
};

const ErrorName error_names[] = {
    {"EPERM", EPERM}, {"EACCES", EACCES}, {"ENOSYS", ENOSYS}, {"EOPNOTSUPP", EOPNOTSUPP},
    {"EBUSY", EBUSY}, {"EXDEV", EXDEV},   {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT},
    {"EROFS", EROFS}, {"EIO", EIO},       {"EINVAL", EINVAL}, {"EEXIST", EEXIST},
};

// The error for each kind, 0 for none. Read once, before main.
int refusals[kind_count] = {};
// For a kind refused only at its N-th call, N, and the calls seen so far.
long refused_call[kind_count] = {};
long calls_seen[kind_count] = {};

using OpenFunction = int (*)(const char*, int, ...);
using WriteFunction = ssize_t (*)(int, const void*, std::size_t);

using orvantis::preload::real;

void say(const char* text) { real<WriteFunction>("write")(STDERR_FILENO, text, std::strlen(text)); }

// A word the library does not know ends the program, naming it.
[[noreturn]] void unknown(const char* what, const char* word, const char* end,
                          const char* variable) {
    char line[512];
    snprintf(line, sizeof line, "refuse_calls: unknown %s \"%.*s\" in %s\n", what,
             static_cast<int>(end - word), word, variable);
    say(line);
    _exit(125);
}

// Appends a line to the file ORVANTIS_FIRED names, once for each thing
// that acted, keeping the caller's errno.
void record(const char* prefix, const char* what, bool& done) {
    const char* path = std::getenv("ORVANTIS_FIRED");
    if (done || path == nullptr || *path == '\0') {
        return;
    }
    done = true;
    const int saved = errno;
    char line[128];
    const int length = snprintf(line, sizeof line, "%s %s\n", prefix, what);
    const int file =
        real<OpenFunction>("open")(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (file >= 0 && length > 0) {
        real<WriteFunction>("write")(file, line, static_cast<std::size_t>(length));
    }
    if (file >= 0) {
        close(file);
    }
    errno = saved;
}

// Appends name and a line end to the file ORVANTIS_NAMES names, keeping
// the caller's errno.
void note_name(const char* name) {
    const char* path = std::getenv("ORVANTIS_NAMES");
    if (path == nullptr || *path == '\0') {
        return;
    }
    const int saved = errno;
    const int file =
        real<OpenFunction>("open")(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (file >= 0) {
        char line[4097];
        const int length = snprintf(line, sizeof line, "%s\n", name);
        if (length > 0 && static_cast<std::size_t>(length) < sizeof line) {
            real<WriteFunction>("write")(file, line, static_cast<std::size_t>(length));
        }
        close(file);
    }
    errno = saved;
}

bool same_word(const char* text, std::size_t length, const char* word) {
    return std::strlen(word) == length && std::strncmp(word, text, length) == 0;
}

// Where the key ends: at "#N", checked here, or at the equals sign.
const char* nth_call(const char* key, const char* equals) {
    const char* mark =
        static_cast<const char*>(std::memchr(key, '#', static_cast<std::size_t>(equals - key)));
    if (mark == nullptr) {
        return equals;
    }
    char* number_end = nullptr;
    const long number = std::strtol(mark + 1, &number_end, 10);
    if (number_end != equals || number < 1) {
        unknown("call number", key, equals, "ORVANTIS_REFUSE");
    }
    return mark;
}

__attribute__((constructor)) void read_refusals() {
    const char* list = std::getenv("ORVANTIS_REFUSE");
    while (list != nullptr && *list != '\0') {
        const char* end = std::strchr(list, ',');
        if (end == nullptr) {
            end = list + std::strlen(list);
        }
        const char* equals =
            static_cast<const char*>(std::memchr(list, '=', static_cast<std::size_t>(end - list)));
        if (equals == nullptr) {
            unknown("refusal", list, end, "ORVANTIS_REFUSE");
        }
        const char* key_end = nth_call(list, equals);
        int kind = 0;
        while (kind < kind_count &&
               !same_word(list, static_cast<std::size_t>(key_end - list), kind_names[kind])) {
            ++kind;
        }
        if (kind == kind_count) {
            unknown("call", list, equals, "ORVANTIS_REFUSE");
        }
        if (key_end != equals) {
            refused_call[kind] = std::strtol(key_end + 1, nullptr, 10);
        }
        const char* error = equals + 1;
        const auto error_length = static_cast<std::size_t>(end - error);
        for (const ErrorName& known : error_names) {
            if (same_word(error, error_length, known.name)) {
                refusals[kind] = known.value;
            }
        }
        if (refusals[kind] == 0) {
            unknown("error", error, end, "ORVANTIS_REFUSE");
        }
        list = *end == ',' ? end + 1 : end;
    }
}

// What a file put at a name by a hook holds; the tests look for it.
const char hook_bytes[] = "put here by another program\n";
// Where a link put at a name by a hook leads, beside it.
const char hook_link_target[] = "linked.tga";

enum class HookAction { none, directory, file, link, kill, pause };

struct Hook {
    const char* name; // as the record gives it
    HookAction action = HookAction::none;
    char path[4096] = {};
    bool recorded = false;
};

Hook rename_hook{"rename:directory"};
Hook sync_hook{"sync:file"};
Hook write_hook{"write:file"};
Hook link_hook{"write:link"};
Hook kill_hook{"write:kill"};
Hook path_hook{"path:file"};
Hook sync_kill_hook{"sync:kill"};
Hook sync_pause_hook{"sync:pause"};
std::size_t write_limit = 0; // 0: writes as asked
bool write_limit_recorded = false;
bool refusal_recorded[kind_count] = {};

bool starts_with(const char* text, const char* end, const char* prefix) {
    const std::size_t length = std::strlen(prefix);
    return static_cast<std::size_t>(end - text) >= length &&
           std::strncmp(text, prefix, length) == 0;
}

void set_path(Hook& hook, HookAction action, const char* item, const char* path, const char* end) {
    const auto length = static_cast<std::size_t>(end - path);
    if (length == 0 || length >= sizeof hook.path) {
        unknown("hook path", item, end, "ORVANTIS_HOOK");
    }
    std::memcpy(hook.path, path, length);
    hook.path[length] = '\0';
    hook.action = action;
}

void read_hook(const char* item, const char* end) {
    if (starts_with(item, end, "rename:directory:")) {
        set_path(rename_hook, HookAction::directory, item, item + 17, end);
    } else if (starts_with(item, end, "sync:file:")) {
        set_path(sync_hook, HookAction::file, item, item + 10, end);
    } else if (starts_with(item, end, "write:file:")) {
        set_path(write_hook, HookAction::file, item, item + 11, end);
    } else if (starts_with(item, end, "write:link:")) {
        set_path(link_hook, HookAction::link, item, item + 11, end);
    } else if (same_word(item, static_cast<std::size_t>(end - item), "write:kill")) {
        kill_hook.action = HookAction::kill;
    } else if (same_word(item, static_cast<std::size_t>(end - item), "sync:kill")) {
        sync_kill_hook.action = HookAction::kill;
    } else if (starts_with(item, end, "sync:pause:")) {
        set_path(sync_pause_hook, HookAction::pause, item, item + 11, end);
    } else if (starts_with(item, end, "path:file:")) {
        set_path(path_hook, HookAction::file, item, item + 10, end);
    } else if (starts_with(item, end, "write:short:")) {
        char* number_end = nullptr;
        write_limit = std::strtoul(item + 12, &number_end, 10);
        if (number_end != end || write_limit == 0) {
            unknown("hook", item, end, "ORVANTIS_HOOK");
        }
    } else {
        unknown("hook", item, end, "ORVANTIS_HOOK");
    }
}

__attribute__((constructor)) void read_hooks() {
    const char* list = std::getenv("ORVANTIS_HOOK");
    while (list != nullptr && *list != '\0') {
        const char* end = std::strchr(list, ',');
        if (end == nullptr) {
            end = list + std::strlen(list);
        }
        read_hook(list, end);
        list = *end == ',' ? end + 1 : end;
    }
}

// Fails the call when its kind is refused: sets errno and gives true.
bool refused(Kind kind) {
    if (refusals[kind] == 0 ||
        (refused_call[kind] != 0 && ++calls_seen[kind] != refused_call[kind])) {
        return false;
    }
    record("refused", kind_names[kind], refusal_recorded[kind]);
    errno = refusals[kind];
    return true;
}

using OpenAtFunction = int (*)(int, const char*, int, ...);

// Makes the file at path, then waits until the test removes it; the time
// is only a bound on a test that never does.
void pause_at(const char* path) {
    const int made =
        real<OpenFunction>("open")(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (made < 0) {
        return;
    }
    close(made);
    struct stat status {};
    const timespec step{0, 20 * 1000 * 1000};
    for (int waited = 0; waited < 6000 && stat(path, &status) == 0; ++waited) {
        nanosleep(&step, nullptr);
    }
}

// Whether a rename is one the rename kind stands for: with
// ORVANTIS_RENAME_MATCH set, only one whose source or target has a last
// name that starts with it.
bool rename_counts(const char* from, const char* to) {
    const char* match = std::getenv("ORVANTIS_RENAME_MATCH");
    if (match == nullptr || *match == '\0') {
        return true;
    }
    for (const char* path : {from, to}) {
        const char* slash = std::strrchr(path, '/');
        const char* name = slash != nullptr ? slash + 1 : path;
        if (std::strncmp(name, match, std::strlen(match)) == 0) {
            return true;
        }
    }
    return false;
}

bool rename_refused(const char* from, const char* to) {
    return rename_counts(from, to) && refused(refuse_rename);
}

// Acts once, as another program would, keeping the caller's errno. The
// calls go to the C library itself, past this library's refusals and cuts.
void run_hook(Hook& hook) {
    const HookAction action = hook.action;
    hook.action = HookAction::none;
    if (action == HookAction::none) {
        return;
    }
    record("hook", hook.name, hook.recorded);
    if (action == HookAction::kill) {
        kill(getpid(), SIGKILL);
    }
    const int saved = errno;
    if (action == HookAction::pause) {
        pause_at(hook.path);
        errno = saved;
        return;
    }
    using RenameFunction = int (*)(const char*, const char*);
    if (action == HookAction::directory) {
        unlink(hook.path);
        mkdir(hook.path, 0755);
    } else if (action == HookAction::link) {
        char temporary[sizeof hook.path + 8];
        snprintf(temporary, sizeof temporary, "%s.hook", hook.path);
        if (symlink(hook_link_target, temporary) != 0 ||
            real<RenameFunction>("rename")(temporary, hook.path) != 0) {
            unlink(temporary);
        }
    } else {
        char temporary[sizeof hook.path + 8];
        snprintf(temporary, sizeof temporary, "%s.hook", hook.path);
        const int descriptor =
            real<OpenFunction>("open")(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (descriptor >= 0) {
            const std::size_t size = sizeof hook_bytes - 1;
            const bool written = real<WriteFunction>("write")(descriptor, hook_bytes, size) ==
                                 static_cast<ssize_t>(size);
            close(descriptor);
            if (!written || real<RenameFunction>("rename")(temporary, hook.path) != 0) {
                unlink(temporary);
            }
        }
    }
    errno = saved;
}

// The write hook waits for the image: the banner and messages go to the
// standard streams, which may be files too.
void before_write(int descriptor) {
    if ((write_hook.action == HookAction::none && link_hook.action == HookAction::none &&
         kill_hook.action == HookAction::none) ||
        descriptor <= STDERR_FILENO) {
        return;
    }
    struct stat status {};
    const int saved = errno;
    const bool regular = fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
    errno = saved;
    if (regular) {
        run_hook(write_hook);
        run_hook(link_hook);
        run_hook(kill_hook);
    }
}

std::size_t write_size(std::size_t size) {
    if (write_limit == 0 || size <= write_limit) {
        return size;
    }
    record("hook", "write:short", write_limit_recorded);
    return write_limit;
}

bool has_mode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

// Every open comes here first, so the hook at an open acts here too.
bool open_refused(int directory, const char* path, int flags) {
    if ((flags & O_PATH) != 0) {
        run_hook(path_hook);
    }
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        return refused(refuse_tmpfile) || refused(refuse_create);
    }
    if ((flags & O_CREAT) != 0 && refusals[refuse_create] != 0) {
        struct stat status {};
        const int saved = errno;
        const bool missing = fstatat(directory, path, &status, 0) != 0 && errno == ENOENT;
        errno = saved;
        return missing && refused(refuse_create);
    }
    return false;
}

int forward_open(const char* name, const char* path, int flags, mode_t mode) {
    if (open_refused(AT_FDCWD, path, flags)) {
        return -1;
    }
    return real<OpenFunction>(name)(path, flags, mode);
}

int forward_openat(const char* name, int directory, const char* path, int flags, mode_t mode) {
    if (open_refused(directory, path, flags)) {
        return -1;
    }
    return real<OpenAtFunction>(name)(directory, path, flags, mode);
}

mode_t mode_argument(int flags, va_list arguments) {
    return has_mode(flags) ? static_cast<mode_t>(va_arg(arguments, unsigned)) : 0;
}

} // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    return forward_open("open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    return forward_open("open64", path, flags, mode);
}

int openat(int directory, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    return forward_openat("openat", directory, path, flags, mode);
}

int openat64(int directory, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    return forward_openat("openat64", directory, path, flags, mode);
}

// The fortified checks' entries, for opens without a mode.
int __open_2(const char* path, int flags) {
    if (open_refused(AT_FDCWD, path, flags)) {
        return -1;
    }
    return real<int (*)(const char*, int)>("__open_2")(path, flags);
}

int __open64_2(const char* path, int flags) {
    if (open_refused(AT_FDCWD, path, flags)) {
        return -1;
    }
    return real<int (*)(const char*, int)>("__open64_2")(path, flags);
}

int __openat_2(int directory, const char* path, int flags) {
    if (open_refused(directory, path, flags)) {
        return -1;
    }
    return real<int (*)(int, const char*, int)>("__openat_2")(directory, path, flags);
}

int __openat64_2(int directory, const char* path, int flags) {
    if (open_refused(directory, path, flags)) {
        return -1;
    }
    return real<int (*)(int, const char*, int)>("__openat64_2")(directory, path, flags);
}

int fchmod(int descriptor, mode_t mode) noexcept {
    return refused(refuse_fchmod) ? -1 : real<int (*)(int, mode_t)>("fchmod")(descriptor, mode);
}

int fchmodat(int directory, const char* path, mode_t mode, int flags) noexcept {
    return refused(refuse_fchmod) ? -1
                                  : real<int (*)(int, const char*, mode_t, int)>("fchmodat")(
                                        directory, path, mode, flags);
}

int chmod(const char* path, mode_t mode) noexcept {
    return refused(refuse_fchmod) ? -1 : real<int (*)(const char*, mode_t)>("chmod")(path, mode);
}

int fchown(int descriptor, uid_t owner, gid_t group) noexcept {
    return refused(refuse_fchown)
               ? -1
               : real<int (*)(int, uid_t, gid_t)>("fchown")(descriptor, owner, group);
}

int fchownat(int directory, const char* path, uid_t owner, gid_t group, int flags) noexcept {
    return refused(refuse_fchown) ? -1
                                  : real<int (*)(int, const char*, uid_t, gid_t, int)>("fchownat")(
                                        directory, path, owner, group, flags);
}

int chown(const char* path, uid_t owner, gid_t group) noexcept {
    return refused(refuse_fchown)
               ? -1
               : real<int (*)(const char*, uid_t, gid_t)>("chown")(path, owner, group);
}

int lchown(const char* path, uid_t owner, gid_t group) noexcept {
    return refused(refuse_fchown)
               ? -1
               : real<int (*)(const char*, uid_t, gid_t)>("lchown")(path, owner, group);
}

int rename(const char* from, const char* to) noexcept {
    run_hook(rename_hook);
    return rename_refused(from, to) ? -1
                                    : real<int (*)(const char*, const char*)>("rename")(from, to);
}

int renameat(int from_directory, const char* from, int to_directory, const char* to) noexcept {
    run_hook(rename_hook);
    return rename_refused(from, to) ? -1
                                    : real<int (*)(int, const char*, int, const char*)>("renameat")(
                                          from_directory, from, to_directory, to);
}

int renameat2(int from_directory, const char* from, int to_directory, const char* to,
              unsigned flags) noexcept {
    run_hook(rename_hook);
    return rename_refused(from, to)
               ? -1
               : real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2")(
                     from_directory, from, to_directory, to, flags);
}

int link(const char* from, const char* to) noexcept {
    note_name(to);
    return refused(refuse_linkat) ? -1 : real<int (*)(const char*, const char*)>("link")(from, to);
}

int linkat(int from_directory, const char* from, int to_directory, const char* to,
           int flags) noexcept {
    note_name(to);
    return refused(refuse_linkat) ? -1
                                  : real<int (*)(int, const char*, int, const char*, int)>(
                                        "linkat")(from_directory, from, to_directory, to, flags);
}

int fdatasync(int descriptor) {
    run_hook(sync_hook);
    run_hook(sync_pause_hook);
    run_hook(sync_kill_hook);
    return refused(refuse_sync) ? -1 : real<int (*)(int)>("fdatasync")(descriptor);
}

int fsync(int descriptor) {
    run_hook(sync_hook);
    run_hook(sync_pause_hook);
    run_hook(sync_kill_hook);
    return refused(refuse_sync) ? -1 : real<int (*)(int)>("fsync")(descriptor);
}

int fsetxattr(int descriptor, const char* name, const void* value, size_t size,
              int flags) noexcept {
    return refused(refuse_setxattr) ? -1
                                    : real<int (*)(int, const char*, const void*, size_t, int)>(
                                          "fsetxattr")(descriptor, name, value, size, flags);
}

int setxattr(const char* path, const char* name, const void* value, size_t size,
             int flags) noexcept {
    return refused(refuse_setxattr)
               ? -1
               : real<int (*)(const char*, const char*, const void*, size_t, int)>("setxattr")(
                     path, name, value, size, flags);
}

int lsetxattr(const char* path, const char* name, const void* value, size_t size,
              int flags) noexcept {
    return refused(refuse_setxattr)
               ? -1
               : real<int (*)(const char*, const char*, const void*, size_t, int)>("lsetxattr")(
                     path, name, value, size, flags);
}

int fremovexattr(int descriptor, const char* name) noexcept {
    return refused(refuse_removexattr)
               ? -1
               : real<int (*)(int, const char*)>("fremovexattr")(descriptor, name);
}

int removexattr(const char* path, const char* name) noexcept {
    return refused(refuse_removexattr)
               ? -1
               : real<int (*)(const char*, const char*)>("removexattr")(path, name);
}

int lremovexattr(const char* path, const char* name) noexcept {
    return refused(refuse_removexattr)
               ? -1
               : real<int (*)(const char*, const char*)>("lremovexattr")(path, name);
}

// Every request carries one argument or none; it is passed on as it came.
int ioctl(int descriptor, unsigned long request, ...) noexcept {
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    if (request == FS_IOC_SETFLAGS && refused(refuse_setflags)) {
        return -1;
    }
    return real<int (*)(int, unsigned long, void*)>("ioctl")(descriptor, request, argument);
}

ssize_t write(int descriptor, const void* bytes, size_t size) {
    before_write(descriptor);
    return real<WriteFunction>("write")(descriptor, bytes, write_size(size));
}

ssize_t writev(int descriptor, const iovec* pieces, int count) {
    before_write(descriptor);
    std::size_t total = 0;
    for (int i = 0; i < count; ++i) {
        total += pieces[i].iov_len;
    }
    const std::size_t limit = write_size(total);
    if (limit == total) {
        return real<ssize_t (*)(int, const iovec*, int)>("writev")(descriptor, pieces, count);
    }
    // The first pieces, the last of them cut, up to the limit.
    iovec cut[8];
    int used = 0;
    std::size_t left = limit;
    for (; used < count && used < 8 && left > 0; ++used) {
        cut[used] = pieces[used];
        if (cut[used].iov_len > left) {
            cut[used].iov_len = left;
        }
        left -= cut[used].iov_len;
    }
    return real<ssize_t (*)(int, const iovec*, int)>("writev")(descriptor, cut, used);
}

} // extern "C"
