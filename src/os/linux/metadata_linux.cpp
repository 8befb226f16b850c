// Metadata on Linux, which shows all of it: extended attributes (the ACLs
// among them), inode flags and the quota project, besides owner and mode.

#include "os/linux/metadata_linux.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace orvantis::output_system {

namespace {

// An answer of a size not known beforehand: its size is asked for first,
// then the bytes, and both again where it grew in between.
template <typename Fetch> bool read_sized(std::vector<char>& bytes, Fetch fetch) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        const ssize_t size = fetch(nullptr, 0);
        if (size < 0) {
            return false;
        }
        bytes.resize(static_cast<std::size_t>(size));
        if (size == 0) {
            return true;
        }
        const ssize_t got = fetch(bytes.data(), bytes.size());
        if (got >= 0) {
            bytes.resize(static_cast<std::size_t>(got));
            return true;
        }
        if (errno != ERANGE) {
            return false;
        }
    }
    return false;
}

// The names of a file's extended attributes, each ending in a zero; false
// where they cannot be read. None where the file system has none.
bool attribute_names(int descriptor, std::vector<char>& names) {
    if (read_sized(names, [descriptor](char* list, std::size_t size) {
            return flistxattr(descriptor, list, size);
        })) {
        return true;
    }
    names.clear();
    return errno == ENOTSUP || errno == ENOSYS;
}

bool attribute_value(int descriptor, const char* name, std::vector<char>& value) {
    return read_sized(value, [descriptor, name](char* bytes, std::size_t size) {
        return fgetxattr(descriptor, name, bytes, size);
    });
}

std::vector<std::string> split_names(const std::vector<char>& names) {
    std::vector<std::string> list;
    for (std::size_t at = 0; at < names.size();) {
        const auto end = static_cast<std::size_t>(
            std::find(names.begin() + static_cast<std::ptrdiff_t>(at), names.end(), '\0') -
            names.begin());
        list.emplace_back(names.data() + at, end - at);
        at = end + 1;
    }
    return list;
}

// The old file's extended attributes and access ACL on the new file, and
// none that the directory gave it besides.
bool copy_attributes(int from, int to) {
    std::vector<char> old_list;
    std::vector<char> new_list;
    if (!attribute_names(from, old_list) || !attribute_names(to, new_list)) {
        return false;
    }
    const std::vector<std::string> old_names = split_names(old_list);
    const std::vector<std::string> new_names = split_names(new_list);
    std::vector<char> value;
    std::vector<char> present;
    for (const std::string& name : old_names) {
        if (!attribute_value(from, name.c_str(), value)) {
            return false;
        }
        if (attribute_value(to, name.c_str(), present) && present == value) {
            continue;
        }
        if (fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0) {
            return false;
        }
    }
    for (const std::string& name : new_names) {
        if (std::find(old_names.begin(), old_names.end(), name) == old_names.end() &&
            fremovexattr(to, name.c_str()) != 0) {
            return false;
        }
    }
    return true;
}

// The inode flags that a user sets and that leave the file writable, as
// chattr shows them, and the project a quota counts the file in.
bool copy_flags(int from, int to) {
    constexpr int kept = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL |
                         FS_NOATIME_FL | FS_NOTAIL_FL | FS_NOCOW_FL | FS_NOCOMP_FL | FS_DAX_FL;
    int old_flags = 0;
    int new_flags = 0;
    if (ioctl(from, FS_IOC_GETFLAGS, &old_flags) != 0) {
        old_flags = 0;
    }
    if (ioctl(to, FS_IOC_GETFLAGS, &new_flags) != 0) {
        new_flags = 0;
    }
    if ((old_flags & kept) != (new_flags & kept)) {
        int wanted = (new_flags & ~kept) | (old_flags & kept);
        if (ioctl(to, FS_IOC_SETFLAGS, &wanted) != 0) {
            return false;
        }
    }
    fsxattr old_project{};
    fsxattr new_project{};
    return ioctl(from, FS_IOC_FSGETXATTR, &old_project) != 0 ||
           (ioctl(to, FS_IOC_FSGETXATTR, &new_project) == 0 &&
            old_project.fsx_projid == new_project.fsx_projid);
}

} // namespace

// A file system that stores no owners or modes shows the same ones for both,
// and nothing needs setting; a refused chmod is then no error, but a mode
// that still differs is.
bool copy_metadata(const struct stat& old, int from, int to, struct stat& made) {
    if ((made.st_uid != old.st_uid || made.st_gid != old.st_gid) &&
        fchown(to, old.st_uid, old.st_gid) != 0) {
        return false;
    }
    if (!copy_attributes(from, to) || !copy_flags(from, to)) {
        return false;
    }
    const mode_t mode = old.st_mode & 07777;
    if (fstat(to, &made) != 0) {
        return false;
    }
    if ((made.st_mode & 07777) != mode) {
        [[maybe_unused]] const int refused = fchmod(to, mode);
        if (fstat(to, &made) != 0) {
            return false;
        }
    }
    return made.st_uid == old.st_uid && made.st_gid == old.st_gid && (made.st_mode & 07777) == mode;
}

} // namespace orvantis::output_system
