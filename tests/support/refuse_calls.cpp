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
//   noreplace    renameat2 with RENAME_NOREPLACE, as file systems without
//                that flag refuse it (EINVAL)
//   linkat       link, linkat
//   sync         fdatasync, fsync
//   unlink       unlink, and unlinkat of anything but a directory
//   close        close of a regular file open for writing that the
//                program has written to through any descriptor, as file
//                systems report a late write error (the descriptor is
//                closed all the same)
//   setxattr     fsetxattr, setxattr, lsetxattr
//   removexattr  fremovexattr, removexattr, lremovexattr
//   setflags     ioctl FS_IOC_SETFLAGS, as chattr sets inode flags
//
// and the errors are EPERM, EACCES, ENOSYS, EOPNOTSUPP, EBUSY, EXDEV,
// ENOSPC, EDQUOT, EROFS, EIO, EINVAL and EEXIST. Every other call, and
// every call of a kind not listed, goes to the C library as usual.
//
// A key followed by "#N", such as "rename#2=EBUSY", refuses only the N-th
// call of its kind, counted from 1; the others go through. "#N+", such as
// "unlink#2+=EIO", refuses the N-th and every one after it. The variable
// ORVANTIS_RENAME_MATCH, where set, leaves out of the rename kind, counted
// or refused, every rename whose source and target both have a last name
// that does not start with it: a process that renames files of its own,
// such as wine's server saving its registry, keeps them. The variable
// ORVANTIS_CREATE_MATCH likewise leaves out of the create kind every open
// with O_CREAT of a name whose last part does not start with it, as the
// files that wine's server makes for itself.
//
// The variable ORVANTIS_HOOK makes the library act as another program would
// while the converter runs. It lists actions, such as
//
//   ORVANTIS_HOOK="rename:directory:out.tga,write:short:7"
//
// Most are WHEN:WHAT:PATH: once, at the first call of a kind, whatever is
// at PATH is replaced by something else. WHEN is one of
//
//   rename   just before the first rename, renameat or renameat2
//   sync     just before the first fdatasync or fsync
//   write    just before the first write or writev into a regular file
//            other than the standard streams
//   path     just before the first open with O_PATH, such as a
//            directory's that the program looks in
//   create   just before the first open with O_CREAT of a name that does
//            not exist yet, exclusive or not
//
// and WHAT one of
//
//   directory  whatever is at PATH (an empty directory too) is removed
//              and an empty directory made
//   file       a new file holding "put here by another program\n", made
//              with mode 0640 (or ORVANTIS_HOOK_MODE, in octal), is
//              renamed over whatever is at PATH
//   link       a symbolic link to "linked.tga", beside it, is renamed over
//              whatever is at PATH
//   fifo       the FIFO PATH.fifo, which the test made, is renamed over
//              whatever is at PATH
//   pause      the file PATH is made, and the call waits until it is gone
//              again (at most two minutes), so that a test can act while
//              the program stands there
//
// Three more act at a call:
//
//   write:short:N  every write and writev moves at most N bytes, as a
//                  stopped process or a slow device may see
//   write:kill     just before the first write into a regular file, as
//                  above, the program is killed (SIGKILL), as a user or
//                  a power cut ends it
//   sync:kill      just before the first sync, likewise
//
// A relative PATH is taken from the working directory; one whose last name
// holds a "*" stands for the first name that matches it then, such as the
// program's own temporary file (".orvantis-*.tmp"). A hook acts before
// the call is refused, where both are asked for.
//
// The variable ORVANTIS_PUT names a file to which each hook that puts
// something at a PATH appends a line, the path as it matched, then the
// device and inode numbers of what it put there, such as "out.tga 2049
// 1234": which file the program later found at the name.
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
// The variable ORVANTIS_REFUSE_ALLOCATION, a number of bytes, makes every
// malloc of exactly that size fail, as a program short of memory sees it:
// one buffer of a size no other has.
//
// The variable ORVANTIS_NAMES names a file to which each name that link or
// linkat is asked to give a file is appended, one a line, as the program
// gave it, whether or not the call is refused: the names a run tries.
//
// The variable ORVANTIS_WRITES names a file to which each write and writev
// into a regular file other than the standard streams appends a line, the
// file's position and the bytes asked for, such as "1048576 1048576": how
// a run writes its image.
//
// The library uses nothing but the C library, so that it loads beside a
// program with its own copy of the C++ runtime.

