// The I/O floor of a conversion, for bench/run_benchmarks.py: one process
// that reads TEXTURE to its end, as a converter must, and then writes a file
// of the image's size, SIZED, in the 1 MiB blocks the converter writes. With
// --replace it writes a new file beside TARGET, forces its data to the disk
// and renames it over TARGET, the least that leaves the old file or the
// whole new one after a power cut; otherwise it creates TARGET, a name that
// does not exist, and writes into it. Plain POSIX calls, no checks of
// owners or attributes.
//
//     io_floor [--replace] TEXTURE SIZED TARGET

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool write_all(int descriptor, const char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t done = write(descriptor, bytes, size);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            return false;
        }
        bytes += done;
        size -= static_cast<std::size_t>(done);
    }
    return true;
}

// Reads from to its end, writing what it reads to `to` unless that is -1.
bool copy(int from, int to, std::vector<char>& buffer) {
    for (;;) {
        const ssize_t got = read(from, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            return true;
        }
        if (to >= 0 && !write_all(to, buffer.data(), static_cast<std::size_t>(got))) {
            return false;
        }
    }
}

int fail(const char* what, const std::string& path) {
    std::fprintf(stderr, "io_floor: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    const bool replace = argc == 5 && std::strcmp(argv[1], "--replace") == 0;
    if (argc != (replace ? 5 : 4)) {
        std::fprintf(stderr, "usage: io_floor [--replace] TEXTURE SIZED TARGET\n");
        return 2;
    }
    const std::string texture = argv[replace ? 2 : 1];
    const std::string source = argv[replace ? 3 : 2];
    const std::string target = argv[replace ? 4 : 3];
    std::vector<char> buffer(1 << 20);

    const int in = open(texture.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0 || !copy(in, -1, buffer)) {
        return fail("cannot read", texture);
    }
    close(in);

    const int from = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (from < 0) {
        return fail("cannot open", source);
    }
    const std::string written = replace ? target + ".floor-tmp" : target;
    if (replace) {
        unlink(written.c_str()); // left by a killed run
    }
    const int to = open(written.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (to < 0) {
        return fail("cannot create", written);
    }
    if (!copy(from, to, buffer)) {
        return fail("cannot copy to", written);
    }
    if (replace && fdatasync(to) != 0) {
        return fail("cannot sync", written);
    }
    if (close(to) != 0) {
        return fail("cannot close", written);
    }
    if (replace && rename(written.c_str(), target.c_str()) != 0) {
        return fail("cannot rename to", target);
    }
    close(from);
    return 0;
}
