// The floor of a durable replacement, for bench/run_benchmarks.py: copies
// SOURCE to a new file beside TARGET, forces its data to the disk and renames
// it over TARGET, the least that leaves the old file or the whole new one
// after a power cut. Plain POSIX calls, no checks of owners or attributes.
//
//     durable_floor SOURCE TARGET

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

// In the blocks the converter writes, 1 MiB.
bool copy(int from, int to) {
    std::vector<char> buffer(1 << 20);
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
        if (!write_all(to, buffer.data(), static_cast<std::size_t>(got))) {
            return false;
        }
    }
}

int fail(const char* what, const std::string& path) {
    std::fprintf(stderr, "durable_floor: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: durable_floor SOURCE TARGET\n");
        return 2;
    }
    const std::string source = argv[1];
    const std::string target = argv[2];
    const std::string temporary = target + ".floor-tmp";
    const int from = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (from < 0) {
        return fail("cannot open", source);
    }
    unlink(temporary.c_str()); // left by a killed run
    const int to = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (to < 0) {
        return fail("cannot create", temporary);
    }
    if (!copy(from, to)) {
        return fail("cannot copy to", temporary);
    }
    if (fdatasync(to) != 0) {
        return fail("cannot sync", temporary);
    }
    if (close(to) != 0) {
        return fail("cannot close", temporary);
    }
    if (rename(temporary.c_str(), target.c_str()) != 0) {
        return fail("cannot rename to", target);
    }
    close(from);
    return 0;
}