// The real functions are reached by their own names: no redirection to the
// 64-bit variants and no fortified wrappers here.
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS

#include <dlfcn.h>
#include <fcntl.h>
#include <glob.h>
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
    refuse_noreplace,
    refuse_linkat,
    refuse_sync,
    refuse_unlink,
    refuse_close,
    refuse_setxattr,
    refuse_removexattr,
    refuse_setflags,
    kind_count
};

const char* const kind_names[kind_count] = {
    "fchmod", "fchown", "tmpfile", "create",   "rename",      "noreplace", "linkat",
    "sync",   "unlink", "close",   "setxattr", "removexattr", "setflags"};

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
// For a kind refused only at its N-th call, N, whether every later call
// is refused too, and the calls seen so far.
long refused_call[kind_count] = {};
bool refused_onward[kind_count] = {};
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

// Appends where a write into a regular file starts and its size to the
// file ORVANTIS_WRITES names, keeping the caller's errno.
void note_write(int descriptor, std::size_t size) {
    const char* path = std::getenv("ORVANTIS_WRITES");
    struct stat status {};
    if (path == nullptr || *path == '\0' || descriptor <= STDERR_FILENO) {
        return;
    }
    const int saved = errno;
    const off_t at = lseek(descriptor, 0, SEEK_CUR);
    if (fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && at >= 0) {
        const int file =
            real<OpenFunction>("open")(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        char line[64];
        const int length =
            snprintf(line, sizeof line, "%lld %zu\n", static_cast<long long>(at), size);
        if (file >= 0 && length > 0) {
            real<WriteFunction>("write")(file, line, static_cast<std::size_t>(length));
        }
        if (file >= 0) {
            close(file);
        }
    }
    errno = saved;
}

bool same_word(const char* text, std::size_t length, const char* word) {
    return std::strlen(word) == length && std::strncmp(word, text, length) == 0;
}

// Where the key ends: at "#N" or "#N+", checked here, or at the equals
// sign.
const char* nth_call(const char* key, const char* equals) {
    const char* mark =
        static_cast<const char*>(std::memchr(key, '#', static_cast<std::size_t>(equals - key)));
    if (mark == nullptr) {
        return equals;
    }
    char* number_end = nullptr;
    const long number = std::strtol(mark + 1, &number_end, 10);
    if (number_end != equals && *number_end == '+') {
        ++number_end;
    }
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
            refused_onward[kind] = equals[-1] == '+';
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

enum class HookAction { none, directory, file, link, fifo, pause, kill };

struct Hook {
    HookAction action = HookAction::none;
    char path[4096] = {};
    char name[32] = {}; // as the record gives it, "write:file"
    bool recorded = false;
};

// The hooks that one kind of call sets off, each once.
struct Trigger {
    constexpr explicit Trigger(const char* kind) : name(kind) {}
    const char* name;
    Hook hooks[4];
    int count = 0;
};

constinit Trigger rename_hook{"rename"};
constinit Trigger sync_hook{"sync"};
constinit Trigger write_hook{"write"};
constinit Trigger path_hook{"path"};
constinit Trigger create_hook{"create"};
Trigger* const triggers[] = {&rename_hook, &sync_hook, &write_hook, &path_hook, &create_hook};

struct ActionName {
    const char* name;
    HookAction action;
};
const ActionName action_names[] = {{"directory", HookAction::directory},
                                   {"file", HookAction::file},
                                   {"link", HookAction::link},
                                   {"fifo", HookAction::fifo},
                                   {"pause", HookAction::pause}};

std::size_t write_limit = 0; // 0: writes as asked
bool write_limit_recorded = false;
bool refusal_recorded[kind_count] = {};

bool starts_with(const char* text, const char* end, const char* prefix) {
    const std::size_t length = std::strlen(prefix);
    return static_cast<std::size_t>(end - text) >= length &&
           std::strncmp(text, prefix, length) == 0;
}

Hook& add_hook(Trigger& trigger, HookAction action, const char* item, const char* what,
               const char* what_end) {
    if (trigger.count == 4) {
        unknown("hook (a fifth of its kind)", item, what_end, "ORVANTIS_HOOK");
    }
    Hook& hook = trigger.hooks[trigger.count++];
    hook.action = action;
    snprintf(hook.name, sizeof hook.name, "%s:%.*s", trigger.name,
             static_cast<int>(what_end - what), what);
    return hook;
}

// WHEN:WHAT:PATH, or false where the item is not of that shape.
bool read_path_hook(const char* item, const char* end) {
    for (Trigger* trigger : triggers) {
        const std::size_t length = std::strlen(trigger->name);
        if (!starts_with(item, end, trigger->name) || item + length == end || item[length] != ':') {
            continue;
        }
        const char* what = item + length + 1;
        for (const ActionName& known : action_names) {
            const std::size_t size = std::strlen(known.name);
            if (!starts_with(what, end, known.name) || what + size == end || what[size] != ':') {
                continue;
            }
            const char* path = what + size + 1;
            const auto path_length = static_cast<std::size_t>(end - path);
            if (path_length == 0 || path_length >= sizeof Hook{}.path - 8) {
                unknown("hook path", item, end, "ORVANTIS_HOOK");
            }
            Hook& hook = add_hook(*trigger, known.action, item, what, what + size);
            std::memcpy(hook.path, path, path_length);
            hook.path[path_length] = '\0';
            return true;
        }
    }
    return false;
}

void read_hook(const char* item, const char* end) {
    if (read_path_hook(item, end)) {
        return;
    }
    if (same_word(item, static_cast<std::size_t>(end - item), "write:kill")) {
        add_hook(write_hook, HookAction::kill, item, item + 6, end);
    } else if (same_word(item, static_cast<std::size_t>(end - item), "sync:kill")) {
        add_hook(sync_hook, HookAction::kill, item, item + 5, end);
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
    if (refusals[kind] == 0) {
        return false;
    }
    if (refused_call[kind] != 0) {
        const long call = ++calls_seen[kind];
        if (refused_onward[kind] ? call < refused_call[kind] : call != refused_call[kind]) {
            return false;
        }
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

// Whether an open with O_CREAT is one the create kind stands for: with
// ORVANTIS_CREATE_MATCH set, only one of a name whose last part starts
// with it.
bool create_counts(const char* path) {
    const char* match = std::getenv("ORVANTIS_CREATE_MATCH");
    if (match == nullptr || *match == '\0') {
        return true;
    }
    const char* slash = std::strrchr(path, '/');
    const char* name = slash != nullptr ? slash + 1 : path;
    return std::strncmp(name, match, std::strlen(match)) == 0;
}

bool rename_refused(const char* from, const char* to) {
    return rename_counts(from, to) && refused(refuse_rename);
}

// The mode of a file a hook puts at a name: one that a replacement must
// carry, which wine carries only for some.
mode_t hook_mode() {
    const char* mode = std::getenv("ORVANTIS_HOOK_MODE");
    return mode != nullptr && *mode != '\0' ? static_cast<mode_t>(std::strtoul(mode, nullptr, 8))
                                            : mode_t{0640};
}

using RenameFunction = int (*)(const char*, const char*);

// Renames a thing made at PATH.hook over PATH, or removes it again.
void put_over(const char* temporary, const char* path, bool made) {
    if (!made || real<RenameFunction>("rename")(temporary, path) != 0) {
        real<int (*)(const char*)>("unlink")(temporary);
    }
}

// Appends what now stands at path to the file ORVANTIS_PUT names.
void note_put(const char* path) {
    const char* record_path = std::getenv("ORVANTIS_PUT");
    struct stat status {};
    if (record_path == nullptr || *record_path == '\0' || lstat(path, &status) != 0) {
        return;
    }
    char line[sizeof Hook{}.path + 64];
    const int length = snprintf(line, sizeof line, "%s %llu %llu\n", path,
                                static_cast<unsigned long long>(status.st_dev),
                                static_cast<unsigned long long>(status.st_ino));
    const int file =
        real<OpenFunction>("open")(record_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (file >= 0 && length > 0 && static_cast<std::size_t>(length) < sizeof line) {
        real<WriteFunction>("write")(file, line, static_cast<std::size_t>(length));
    }
    if (file >= 0) {
        real<int (*)(int)>("close")(file);
    }
}

// The path a hook acts on: its own, or the first name that matches it.
bool resolve(const Hook& hook, char (&path)[sizeof Hook{}.path]) {
    const char* slash = std::strrchr(hook.path, '/');
    if (std::strchr(slash != nullptr ? slash : hook.path, '*') == nullptr) {
        snprintf(path, sizeof path, "%s", hook.path);
        return true;
    }
    glob_t found{};
    const bool matched = glob(hook.path, GLOB_NOSORT, nullptr, &found) == 0 && found.gl_pathc > 0;
    if (matched) {
        snprintf(path, sizeof path, "%s", found.gl_pathv[0]);
    }
    globfree(&found);
    return matched;
}

void act(const char* path, HookAction action) {
    char beside[sizeof Hook{}.path + 8];
    snprintf(beside, sizeof beside, "%s.hook", path);
    if (action == HookAction::directory) {
        if (rmdir(path) != 0) {
            real<int (*)(const char*)>("unlink")(path);
        }
        mkdir(path, 0755);
    } else if (action == HookAction::pause) {
        pause_at(path);
        return;
    } else if (action == HookAction::link) {
        put_over(beside, path, symlink(hook_link_target, beside) == 0);
    } else if (action == HookAction::fifo) {
        snprintf(beside, sizeof beside, "%s.fifo", path);
        real<RenameFunction>("rename")(beside, path);
    } else if (action == HookAction::file) {
        const int descriptor = real<OpenFunction>("open")(
            beside, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, hook_mode());
        bool written = false;
        if (descriptor >= 0) {
            const std::size_t size = sizeof hook_bytes - 1;
            written = real<WriteFunction>("write")(descriptor, hook_bytes, size) ==
                      static_cast<ssize_t>(size);
            real<int (*)(int)>("close")(descriptor);
        }
        put_over(beside, path, written);
    }
    note_put(path);
}

// Acts once, as another program would, keeping the caller's errno. The
// calls go to the C library itself, past this library's refusals and cuts.
void run_hook(Trigger& trigger) {
    for (int i = 0; i < trigger.count; ++i) {
        Hook& hook = trigger.hooks[i];
        const HookAction action = hook.action;
        if (action == HookAction::none) {
            continue;
        }
        hook.action = HookAction::none;
        const int saved = errno;
        char path[sizeof hook.path];
        // A name to match that matches nothing yet: the hook did not act.
        if (action != HookAction::kill && !resolve(hook, path)) {
            errno = saved;
            continue;
        }
        record("hook", hook.name, hook.recorded);
        if (action == HookAction::kill) {
            kill(getpid(), SIGKILL);
        }
        act(path, action);
        errno = saved;
    }
}

bool waiting(const Trigger& trigger) {
    for (int i = 0; i < trigger.count; ++i) {
        if (trigger.hooks[i].action != HookAction::none) {
            return true;
        }
    }
    return false;
}

// The write hook waits for the image: the banner and messages go to the
// standard streams, which may be files too.
void before_write(int descriptor) {
    if (!waiting(write_hook) || descriptor <= STDERR_FILENO) {
        return;
    }
    struct stat status {};
    const int saved = errno;
    const bool regular = fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
    errno = saved;
    if (regular) {
        run_hook(write_hook);
    }
}

// The files written to, by device and inode, whose close a refusal of
// close stands for: late write errors are reported for what was written.
struct WrittenFile {
    dev_t device;
    ino_t inode;
};
WrittenFile written_files[16];
int written_count = 0;

bool written_to(const struct stat& status) {
    for (int i = 0; i < written_count; ++i) {
        if (written_files[i].device == status.st_dev && written_files[i].inode == status.st_ino) {
            return true;
        }
    }
    return false;
}

void note_written(int descriptor) {
    struct stat status {};
    if (refusals[refuse_close] == 0 || descriptor <= STDERR_FILENO) {
        return;
    }
    const int saved = errno;
    if (fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && !written_to(status) &&
        written_count < 16) {
        written_files[written_count++] = {status.st_dev, status.st_ino};
    }
    errno = saved;
}

// A close that a refusal stands for: of a regular file open for writing
// that was written to.
bool close_counts(int descriptor) {
    struct stat status {};
    if (refusals[refuse_close] == 0 || descriptor <= STDERR_FILENO) {
        return false;
    }
    const int saved = errno;
    const int flags = fcntl(descriptor, F_GETFL);
    const bool counts = flags >= 0 && (flags & O_ACCMODE) != O_RDONLY &&
                        fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) &&
                        written_to(status);
    errno = saved;
    return counts;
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
    if ((flags & O_CREAT) != 0 && (refusals[refuse_create] != 0 || waiting(create_hook))) {
        struct stat status {};
        const int saved = errno;
        const bool missing = fstatat(directory, path, &status, 0) != 0 && errno == ENOENT;
        errno = saved;
        if (missing) {
            run_hook(create_hook);
        }
        return missing && create_counts(path) && refused(refuse_create);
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
    if ((flags & RENAME_NOREPLACE) != 0 && refused(refuse_noreplace)) {
        return -1;
    }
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
    return refused(refuse_sync) ? -1 : real<int (*)(int)>("fdatasync")(descriptor);
}

int fsync(int descriptor) {
    run_hook(sync_hook);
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

int unlink(const char* path) noexcept {
    return refused(refuse_unlink) ? -1 : real<int (*)(const char*)>("unlink")(path);
}

int unlinkat(int directory, const char* path, int flags) noexcept {
    if ((flags & AT_REMOVEDIR) == 0 && refused(refuse_unlink)) {
        return -1;
    }
    return real<int (*)(int, const char*, int)>("unlinkat")(directory, path, flags);
}

// The descriptor goes all the same, as it does when a file system reports
// a late error.
int close(int descriptor) {
    const bool counts = close_counts(descriptor);
    const int closed = real<int (*)(int)>("close")(descriptor);
    if (closed == 0 && counts && refused(refuse_close)) {
        return -1;
    }
    return closed;
}

void* __libc_malloc(size_t size);

// Every other allocation goes to the next malloc, a sanitizer's where one
// is loaded; the C library's own serves the lookup of it.
void* malloc(size_t size) {
    using MallocFunction = void* (*)(size_t);
    static MallocFunction next = nullptr;
    static bool looking_up = false;
    if (next == nullptr) {
        if (looking_up) {
            return __libc_malloc(size);
        }
        looking_up = true;
        next = real<MallocFunction>("malloc");
        looking_up = false;
    }
    static const char* const refused_size = std::getenv("ORVANTIS_REFUSE_ALLOCATION");
    static bool recorded = false;
    if (refused_size != nullptr && *refused_size != '\0' &&
        std::strtoull(refused_size, nullptr, 10) == size) {
        record("refused", "allocation", recorded);
        errno = ENOMEM;
        return nullptr;
    }
    return next(size);
}

ssize_t write(int descriptor, const void* bytes, size_t size) {
    before_write(descriptor);
    note_written(descriptor);
    note_write(descriptor, size);
    return real<WriteFunction>("write")(descriptor, bytes, write_size(size));
}

ssize_t writev(int descriptor, const iovec* pieces, int count) {
    before_write(descriptor);
    note_written(descriptor);
    std::size_t total = 0;
    for (int i = 0; i < count; ++i) {
        total += pieces[i].iov_len;
    }
    note_write(descriptor, total);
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
