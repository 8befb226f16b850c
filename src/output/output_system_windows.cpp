// The output's system calls on Windows, where an open file cannot be
// renamed over and names are resolved by the system alone: the output is
// probed by opening it, the new file is written beside it under a name
// nobody can guess, and moved over it once complete.

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <utility>

#include "output/output_system.h"
#include "reading/file_io.h"

namespace orvantis::output_system {

struct Output {
    std::string path;
    bool exists = false;
    bool regular = false;
    bool created = false; // by this run, so that a failed run removes it
};

struct Replacement {
    int descriptor = -1;
    std::string name; // the new file's path while it has one
};

namespace {

constexpr int max_name_tries = 100;

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The directory of a path's last component, ending in a separator, or empty
// for the working directory.
std::string directory_of(const std::string& path) {
    std::size_t end = path.size();
    while (end > 0 && !is_separator(path[end - 1]) && path[end - 1] != ':') {
        --end;
    }
    return path.substr(0, end);
}

std::string fresh_name(const std::string& directory) {
    static std::random_device source;
    static const char digits[] = "0123456789abcdef";
    std::string name = directory + ".orvantis-";
    for (int i = 0; i < 4; ++i) {
        std::uint32_t bits = source();
        for (int j = 0; j < 4; ++j, bits >>= 4) {
            name += digits[bits & 0xF];
        }
    }
    return name + ".tmp";
}

} // namespace

void OutputCloser::operator()(Output* output) const noexcept { delete output; }

void ReplacementDiscarder::operator()(Replacement* replacement) const noexcept {
    if (replacement->descriptor >= 0) {
        file_io::close(replacement->descriptor);
    }
    if (!replacement->name.empty()) {
        std::remove(replacement->name.c_str());
    }
    delete replacement;
}

OutputHandle open_output(const char* path) {
    OutputHandle output(new Output{});
    output->path = path;
    // Opened as "wb" would, without emptying it: a read-only file, a
    // directory or a locked file is refused here, before anything is
    // written. It is closed again, since an open file cannot be replaced.
    const int probe = _open(path, _O_WRONLY | _O_BINARY);
    if (probe >= 0) {
        output->exists = true;
        output->regular = file_io::is_regular(probe);
        file_io::close(probe);
        return output;
    }
    if (errno != ENOENT) {
        return nullptr;
    }
    return output;
}

output_rule::OutputFacts observe(Output& output) {
    output_rule::OutputFacts facts;
    facts.exists = output.exists;
    facts.regular_file = output.regular ? output_rule::Seen::yes : output_rule::Seen::no;
    return facts;
}

Result create_replacement(Output& output, output_rule::OutputFacts& facts,
                          ReplacementHandle& replacement) {
    ReplacementHandle made(new Replacement{});
    const std::string directory = directory_of(output.path);
    for (int attempt = 0; attempt < max_name_tries; ++attempt) {
        made->name = fresh_name(directory);
        made->descriptor = _open(made->name.c_str(), _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY,
                                 _S_IREAD | _S_IWRITE);
        if (made->descriptor >= 0 || errno != EEXIST) {
            break;
        }
    }
    if (made->descriptor < 0) {
        made->name.clear();
        if (output.exists && errno == ENOSPC) {
            return Result::no_room;
        }
        return Result::refused; // "wb" gives its own answer
    }
    facts.new_file_made = true;
    replacement = std::move(made);
    return Result::done;
}

int descriptor(const Replacement& replacement) { return replacement.descriptor; }

int open_in_place(Output& output) {
    const int descriptor = _open(output.path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY,
                                 _S_IREAD | _S_IWRITE);
    if (descriptor >= 0) {
        output.created = !output.exists;
        output.exists = true;
    }
    return descriptor;
}

Result put_in_place(Replacement& replacement, Output& output) {
    const int descriptor = std::exchange(replacement.descriptor, -1);
    // Over an existing file the data reaches the disk before the move, so
    // that a power cut leaves the old file or the new one.
    if (output.exists &&
        FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(descriptor))) == 0 &&
        GetLastError() != ERROR_INVALID_FUNCTION) {
        file_io::close(descriptor);
        return Result::failed;
    }
    if (!file_io::close(descriptor) || MoveFileExA(replacement.name.c_str(), output.path.c_str(),
                                                   MOVEFILE_REPLACE_EXISTING) == 0) {
        return Result::failed;
    }
    replacement.name.clear();
    return Result::done;
}

bool copy_in_place(Replacement&, Output&) { return false; }

void abandon(Output& output) noexcept {
    if (output.created) {
        std::remove(output.path.c_str());
    }
}

} // namespace orvantis::output_system
