#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "file_io/file_io.h"
#include "wide_names/wide_names.h"

namespace orvantis::file_io {

namespace {

// The largest count one call is asked to move; the calls take 32 bits.
constexpr std::size_t max_transfer = 1U << 30;

bool has_type(int descriptor, unsigned type) {
    struct _stat64 status {};
    return _fstat64(descriptor, &status) == 0 &&
           (static_cast<unsigned>(status.st_mode) & _S_IFMT) == type;
}

} // namespace

int open_for_reading(const char* path) {
    const int descriptor = _wopen(wide_names::to_wide(path).c_str(), _O_RDONLY | _O_BINARY);
    if (descriptor >= 0 && has_type(descriptor, _S_IFDIR)) {
        _close(descriptor);
        return -1;
    }
    return descriptor;
}

long long read_some(int descriptor, std::uint8_t* destination, std::size_t size) {
    const std::size_t ask = size < max_transfer ? size : max_transfer;
    return _read(descriptor, destination, static_cast<unsigned>(ask));
}

bool write_all(int descriptor, const std::uint8_t* source, std::size_t size) {
    while (size > 0) {
        const std::size_t ask = size < max_transfer ? size : max_transfer;
        // The count comes back as an int; the cap of 1073741824 keeps it within range, so a
        // negative value can only mean an error.
        const int put = _write(descriptor, source, static_cast<unsigned>(ask));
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
    // The pieces go out one after the other: second is not started unless first was written whole,
    // and a failure in second leaves first in the file.
    return write_all(descriptor, first, first_size) && write_all(descriptor, second, second_size);
}

Seek seek_to(int descriptor, std::uint64_t position) {
    if (position > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Seek::failed;
    }
    // Pipes and character devices have no position; the call does not say so.
    if (!has_type(descriptor, _S_IFREG)) {
        return Seek::cannot_seek;
    }
    return _lseeki64(descriptor, static_cast<__int64>(position), SEEK_SET) >= 0 ? Seek::done
                                                                                : Seek::failed;
}

bool extend(int descriptor, std::uint64_t count) {
    const __int64 here = _lseeki64(descriptor, 0, SEEK_CUR);
    // A failed _lseeki64 gives -1 and is caught first; the room left after here is then never
    // negative, and end cannot overflow.
    if (here < 0 ||
        count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - here)) {
        return false;
    }
    const __int64 end = here + static_cast<__int64>(count);
    // _chsize_s returns zero on success and an error number otherwise. The seek then puts the
    // offset at the new end, so writing goes on after the added zeros.
    return _chsize_s(descriptor, end) == 0 && _lseeki64(descriptor, end, SEEK_SET) == end;
}

bool is_regular(int descriptor) { return has_type(descriptor, _S_IFREG); }

bool close(int descriptor) { return _close(descriptor) == 0; }

} // namespace orvantis::file_io
