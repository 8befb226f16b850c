/*
 * Moves bytes and file positions on plain descriptors and reports failure through the return
 * value. Reads, writes and truncation go through the shared retry loop, so an interrupting signal
 * does not surface as an error. write_both falls through to write_all once its first piece is out.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "file_io/file_io.h"
#include "os/posix/posix_calls.h"

namespace orvantis::file_io {

using posix_calls::retrying;

namespace {

// The largest count one call is asked to move; some systems refuse more.
constexpr std::size_t max_transfer = 1U << 30;

bool has_type(int descriptor, mode_t type) {
    struct stat status {};
    return fstat(descriptor, &status) == 0 && (status.st_mode & S_IFMT) == type;
}

} // namespace

int open_for_reading(const char* path) {
    const int descriptor = posix_calls::open_retrying(AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
    // Opening a directory read-only succeeds on POSIX, so it is turned away here instead of at the
    // first read.
    if (descriptor >= 0 && has_type(descriptor, S_IFDIR)) {
        close(descriptor);
        return -1;
    }
    return descriptor;
}

// May give fewer bytes than asked, and 0 at the end of the file; a negative result is an error.
long long read_some(int descriptor, std::uint8_t* destination, std::size_t size) {
    const std::size_t ask = size < max_transfer ? size : max_transfer;
    return retrying([&] { return ::read(descriptor, destination, ask); });
}

bool write_all(int descriptor, const std::uint8_t* source, std::size_t size) {
    while (size > 0) {
        const std::size_t ask = size < max_transfer ? size : max_transfer;
        const ssize_t put = retrying([&] { return ::write(descriptor, source, ask); });
        // Zero counts as failure too: with no progress the loop might never end.
        if (put <= 0) {
            return false;
        }
        source += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

bool write_both(int descriptor, const std::uint8_t* first, std::size_t first_size,
                const std::uint8_t* second, std::size_t second_size) {
    while (first_size > 0) {
        const std::size_t ask = second_size < max_transfer ? second_size : max_transfer;
        iovec pieces[2] = {{const_cast<std::uint8_t*>(first), first_size},
                           {const_cast<std::uint8_t*>(second), ask}};
        const ssize_t put = retrying([&] { return writev(descriptor, pieces, 2); });
        if (put <= 0) {
            return false;
        }
        // A short write, such as a stopped process or a pipe's reader
        // makes, goes on from the first byte not yet written.
        const auto done = static_cast<std::size_t>(put);
        // With sizes 10 and 100, a put of 4 leaves 6 and 100; a put of 30 leaves 0 and 80.
        if (done < first_size) {
            first += done;
            first_size -= done;
            continue;
        }
        second += done - first_size;
        second_size -= done - first_size;
        first_size = 0;
    }
    return write_all(descriptor, second, second_size);
}

Seek seek_to(int descriptor, std::uint64_t position) {
    // A larger position would not survive the cast to off_t.
    if (position > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return Seek::failed;
    }
    if (lseek(descriptor, static_cast<off_t>(position), SEEK_SET) >= 0) {
        return Seek::done;
    }
    return errno == ESPIPE ? Seek::cannot_seek : Seek::failed;
}

bool extend(int descriptor, std::uint64_t count) {
    const off_t here = lseek(descriptor, 0, SEEK_CUR);
    // Subtracting from the maximum keeps the check itself from overflowing, as here + count could.
    if (here < 0 || count > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max() - here)) {
        return false;
    }
    const off_t end = here + static_cast<off_t>(count);
    // ftruncate does not move the offset, so it is set to the new end: position 100 and count 50
    // give length 150, cutting anything beyond.
    return retrying([&] { return ftruncate(descriptor, end); }) == 0 &&
           lseek(descriptor, end, SEEK_SET) == end;
}

bool is_regular(int descriptor) { return has_type(descriptor, S_IFREG); }

bool close(int descriptor) {
    // The descriptor is gone even when close reports an interruption.
    return ::close(descriptor) == 0 || errno == EINTR;
}

} // namespace orvantis::file_io
