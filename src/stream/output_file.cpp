#include "stream/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>

#include "stream/file_io.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/uio.h>
#include <unistd.h>
#endif

namespace orvantis {

namespace {

// Small records are gathered in a buffer; large ones are written from where
// they are, together with what is held, in whole blocks. Every write then
// starts at a multiple of the block size in the file, and the file system
// caches whole aligned blocks in large pieces, far faster than blocks that a
// small header has shifted.
constexpr std::size_t block_size = output_block_size;
constexpr std::size_t buffer_capacity = 64 * 1024;
constexpr int max_link_hops = 40;
constexpr int max_name_tries = 100;

bool is_separator(char c) {
#ifdef _WIN32
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

// The directory a path's last component is in, ending in a separator, or
// empty for the working directory.
std::string directory_of(const std::string& path) {
    std::size_t end = path.size();
    while (end > 0 && !is_separator(path[end - 1])) {
        --end;
    }
    return path.substr(0, end);
}

// A name in directory that nobody can guess, for the new file.
std::string temporary_name(const std::string& directory) {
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

int create_named(const std::string& directory, std::string& name) {
    for (int attempt = 0; attempt < max_name_tries; ++attempt) {
        name = temporary_name(directory);
#ifdef _WIN32
        const int descriptor =
            _open(name.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
        // Exclusive, so that nobody can plant a link at the name first.
        const int descriptor =
            ::open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
#endif
        if (descriptor >= 0 || (errno != EEXIST && errno != EINTR)) {
            return descriptor;
        }
    }
    return -1;
}

#ifdef _WIN32

struct Existing {
    bool exists = false;
    bool replaceable = true;
};

Existing look_at(const std::string& target) {
    struct _stat64 status {};
    if (_stat64(target.c_str(), &status) == 0) {
        return {true, (status.st_mode & _S_IFMT) == _S_IFREG};
    }
    // Devices such as NUL have no status by name; opened, they show what
    // they are. Opening without truncation changes nothing.
    const int descriptor = _open(target.c_str(), _O_WRONLY | _O_BINARY);
    if (descriptor < 0) {
        return {};
    }
    const bool regular = file_io::is_regular(descriptor);
    file_io::close(descriptor);
    return {true, regular};
}

bool put_in_place(const std::string& from, const std::string& to) {
    return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

#else

// Follows symbolic links to the file they end at, which need not exist yet,
// so that replacing it keeps the links.
std::string resolve_links(std::string path) {
    for (int hop = 0; hop < max_link_hops; ++hop) {
        struct stat status {};
        if (lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
            return path;
        }
        std::string target(static_cast<std::size_t>(status.st_size > 0 ? status.st_size : 255) + 1,
                           '\0');
        const ssize_t length = readlink(path.c_str(), target.data(), target.size());
        if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) {
            return path;
        }
        target.resize(static_cast<std::size_t>(length));
        path = target.front() == '/' ? target : directory_of(path) + target;
    }
    return path; // a loop of links: opening it fails as it would anyway
}

bool is_standard_stream(const struct stat& file) {
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        struct stat status {};
        if (fstat(descriptor, &status) == 0 && status.st_dev == file.st_dev &&
            status.st_ino == file.st_ino) {
            return true;
        }
    }
    return false;
}

// In a directory with the sticky bit, such as /tmp, only the owner of a file
// or of the directory may rename over it, though others may write it.
bool held_by_sticky_directory(const std::string& target, const struct stat& file) {
    const uid_t user = geteuid();
    if (file.st_uid == user) {
        return false;
    }
    const std::string directory = directory_of(target);
    struct stat status {};
    return stat(directory.empty() ? "." : directory.c_str(), &status) == 0 &&
           (status.st_mode & S_ISVTX) != 0 && status.st_uid != user;
}

struct Existing {
    bool exists = false;
    bool replaceable = true;
    struct stat status {};
};

Existing look_at(const std::string& target) {
    Existing file;
    if (stat(target.c_str(), &file.status) != 0) {
        return file;
    }
    file.exists = true;
    // Every name of a hard-linked file, and whoever holds it open as a
    // standard stream, must see the new image in it.
    file.replaceable = S_ISREG(file.status.st_mode) && file.status.st_nlink == 1 &&
                       !is_standard_stream(file.status) &&
                       !held_by_sticky_directory(target, file.status);
    return file;
}

#ifdef O_TMPFILE
std::string descriptor_path(int descriptor) {
    return "/proc/self/fd/" + std::to_string(descriptor);
}

// A file with no name in directory, or -1. It is named when it is complete,
// through /proc, so that needs to be there.
int create_unnamed(const std::string& directory) {
    const std::string where = directory.empty() ? "." : directory;
    const int descriptor = ::open(where.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        return -1;
    }
    struct stat status {};
    if (stat(descriptor_path(descriptor).c_str(), &status) != 0) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

// Gives the unnamed file a fresh name in directory.
bool name_unnamed(int descriptor, const std::string& directory, std::string& name) {
    const std::string from = descriptor_path(descriptor);
    for (int attempt = 0; attempt < max_name_tries; ++attempt) {
        name = temporary_name(directory);
        if (linkat(AT_FDCWD, from.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            return true;
        }
        if (errno != EEXIST && errno != EINTR) {
            break;
        }
    }
    name.clear();
    return false;
}
#endif

bool put_in_place(const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str()) == 0;
}

// Writes both pieces in as few calls as the system allows.
bool write_both(int descriptor, const std::uint8_t* first, std::size_t first_size,
                const std::uint8_t* second, std::size_t second_size) {
    while (first_size > 0) {
        iovec pieces[2] = {{const_cast<std::uint8_t*>(first), first_size},
                           {const_cast<std::uint8_t*>(second), second_size}};
        const ssize_t put = writev(descriptor, pieces, 2);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        const auto done = static_cast<std::size_t>(put);
        if (done < first_size) {
            first += done;
            first_size -= done;
            continue;
        }
        second += done - first_size;
        second_size -= done - first_size;
        first_size = 0;
    }
    return file_io::write_all(descriptor, second, second_size);
}

#endif

} // namespace

std::optional<OutputFile> OutputFile::open(const char* path) {
    OutputFile file;
    file.buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(buffer_capacity);
#ifdef _WIN32
    file.target_ = path;
#else
    file.target_ = resolve_links(path);
#endif
    const Existing existing = look_at(file.target_);
    if (existing.replaceable) {
        const std::string directory = directory_of(file.target_);
        int descriptor = -1;
#ifdef O_TMPFILE
        descriptor = create_unnamed(directory);
        file.unnamed_ = descriptor >= 0;
#endif
        if (descriptor < 0) {
            descriptor = create_named(directory, file.temporary_);
        }
        if (descriptor >= 0) {
            file.descriptor_ = descriptor;
            file.replaces_ = true;
            file.regular_ = true;
#ifndef _WIN32
            if (existing.exists) {
                file.mode_ = existing.status.st_mode & 07777;
                file.keep_owner_ = true;
                file.owner_ = existing.status.st_uid;
                file.group_ = existing.status.st_gid;
            } else {
                const mode_t mask = umask(0);
                umask(mask);
                file.mode_ = 0666 & ~mask;
            }
#endif
            return file;
        }
        // Only a directory that refuses new files sends us to the file
        // itself; a full disk must not cost the old file.
        if (errno != EACCES && errno != EPERM) {
            return std::nullopt;
        }
    }
    file.target_.clear();
    file.temporary_.clear();
    file.descriptor_ = file_io::open_in_place(path);
    if (file.descriptor_ < 0) {
        return std::nullopt;
    }
    file.regular_ = file_io::is_regular(file.descriptor_);
    return file;
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), replaces_(other.replaces_),
      unnamed_(other.unnamed_), regular_(other.regular_), failed_(other.failed_),
      target_(std::move(other.target_)), temporary_(std::exchange(other.temporary_, {})),
      mode_(other.mode_), keep_owner_(other.keep_owner_), owner_(other.owner_),
      group_(other.group_), buffer_(std::move(other.buffer_)),
      pending_(std::exchange(other.pending_, 0)) {}

OutputFile::~OutputFile() { discard(); }

void OutputFile::discard() noexcept {
    if (descriptor_ >= 0) {
        file_io::close(descriptor_);
        descriptor_ = -1;
    }
    if (!temporary_.empty()) {
        std::remove(temporary_.c_str());
        temporary_.clear();
    }
}

bool OutputFile::write(std::span<const std::uint8_t> bytes) {
    if (failed_ || descriptor_ < 0) {
        return false;
    }
    const std::size_t size = bytes.size();
    if (pending_ + size < buffer_capacity) {
        std::memcpy(buffer_.get() + pending_, bytes.data(), size);
        pending_ += size;
        return true;
    }
    // What runs past the last whole block waits for the next write, where it
    // is a part of the new bytes and fits the buffer.
    std::size_t keep = (pending_ + size) % block_size;
    if (keep > size || keep > buffer_capacity) {
        keep = 0;
    }
    const std::size_t from_bytes = size - keep;
#ifdef _WIN32
    const bool ok = file_io::write_all(descriptor_, buffer_.get(), pending_) &&
                    file_io::write_all(descriptor_, bytes.data(), from_bytes);
#else
    const bool ok = write_both(descriptor_, buffer_.get(), pending_, bytes.data(), from_bytes);
#endif
    if (!ok) {
        failed_ = true;
        return false;
    }
    pending_ = size - from_bytes;
    std::memcpy(buffer_.get(), bytes.data() + from_bytes, pending_);
    return true;
}

bool OutputFile::flush() {
    if (failed_ || descriptor_ < 0) {
        return false;
    }
    const std::size_t count = std::exchange(pending_, 0);
    if (!file_io::write_all(descriptor_, buffer_.get(), count)) {
        failed_ = true;
    }
    return !failed_;
}

bool OutputFile::write_zeros(std::uint64_t count) {
    if (count == 0 || !flush()) {
        return !failed_;
    }
    if (regular_) {
        failed_ = !file_io::extend(descriptor_, count);
        return !failed_;
    }
    std::memset(buffer_.get(), 0, buffer_capacity);
    while (count > 0 && !failed_) {
        const std::size_t size =
            count < buffer_capacity ? static_cast<std::size_t>(count) : buffer_capacity;
        failed_ = !file_io::write_all(descriptor_, buffer_.get(), size);
        count -= size;
    }
    return !failed_;
}

bool OutputFile::commit() {
    if (!flush()) {
        discard();
        return false;
    }
    if (!replaces_) {
        const bool closed = file_io::close(descriptor_);
        descriptor_ = -1;
        return closed;
    }
#ifndef _WIN32
    if (keep_owner_ && fchown(descriptor_, owner_, group_) != 0) {
        // Not ours to give away: keep at least the group, where we are in it.
        [[maybe_unused]] const int ignored = fchown(descriptor_, static_cast<uid_t>(-1), group_);
    }
    if (fchmod(descriptor_, static_cast<mode_t>(mode_)) != 0) {
        discard();
        return false;
    }
#endif
#ifdef O_TMPFILE
    if (unnamed_) {
        if (!name_unnamed(descriptor_, directory_of(target_), temporary_)) {
            discard();
            return false;
        }
        unnamed_ = false;
    }
#endif
    const bool closed = file_io::close(descriptor_);
    descriptor_ = -1;
    if (!closed || !put_in_place(temporary_, target_)) {
        discard();
        return false;
    }
    temporary_.clear();
    return true;
}

} // namespace orvantis
