// The output's system calls on POSIX systems without a backend of their own
// (macOS, the BSDs, any other), from POSIX.1-2008 alone.
//
// POSIX has no call that lists every extended attribute, ACL or flag that a
// file carries, so nothing shows that a new file would match the old one:
// the stance is that the output is never replaced, and always written in
// place exactly as the C mode "wb" writes it, by one open with O_CREAT and
// O_TRUNC, mode 0666. The path is opened only there, so its answer is the
// answer of "wb". A missing name is first made with O_EXCL, which tells
// this run that the file is its own: a failed run removes it again. A file
// made through a dangling link is not known to be new, and stays, as "wb"
// leaves it.
//
// It offers the steps of every backend, in the order of the interface,
// each with its helpers just above it, and none of a new file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "file_io/file_io.h"
#include "os/posix/posix_calls.h"
#include "output/output_system.h"

namespace orvantis::output_system {

using posix_calls::close_quietly;
using posix_calls::open_retrying;
using posix_calls::same_file;

struct Output {
    std::string path;
    bool created = false; // by this run, so that a failed run removes it
    int directory = -1;   // the created file's directory, where it could be opened
    std::string name;     // its name there
    struct stat status {};
};

OutputHandle open_output(const char* path) {
    OutputHandle output(new Output{});
    output->path = path;
    return output;
}

output_rule::Stance stance() { return output_rule::posix_stance; }

// Nothing here shows what a new file would lack.
output_rule::Observed observe(Output&) { return {}; }

namespace {

// The search flag where the system has one: a directory that may be entered
// but not listed still serves.
#ifdef O_SEARCH
constexpr int directory_flags = O_SEARCH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int directory_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// Keeps the directory and name of the file this run made, so that a failed
// run removes that very file, even if the path's directories move. Where the
// directory cannot be opened the file stays, as "wb" leaves it.
void remember_created(Output& output, int descriptor) {
    auto [directory_path, name] = posix_calls::split_path(output.path);
    int directory = open_retrying(AT_FDCWD, directory_path.empty() ? "." : directory_path.c_str(),
                                  directory_flags);
    struct stat named {};
    if (directory < 0 || fstat(descriptor, &output.status) != 0 ||
        fstatat(directory, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_file(named, output.status)) {
        close_quietly(directory);
        return;
    }
    output.created = true;
    output.directory = directory;
    output.name = std::move(name);
}

} // namespace

Opened open_in_place(Output& output) {
    const char* path = output.path.c_str();
    int descriptor =
        open_retrying(AT_FDCWD, path, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
    if (descriptor >= 0) {
        remember_created(output, descriptor);
        return {output_rule::Answer::done, descriptor};
    }
    // Whatever stopped the exclusive create, an existing name among others,
    // the open of "wb" itself gives the answer.
    descriptor =
        open_retrying(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666);
    if (descriptor < 0) {
        return {};
    }
    return {output_rule::Answer::done, descriptor};
}

void abandon(Output& output) noexcept {
    if (output.created) {
        posix_calls::remove_if_ours(output.directory, output.name, output.status);
    }
}

void OutputCloser::operator()(Output* output) const noexcept {
    close_quietly(output->directory);
    delete output;
}

const ReplacingSteps* replacing_steps() { return nullptr; }

} // namespace orvantis::output_system
