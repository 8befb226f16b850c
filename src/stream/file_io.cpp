/*
 * Puts the POSIX and Windows calls for opening, reading, writing, seeking, growing and closing
 * behind one set of functions that work on bare descriptors and keep no state of their own. The
 * descriptor carries the file position from call to call, and whoever opened it must close it.
 * Reading and writing repeat a call that a signal interrupted, and seeking tells a file without a
 * position apart from a seek that went wrong.
 */
#include "stream/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <limits>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace orvantis::file_io {

namespace {

#ifdef _WIN32
using Status = struct _stat64;
int status_of(int descriptor, Status& status) { return _fstat64(descriptor, &status); }
// Without this flag the Windows C library would translate line ends itself, and Reader would get
// bytes already changed.
constexpr int binary_flag = _O_BINARY;
constexpr unsigned directory_type = _S_IFDIR;
constexpr unsigned regular_type = _S_IFREG;
constexpr unsigned type_mask = _S_IFMT;
constexpr int new_file_mode = _S_IREAD | _S_IWRITE;
#else
using Status = struct stat;
int status_of(int descriptor, Status& status) { return fstat(descriptor, &status); }
constexpr int binary_flag = 0;
constexpr unsigned directory_type = S_IFDIR;
constexpr unsigned regular_type = S_IFREG;
constexpr unsigned type_mask = S_IFMT;
// The process's umask takes bits away from this: a mask of 022 leaves 0644.
constexpr int new_file_mode = 0666;
#endif

// The largest count one call is asked to move; some systems refuse more.
constexpr std::size_t max_transfer = 1U << 30;

bool has_type(int descriptor, unsigned type) {
    Status status{};
    return status_of(descriptor, status) == 0 &&
           (static_cast<unsigned>(status.st_mode) & type_mask) == type;
}

// POSIX lets a directory be opened for reading, so the type is checked afterwards, on the
// descriptor itself. A negative descriptor passes through, and the caller sees the failed open.
int reject_directory(int descriptor) {
    if (descriptor >= 0 && has_type(descriptor, directory_type)) {
        close(descriptor);
        return -1;
    }
    return descriptor;
}

} // namespace

int open_for_reading(const char* path) {
    int descriptor = -1;
    do {
        descriptor = ::open(path, O_RDONLY | binary_flag);
    } while (descriptor < 0 && errno == EINTR);
    return reject_directory(descriptor);
}

int open_in_place(const char* path) {
    int descriptor = -1;
    do {
        descriptor = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | binary_flag, new_file_mode);
    } while (descriptor < 0 && errno == EINTR);
    return reject_directory(descriptor);
}

long long read_some(int descriptor, std::uint8_t* destination, std::size_t size) {
    const std::size_t ask = size < max_transfer ? size : max_transfer;
    for (;;) {
#ifdef _WIN32
        const long long got = _read(descriptor, destination, static_cast<unsigned>(ask));
#else
        const long long got = ::read(descriptor, destination, ask);
#endif
        if (got >= 0 || errno != EINTR) {
            return got;
        }
    }
}

bool write_all(int descriptor, const std::uint8_t* source, std::size_t size) {
    while (size > 0) {
        const std::size_t ask = size < max_transfer ? size : max_transfer;
#ifdef _WIN32
        const long long put = _write(descriptor, source, static_cast<unsigned>(ask));
#else
        const long long put = ::write(descriptor, source, ask);
#endif
        if (put < 0 && errno == EINTR) {
            continue;
        }
        // A write that moves nothing counts as a failure as well, or the loop might never end.
        if (put <= 0) {
            return false;
        }
        source += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

Seek seek_to(int descriptor, std::uint64_t position) {
    // A larger value would turn negative in the signed conversion below.
    if (position > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Seek::failed;
    }
#ifdef _WIN32
    // Pipes and character devices have no position; the call does not say so.
    if (!has_type(descriptor, regular_type)) {
        return Seek::cannot_seek;
    }
    const bool moved = _lseeki64(descriptor, static_cast<__int64>(position), SEEK_SET) >= 0;
#else
    const bool moved = lseek(descriptor, static_cast<off_t>(position), SEEK_SET) >= 0;
    if (!moved && errno == ESPIPE) {
        return Seek::cannot_seek;
    }
#endif
    return moved ? Seek::done : Seek::failed;
}

// Grows the file from the current position, taken to be its end: at 100, a count of 50 gives a
// size of 150, and the new bytes read as zeros. A file already longer than that would be cut to
// 150.
bool extend(int descriptor, std::uint64_t count) {
#ifdef _WIN32
    const __int64 here = _lseeki64(descriptor, 0, SEEK_CUR);
#else
    const off_t here = lseek(descriptor, 0, SEEK_CUR);
#endif
    if (here < 0 || count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() -
                                                       static_cast<std::int64_t>(here))) {
        return false;
    }
    const std::int64_t end = static_cast<std::int64_t>(here) + static_cast<std::int64_t>(count);
#ifdef _WIN32
    return _chsize_s(descriptor, end) == 0 && _lseeki64(descriptor, end, SEEK_SET) == end;
#else
    int resized = -1;
    do {
        resized = ftruncate(descriptor, static_cast<off_t>(end));
    } while (resized != 0 && errno == EINTR);
    // ftruncate leaves the position alone, so it is moved to the new end for the next write to
    // follow the zeros.
    return resized == 0 && lseek(descriptor, static_cast<off_t>(end), SEEK_SET) == end;
#endif
}

bool is_regular(int descriptor) { return has_type(descriptor, regular_type); }

// OutputFile::commit relies on the result: a failed close there stops the new file from replacing
// the old one.
bool close(int descriptor) {
#ifdef _WIN32
    return _close(descriptor) == 0;
#else
    // The descriptor is gone even when close reports an interruption.
    return ::close(descriptor) == 0 || errno == EINTR;
#endif
}

} // namespace orvantis::file_io
