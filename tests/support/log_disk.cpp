// A disk that remembers the order of its writes: a FUSE file system with
// one file, `disk`, whose reads and writes go straight to an image file, and
// which logs every write and every flush in the order they arrive. A loop
// device on `disk` then behaves as a disk whose every state since the start
// can be rebuilt: the image as it was, plus the first k logged writes, is
// what a power cut after those writes would have left.
//
//   orvantis_log_disk <image> <log> <mount point>
//
// It runs in the foreground, single-threaded, and each write is done before
// it is answered, so the log's order is the order the disk completed them.
// The image's size is fixed. Writing a line to `mark` logs it as a marker at
// that place, so that a test can tell which writes came while it did what.
// The log ends with the run, when the mount point is unmounted.
//
// Each record is a type byte, an offset and a length (64 bits each, little
// endian), and for a write or a marker that many bytes after it: "W" a
// write, "Z" a range that became zeros (a discard or a write of zeros),
// "F" a flush, "M" a marker.

#define FUSE_USE_VERSION 35
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <linux/falloc.h>
#include <vector>

namespace {

struct Disk {
    int image = -1;
    off_t size = 0;
    std::FILE* log = nullptr;
    bool log_failed = false;
};

Disk disk;

constexpr const char* disk_path = "/disk";
constexpr const char* mark_path = "/mark";

void log_record(char type, std::uint64_t offset, std::uint64_t length, const void* data,
                std::size_t data_size) {
    unsigned char head[17];
    head[0] = static_cast<unsigned char>(type);
    for (int i = 0; i < 8; ++i) {
        head[1 + i] = static_cast<unsigned char>(offset >> (8 * i));
        head[9 + i] = static_cast<unsigned char>(length >> (8 * i));
    }
    if (std::fwrite(head, sizeof head, 1, disk.log) != 1 ||
        (data_size != 0 && std::fwrite(data, data_size, 1, disk.log) != 1)) {
        disk.log_failed = true;
    }
}

int get_attributes(const char* path, struct stat* status, fuse_file_info*) {
    std::memset(status, 0, sizeof *status);
    if (std::strcmp(path, "/") == 0) {
        status->st_mode = S_IFDIR | 0755;
        status->st_nlink = 2;
    } else if (std::strcmp(path, disk_path) == 0) {
        status->st_mode = S_IFREG | 0600;
        status->st_nlink = 1;
        status->st_size = disk.size;
    } else if (std::strcmp(path, mark_path) == 0) {
        status->st_mode = S_IFREG | 0200;
        status->st_nlink = 1;
    } else {
        return -ENOENT;
    }
    return 0;
}

int read_directory(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                   fuse_readdir_flags) {
    if (std::strcmp(path, "/") != 0) {
        return -ENOTDIR;
    }
    for (const char* name : {".", "..", disk_path + 1, mark_path + 1}) {
        fill(buffer, name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    }
    return 0;
}

int open_file(const char* path, fuse_file_info* file) {
    if (std::strcmp(path, disk_path) != 0 && std::strcmp(path, mark_path) != 0) {
        return -ENOENT;
    }
    // No page cache in between: every write reaches the log when it is made.
    file->direct_io = 1;
    file->keep_cache = 0;
    return 0;
}

int truncate_file(const char* path, off_t, fuse_file_info*) {
    return std::strcmp(path, mark_path) == 0 ? 0 : -EPERM;
}

int read_file(const char* path, char* buffer, std::size_t size, off_t offset, fuse_file_info*) {
    if (std::strcmp(path, disk_path) != 0) {
        return -EINVAL;
    }
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got =
            pread(disk.image, buffer + done, size - done, offset + static_cast<off_t>(done));
        if (got < 0) {
            return -errno;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return static_cast<int>(done);
}

int write_file(const char* path, const char* buffer, std::size_t size, off_t offset,
               fuse_file_info*) {
    if (std::strcmp(path, mark_path) == 0) {
        log_record('M', 0, size, buffer, size);
        return static_cast<int>(size);
    }
    if (offset < 0 || offset + static_cast<off_t>(size) > disk.size) {
        return -ENOSPC;
    }
    for (std::size_t done = 0; done < size;) {
        const ssize_t put =
            pwrite(disk.image, buffer + done, size - done, offset + static_cast<off_t>(done));
        if (put < 0) {
            return -errno;
        }
        done += static_cast<std::size_t>(put);
    }
    log_record('W', static_cast<std::uint64_t>(offset), size, buffer, size);
    return static_cast<int>(size);
}

// The image is on a file system that the test throws away: the flush is
// only logged, as the place where everything written before it is on the
// disk.
int sync_file(const char* path, int, fuse_file_info*) {
    if (std::strcmp(path, disk_path) == 0) {
        log_record('F', 0, 0, nullptr, 0);
    }
    return 0;
}

int allocate(const char* path, int mode, off_t offset, off_t length, fuse_file_info*) {
    constexpr int zeroing = FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE;
    if (std::strcmp(path, disk_path) != 0 || (mode & zeroing) == 0 ||
        (mode & ~(zeroing | FALLOC_FL_KEEP_SIZE)) != 0) {
        return -EOPNOTSUPP;
    }
    if (offset < 0 || length < 0 || offset + length > disk.size) {
        return -EINVAL;
    }
    static const std::vector<char> zeros(1 << 20, 0);
    for (off_t at = offset; at < offset + length;) {
        const auto piece = static_cast<std::size_t>(std::min<off_t>(offset + length - at, 1 << 20));
        const ssize_t put = pwrite(disk.image, zeros.data(), piece, at);
        if (put < 0) {
            return -errno;
        }
        at += put;
    }
    log_record('Z', static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(length), nullptr,
               0);
    return 0;
}

void* start(fuse_conn_info*, fuse_config* config) {
    config->direct_io = 1;
    config->kernel_cache = 0;
    config->attr_timeout = 0;
    return nullptr;
}

} // namespace

int main(int argc, char* argv[]) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <image> <log> <mount point>\n", argv[0]);
        return 2;
    }
    disk.image = open(argv[1], O_RDWR | O_CLOEXEC);
    struct stat status {};
    if (disk.image < 0 || fstat(disk.image, &status) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    disk.size = status.st_size;
    disk.log = std::fopen(argv[2], "wbe");
    if (disk.log == nullptr) {
        std::perror(argv[2]);
        return 1;
    }
    static std::vector<char> log_buffer(16 << 20);
    std::setvbuf(disk.log, log_buffer.data(), _IOFBF, log_buffer.size());

    fuse_operations operations{};
    operations.getattr = get_attributes;
    operations.readdir = read_directory;
    operations.open = open_file;
    operations.truncate = truncate_file;
    operations.read = read_file;
    operations.write = write_file;
    operations.fsync = sync_file;
    operations.fallocate = allocate;
    operations.init = start;

    char foreground[] = "-f";
    char single_threaded[] = "-s";
    char* fuse_argv[] = {argv[0], foreground, single_threaded, argv[3], nullptr};
    const int status_of_run = fuse_main(4, fuse_argv, &operations, nullptr);
    if (std::fclose(disk.log) != 0 || disk.log_failed) {
        std::fprintf(stderr, "%s: the log could not be written\n", argv[2]);
        return 1;
    }
    return status_of_run;
}
