#include "support/output_scene.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>

namespace orvantis::testing {

const Bytes old_bytes = bytes_of("an earlier image");

namespace {

// Two digits a byte, high half first, so the bytes 0x0a 0xff give "0aff" and the length of the
// text is always twice the size.
std::string hex(const std::uint8_t* bytes, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
    }
    return text;
}

// Bytes as text that two runs can compare: small ones whole, larger ones as
// their size and a hash.
class ContentText {
  public:
    // The whole text is kept only while the total stays within 64 bytes, and the test needs the
    // total from before this piece, so size_ grows last. Pieces of 40 and 30 bytes leave head_
    // with the first 40 only, which does no harm: the total is then 70 and text() uses the hash.
    // The hash goes byte by byte, so it does not depend on how the content was cut into pieces.
    void add(const std::uint8_t* bytes, std::size_t size) {
        if (size_ + size <= 64) {
            head_ += hex(bytes, size);
        }
        for (std::size_t i = 0; i < size; ++i) {
            hash_ = (hash_ ^ bytes[i]) * 0x100000001b3ULL;
        }
        size_ += size;
    }
    std::string text() const {
        // The same bound as in add: up to 64 bytes head_ is complete, at most 128 digits. From 65
        // bytes on the text is the size, in decimal, and the hash in hexadecimal.
        if (size_ <= 64) {
            return size_ == 0 ? "empty" : head_;
        }
        std::ostringstream out;
        out << size_ << " bytes, hash " << std::hex << hash_;
        return out.str();
    }

  private:
    std::string head_;
    std::uint64_t hash_ = 0xcbf29ce484222325ULL;
    std::uint64_t size_ = 0;
};

// The extended attributes as " name=value" with the values in hexadecimal. No attributes and a
// list that cannot be read both give an empty text, so a file system without attributes compares
// equal to a file that has none.
std::string attributes_of(int descriptor) {
    std::string names(65536, '\0');
    const ssize_t length = flistxattr(descriptor, names.data(), names.size());
    if (length <= 0) {
        return "";
    }
    names.resize(static_cast<std::size_t>(length));
    std::vector<std::string> sorted;
    // The list is names that each end in a NUL. "user.a" and "user.b" take 14 bytes: the first
    // name ends at 6, the second starts at 7 and ends at 13, and start is then 14, the size, which
    // ends the loop.
    for (std::size_t start = 0; start < names.size();) {
        const std::size_t end = names.find('\0', start);
        sorted.push_back(names.substr(start, end - start));
        start = end + 1;
    }
    // The order in which a file system lists the names means nothing, so it must not make two
    // equal files differ.
    std::sort(sorted.begin(), sorted.end());
    std::string text;
    for (const std::string& name : sorted) {
        std::uint8_t value[65536];
        const ssize_t size = fgetxattr(descriptor, name.c_str(), value, sizeof value);
        // An attribute whose value cannot be read still shows, as "?", and so stays distinct from
        // one with an empty value, which has nothing after the "=".
        text += " " + name + "=" + (size < 0 ? "?" : hex(value, static_cast<std::size_t>(size)));
    }
    return text;
}

std::string entry_text(int directory, const char* name, const struct stat& status) {
    std::ostringstream text;
    const char* type = S_ISREG(status.st_mode)    ? "file"
                       : S_ISDIR(status.st_mode)  ? "directory"
                       : S_ISLNK(status.st_mode)  ? "link"
                       : S_ISFIFO(status.st_mode) ? "fifo"
                                                  : "other";
    text << type << " mode " << std::oct << (status.st_mode & 07777) << std::dec << " owner "
         << status.st_uid << ":" << status.st_gid << " links " << status.st_nlink;
    if (S_ISLNK(status.st_mode)) {
        char target[4096];
        const ssize_t length = readlinkat(directory, name, target, sizeof target);
        text << " -> " << std::string(target, length > 0 ? static_cast<std::size_t>(length) : 0);
        return text.str();
    }
    const int descriptor = openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        return text.str() + " (cannot be opened)";
    }
    if (S_ISREG(status.st_mode)) {
        ContentText content;
        std::vector<std::uint8_t> chunk(1 << 20);
        for (ssize_t got; (got = read(descriptor, chunk.data(), chunk.size())) > 0;) {
            content.add(chunk.data(), static_cast<std::size_t>(got));
        }
        text << " content " << content.text();
    }
    // The inode flags as chattr shows them, less the index that a file
    // system gives a large directory by itself.
    int flags = 0;
    if ((S_ISREG(status.st_mode) || S_ISDIR(status.st_mode)) &&
        ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0 &&
        (flags & FS_FL_USER_VISIBLE & ~FS_INDEX_FL) != 0) {
        text << " flags " << std::hex << (flags & FS_FL_USER_VISIBLE & ~FS_INDEX_FL) << std::dec;
    }
    struct fsxattr project {};
    if ((S_ISREG(status.st_mode) || S_ISDIR(status.st_mode)) &&
        ioctl(descriptor, FS_IOC_FSGETXATTR, &project) == 0 && project.fsx_projid != 0) {
        text << " project " << project.fsx_projid;
    }
    text << attributes_of(descriptor);
    close(descriptor);
    return text.str();
}

// Adds everything below an open directory, depth first. prefix is empty at the top and ends in "/"
// below it, so the keys are relative to the root and two scenes in different places have the same
// ones. Entries are reached by a single name from their parent's descriptor, so a tree whose full
// paths exceed PATH_MAX can still be scanned, at the cost of one open descriptor a level.
void scan(int directory, const std::string& prefix, Tree& tree) {
    bool listed = false;
    const std::vector<std::string> names = entry_names(directory, &listed);
    if (!listed) {
        ADD_FAILURE() << "cannot list " << (prefix.empty() ? "." : shortened(prefix))
                      << " to scan it";
    }
    for (const std::string& name : names) {
        struct stat status {};
        if (fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        const std::string path = prefix + name;
        // The device and inode stay out of the text and beside it; describe turns them into words
        // that can be compared between directories.
        tree[path] = {entry_text(directory, name.c_str(), status), status.st_dev, status.st_ino};
        if (S_ISDIR(status.st_mode)) {
            const int inner =
                openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (inner < 0) {
                // The directory's own entry is already in the tree; only what is inside it is
                // missing, so the failure is recorded and the scan goes on with the next name.
                ADD_FAILURE() << "cannot open " << shortened(path) << " to scan it";
                continue;
            }
            scan(inner, path + "/", tree);
            close(inner);
        }
    }
}

void syncfs_of(const fs::path& directory) {
    const int descriptor = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor >= 0) {
        syncfs(descriptor);
        close(descriptor);
    }
}

// Writes zeros to the file until the disk takes no more, in smaller and
// smaller pieces; gives how many bytes it holds.
std::uint64_t write_until_full(const fs::path& path, std::uint64_t most) {
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0) {
        return 0;
    }
    static const std::vector<char> zeros(1 << 20);
    std::uint64_t written = 0;
    for (std::size_t piece = zeros.size(); piece > 0 && written < most; piece /= 16) {
        for (;;) {
            const std::size_t size =
                static_cast<std::size_t>(std::min<std::uint64_t>(piece, most - written));
            const ssize_t done = write(file, zeros.data(), size);
            if (done <= 0) {
                break;
            }
            written += static_cast<std::uint64_t>(done);
            if (written == most) {
                break;
            }
        }
    }
    // A file system that reports the full disk only when its data reaches
    // it tells it here, or with the file's length.
    fsync(file);
    struct stat status {};
    fstat(file, &status);
    close(file);
    return std::min(written, static_cast<std::uint64_t>(status.st_size));
}

// Fills the file system that holds the directory until a file of `size`
// bytes no longer fits; gives why it could not.
std::string fill_space(const fs::path& directory, std::uint64_t size) {
    struct statvfs status {};
    if (statvfs(directory.c_str(), &status) != 0) {
        return "cannot see how much room the file system has";
    }
    if (status.f_bavail * status.f_frsize > (std::uint64_t{512} << 20)) {
        return "the file system has more than 512 MiB free: too much to fill";
    }
    const std::uint64_t unbounded = ~std::uint64_t{0};
    write_until_full(directory / "all", unbounded);
    for (int i = 0; i < 50; ++i) {
        // What a sync hands back (xfs trims its preallocations) is filled
        // again before the run.
        syncfs_of(directory);
        write_until_full(directory / ("more" + std::to_string(i)), unbounded);
        if (write_until_full(directory / std::to_string(i), size) < size) {
            syncfs_of(directory);
            return "";
        }
    }
    return "a file of " + std::to_string(size) + " bytes still fits";
}

// Makes files until the file system has no free inode; gives why it could
// not.
std::string use_up_inodes(const fs::path& directory) {
    struct statvfs status {};
    if (statvfs(directory.c_str(), &status) != 0 || status.f_favail > 10000) {
        return "the file system has more than 10000 free inodes: too many to use up";
    }
    for (int i = 0; i < 20000; ++i) {
        const int file = open((directory / std::to_string(i)).c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (file < 0) {
            break;
        }
        close(file);
    }
    if (statvfs(directory.c_str(), &status) != 0 || status.f_ffree != 0) {
        return std::to_string(status.f_ffree) + " inodes are still free";
    }
    return "";
}

// Fills the file system as the user who runs, in a child process, so that
// what the system keeps for root is full, or not, as that user finds it;
// gives why it could not.
std::string fill_as(Identity user, Fill fills, const fs::path& directory, std::uint64_t size) {
    const fs::path fill = directory / "fill";
    if (mkdir(fill.c_str(), 0755) != 0 ||
        (chown(fill.c_str(), user.uid, user.gid) != 0 && !scene_lacks("owners"))) {
        return "cannot make " + fill.string();
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return "cannot make a pipe";
    }
    const pid_t child = fork();
    if (child == 0) {
        std::string why = "cannot change to the user";
        if (setgroups(0, nullptr) == 0 && setgid(user.gid) == 0 && setuid(user.uid) == 0) {
            why = fills == Fill::space ? fill_space(fill, size) : use_up_inodes(fill);
        }
        const ssize_t sent = write(ends[1], why.data(), why.size());
        _exit(sent == static_cast<ssize_t>(why.size()) ? 0 : 1);
    }
    close(ends[1]);
    std::string why;
    char chunk[256];
    for (ssize_t got; (got = read(ends[0], chunk, sizeof chunk)) > 0;) {
        why.append(chunk, static_cast<std::size_t>(got));
    }
    close(ends[0]);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return "the process that fills the file system failed";
    }
    return why;
}

// A tmpfs of its own for a row that fills its file system, when no scene
// root is given: nothing else shares it.
class SmallMount {
  public:
    explicit SmallMount(Fill fills) {
        std::string pattern = (fs::temp_directory_path() / "orvantis-small-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            return;
        }
        path_ = pattern;
        const char* options =
            fills == Fill::inodes ? "size=1m,nr_inodes=64,mode=0755" : "size=1m,mode=0755";
        mounted_ = mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options) == 0;
    }
    ~SmallMount() {
        if (mounted_) {
            umount2(path_.c_str(), MNT_DETACH);
        }
        if (!path_.empty()) {
            rmdir(path_.c_str());
        }
    }
    SmallMount(const SmallMount&) = delete;
    SmallMount& operator=(const SmallMount&) = delete;
    bool mounted() const { return mounted_; }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
    bool mounted_ = false;
};

// Whether the writes that a run records (ORVANTIS_WRITES), a position and
// a size a line, make one pass over a file of size bytes: the first at its
// start, each next where the one before ended, the last at its end.
bool one_pass(const Bytes& record, std::size_t size) {
    std::istringstream lines(std::string(record.begin(), record.end()));
    std::size_t end = 0;
    for (std::size_t at = 0, bytes = 0; lines >> at >> bytes; end += bytes) {
        if (at != end) {
            return false;
        }
    }
    return lines.eof() && end == size;
}

} // namespace

bool scene_root_given() {
    const char* root = std::getenv("ORVANTIS_SCENE_ROOT");
    return root != nullptr && *root != '\0';
}

fs::path scene_root() {
    return scene_root_given() ? fs::path(std::getenv("ORVANTIS_SCENE_ROOT"))
                              : fs::temp_directory_path();
}

bool scene_lacks(const std::string& what) {
    const char* lacks = std::getenv("ORVANTIS_SCENE_LACKS");
    std::istringstream items(lacks == nullptr ? "" : lacks);
    for (std::string item; std::getline(items, item, ',');) {
        if (item == what) {
            return true;
        }
    }
    return false;
}

std::string content_text(const Bytes& bytes) {
    ContentText text;
    text.add(bytes.data(), bytes.size());
    return text.text();
}

// Reads with pread from offset 0, so the descriptor's own file position neither matters nor moves.
// The size is taken once at the start: bytes appended later are not read, and a file that shrinks
// meanwhile gives only what was there.
Bytes read_descriptor_whole(int descriptor) {
    struct stat status {};
    fstat(descriptor, &status);
    Bytes bytes(static_cast<std::size_t>(status.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got =
            pread(descriptor, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (got <= 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
    return bytes;
}

// Paths near PATH_MAX, cut down for the messages.
std::string shortened(const std::string& path) {
    // A path of 300 bytes becomes its first 40, "...(300 bytes)..." and its last 60. At 121 bytes,
    // the shortest that is cut, the result has 117, so cutting does not lengthen a path there.
    return path.size() <= 120 ? path
                              : path.substr(0, 40) + "...(" + std::to_string(path.size()) +
                                    " bytes)..." + path.substr(path.size() - 60);
}

// Gives an empty tree and a recorded failure where the root cannot be opened. The root's own entry
// has the key ".", which no entry inside can take, as entry_names leaves that name out.
Tree scan_tree(const fs::path& root) {
    Tree tree;
    const int directory = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat status {};
    if (directory < 0 || fstat(directory, &status) != 0) {
        ADD_FAILURE() << "cannot open " << root << " to scan it";
        return tree;
    }
    // The directory itself: a directory's size is not what a user looks at.
    tree["."] = {entry_text(AT_FDCWD, root.c_str(), status), status.st_dev, status.st_ino};
    scan(directory, "", tree);
    close(directory);
    return tree;
}

// The lines to compare: each entry, which other name it shares its file
// with, and, when inodes matter, whether it is the inode it was before.
std::map<std::string, std::string> describe(const Tree& tree, const Tree& before,
                                            bool inodes_matter) {
    std::map<std::string, std::string> lines;
    std::map<std::pair<dev_t, ino_t>, std::string> first_name;
    for (const auto& [path, entry] : tree) {
        std::string line = entry.text;
        // The first path met with a device and inode stands for the file, and later ones refer to
        // it. Hard links a and b give a plain line for a and ", the file of a" for b, which shows
        // the sharing without any inode number, so two scenes can be compared.
        const auto [found, inserted] = first_name.try_emplace({entry.device, entry.inode}, path);
        if (!inserted) {
            line += ", the file of " + found->second;
        }
        if (inodes_matter) {
            const auto old = before.find(path);
            // A path that was not there before counts as another inode too, so a new file reads
            // the same in both scenes.
            line += old != before.end() && old->second.inode == entry.inode ? ", same inode"
                                                                            : ", another inode";
        }
        lines[path] = line;
    }
    return lines;
}

void expect_same(const std::map<std::string, std::string>& got,
                 const std::map<std::string, std::string>& want, const std::string& what) {
    // The keys of both sides together, so that an entry only one side has is reported as well,
    // against "(none)".
    std::set<std::string> keys;
    for (const auto& [key, value] : got) {
        keys.insert(key);
    }
    for (const auto& [key, value] : want) {
        keys.insert(key);
    }
    for (const std::string& key : keys) {
        const auto a = got.find(key);
        const auto b = want.find(key);
        EXPECT_EQ(a == got.end() ? "(none)" : a->second, b == want.end() ? "(none)" : b->second)
            << what << " " << shortened(key);
    }
}

// Copies a program and the shared libraries it loads into root, at the same
// paths.
bool copy_with_libraries(const fs::path& root, const fs::path& program) {
    // Fills root so that the program can run with root as its root directory. It gives false where
    // ldd cannot be run or fails, or where no dynamic loader was among the files listed. It may be
    // called again for another program in the same root: libraries both need are simply
    // overwritten.
    fs::create_directories(root / "bin");
    fs::copy_file(program, root / "bin" / program.filename(), fs::copy_options::overwrite_existing);
    std::FILE* listing = popen(("ldd '" + program.string() + "' 2>/dev/null").c_str(), "r");
    if (listing == nullptr) {
        return false;
    }
    bool found_loader = false;
    char line[4096];
    while (std::fgets(line, sizeof line, listing) != nullptr) {
        std::string text = line;
        const std::size_t arrow = text.find("=> ");
        // ldd prints "libm.so.6 => /lib/libm.so.6 (...)" for a library, where the path follows the
        // arrow, and "/lib/ld-linux.so.2 (...)" for the loader, where it starts at the first
        // slash. A line with no path in it, such as that of the kernel's own vdso, has nothing to
        // copy and is passed over below.
        std::size_t start = arrow == std::string::npos ? text.find('/') : arrow + 3;
        if (start == std::string::npos || text.compare(start, 1, "/") != 0) {
            continue;
        }
        const fs::path library = text.substr(start, text.find(' ', start) - start);
        // relative_path drops the leading slash. Without that, root / library would be the
        // library's own absolute path, and the copy would not land in root.
        fs::create_directories(root / library.relative_path().parent_path());
        fs::copy_file(library, root / library.relative_path(),
                      fs::copy_options::overwrite_existing);
        // The kernel starts a dynamically linked program through its loader, so a root without one
        // could not run the program at all.
        found_loader = found_loader || library.filename().string().starts_with("ld-");
    }
    return pclose(listing) == 0 && found_loader;
}

// Opens the file a row's way is said of, in the scene's directory, without
// following a link; the scene closes it.
int hold(Scene& scene, const std::string& name) {
    const int directory = open(scene.dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // O_PATH needs no read permission on the file, and the open descriptor keeps the inode from
    // being freed. With O_NOFOLLOW it opens a link itself instead of failing, and it is the
    // S_ISREG check below that turns a link away.
    const int held = openat(directory, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    close(directory);
    struct stat status {};
    EXPECT_TRUE(held >= 0 && fstat(held, &status) == 0 && S_ISREG(status.st_mode))
        << "the row's way is said of " << shortened(name) << ", which is no regular file";
    if (held >= 0) {
        scene.on_cleanup([held] { close(held); });
    }
    return held;
}

// Whether the name still leads to the held file.
bool still_held(const Scene& scene, const std::string& name, int held) {
    const int directory = open(scene.dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat now {};
    struct stat was {};
    const bool there = fstatat(directory, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
    close(directory);
    // The held descriptor keeps its inode in use, so an equal device and inode mean the very same
    // file. A name that is gone gives false, like one that leads to another file.
    return there && fstat(held, &was) == 0 && now.st_dev == was.st_dev && now.st_ino == was.st_ino;
}

// Whether another file than the one the hook put at name (by the record
// of ORVANTIS_PUT) stands there now; a name that the hook never acted on
// fails the test.
bool put_file_replaced(const Scene& scene, const Bytes& record, const std::string& name) {
    std::istringstream lines(std::string(record.begin(), record.end()));
    std::optional<std::pair<unsigned long long, unsigned long long>> put;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string path;
        unsigned long long device = 0;
        unsigned long long inode = 0;
        if (fields >> path >> device >> inode && path == name) {
            put.emplace(device, inode);
        }
    }
    EXPECT_TRUE(put.has_value()) << "the hook put nothing at " << name;
    struct stat now {};
    EXPECT_EQ(lstat(scene.at(name).c_str(), &now), 0) << name << " is gone";
    return put && (now.st_dev != put->first || now.st_ino != put->second);
}

std::string should_fire(const std::string& refuse, const std::string& hook,
                        const std::string& unreached, bool writes_in_place, bool output_missing,
                        bool allocation_refused) {
    std::set<std::string> lines;
    if (allocation_refused) {
        lines.insert("refused allocation");
    }
    auto each = [](const std::string& list, auto&& take) {
        std::istringstream items(list);
        for (std::string item; std::getline(items, item, ',');) {
            take(item);
        }
    };
    each(refuse, [&](const std::string& item) {
        lines.insert("refused " + item.substr(0, item.find_first_of("=#")));
    });
    each(hook, [&](const std::string& item) {
        lines.insert("hook " + item.substr(0, item.find(':', item.find(':') + 1)));
    });
    each(unreached, [&](const std::string& item) { lines.erase(item); });
    if (writes_in_place) {
        std::erase_if(lines, [&](const std::string& line) {
            return !(line.starts_with("hook write:") || line.starts_with("hook create:") ||
                     line == "refused allocation" || (line == "refused create" && output_missing));
        });
    }
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

// Goes through a set as should_fire does, so the comparison is about which lines were recorded,
// not how often or in what order.
std::string fired_text(const Bytes& record) {
    std::istringstream lines(std::string(record.begin(), record.end()));
    std::set<std::string> sorted;
    for (std::string line; std::getline(lines, line);) {
        sorted.insert(line);
    }
    std::string text;
    for (const std::string& line : sorted) {
        text += line + "\n";
    }
    return text;
}

// 4 by 3, every index its own colour, the last one black.
Picture small_picture() {
    // The twelve indices fill the 4 by 3 image exactly, and the offset of 100 puts them straight
    // after the 100-byte header.
    const Bytes indices = {1, 2, 3, 4, 10, 20, 30, 40, 100, 200, 254, 255};
    return {make_texture({4, 3, 100, indices, {}}), expected_tga(4, 3, indices)};
}

void run_row(const Row& row, Actor actor) {
    const bool root = geteuid() == 0;
    if (!root && (actor == Actor::root || row.needs_root)) {
        GTEST_SKIP() << "needs the tests to run as root";
    }
#ifdef ORVANTIS_SANITIZED
    if (row.without_proc) {
        GTEST_SKIP() << "the sanitizer's run-time library needs /proc";
    }
    if (row.refuse_allocation != 0) {
        GTEST_SKIP() << "the sanitizer's allocator takes no preloaded malloc";
    }
#endif
    const bool preloaded =
        !row.refuse.empty() || !row.hook.empty() || row.refuse_allocation != 0 || row.written_once;
    if (preloaded && std::string(ORVANTIS_REFUSE_CALLS).empty()) {
        GTEST_SKIP() << "no preloaded library on this system";
    }
    // Without root, the unprivileged run is the test's own user.
    const Identity me = actor == Actor::root ? root_user
                        : root               ? nobody_user
                                             : Identity{getuid(), getgid()};
    const Identity other = actor == Actor::root ? nobody_user : third_user;

    SettingsLock lock(!row.settings.empty());
    std::optional<SmallMount> small;
    if (row.fills != Fill::nothing && !scene_root_given()) {
        small.emplace(row.fills);
        if (!small->mounted()) {
            GTEST_SKIP() << "cannot mount a small tmpfs to fill";
        }
    }
    TempDir top(small ? small->path() : scene_root());
    // Where opening with truncation keeps the old length, fusefat spins on
    // a later full disk once such a file is removed: each file is emptied
    // before the directory goes.
    struct EmptyFirst {
        const fs::path& top;
        ~EmptyFirst() {
            std::error_code ignored;
            if (!scene_lacks("truncation")) {
                return;
            }
            for (auto it = fs::recursive_directory_iterator(top, ignored);
                 it != fs::recursive_directory_iterator(); it.increment(ignored)) {
                if (it->is_regular_file(ignored) && !it->is_symlink(ignored)) {
                    fs::resize_file(it->path(), 0, ignored);
                }
            }
        }
    } empty_first{top.path()};
    EXPECT_TRUE(chmod(top.path().c_str(), 0755) == 0 || scene_lacks("modes"));
    const Picture picture = row.picture();
    write_file(top / "image.tga", picture.image);

    // Builds one copy of the row's situation and gives its output argument.
    auto build = [&](Scene& scene, std::string& output,
                     const std::function<std::string(Scene&)>& set_up) {
        fs::create_directory(scene.dir());
        ASSERT_TRUE(chown(scene.dir().c_str(), me.uid, me.gid) == 0 || scene_lacks("owners"));
        scene.file("q2.pal", bytes_of(test_palette_text()));
        scene.file("in.wal", picture.texture);
        if (row.without_proc) {
            scene.file("image.tga", picture.image);
            if (!copy_with_libraries(scene.dir(), orvantis_path()) ||
                !copy_with_libraries(scene.dir(), wb_reference_path())) {
                scene.skip("cannot copy the programs and their libraries");
            }
        }
        output = set_up(scene);
    };
    // A backend that writes in place from the start has opened the name
    // before the hook acts at the writes, and "wb" would have too: its
    // image then goes to a file that the name no longer leads to, and the
    // directory holds what the other program left.
    const bool wb_writes_away = row.wb_finds && output_in_place;
    Scene converter(top / "a", me, other);
    Scene reference(top / "b", me, other);
    std::string output[2];
    Scene* scenes[2] = {&converter, &reference};
    for (int side = 0; side < 2; ++side) {
        build(*scenes[side], output[side], side == 1 && row.wb_finds ? row.wb_finds : row.set_up);
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
        if (!scenes[side]->skip_reason.empty()) {
            GTEST_SKIP() << scenes[side]->skip_reason;
        }
    }
    const Settings settings(row.settings);
    if (!settings.failed().empty()) {
        GTEST_SKIP() << settings.failed();
    }
    if (row.fills != Fill::nothing) {
        const std::string failed = fill_as(me, row.fills, top.path(), picture.image.size());
        ASSERT_EQ(failed, "") << "set-up: cannot fill the file system";
    }

    auto options_for = [&](Scene& scene, const fs::path& program) {
        RunOptions options = scene.options;
        if (root) {
            options.user = me;
        }
        options.umask = 022;
        if (row.without_proc) {
            options.root = scene.dir();
            options.program = (fs::path("/bin") / program.filename()).string();
        } else {
            options.program = program.string();
        }
        return options;
    };
    auto converter_options_for = [&](Scene& scene, const fs::path& fired, const fs::path& writes) {
        RunOptions options = options_for(scene, orvantis_path());
        if (preloaded) {
            options.preload = ORVANTIS_REFUSE_CALLS;
            options.environment.push_back("ORVANTIS_REFUSE=" + row.refuse);
            options.environment.push_back("ORVANTIS_HOOK=" + row.hook);
            options.environment.push_back("ORVANTIS_FIRED=" + fired.string());
            options.environment.push_back("ORVANTIS_PUT=" + (top / "put").string());
            options.environment.push_back("ORVANTIS_WRITES=" + writes.string());
            if (row.refuse_allocation != 0) {
                options.environment.push_back("ORVANTIS_REFUSE_ALLOCATION=" +
                                              std::to_string(row.refuse_allocation));
            }
        }
        return options;
    };
    auto cwd_for = [&](const Scene& scene) {
        return row.without_proc ? fs::path("/") : scene.dir();
    };
    const std::string image_path =
        row.without_proc ? std::string("/image.tga") : (top / "image.tga").string();

    // In place, a failed run changes an existing output as "wb" does; it
    // removes only a file of its own making, as every backend does.
    std::error_code no_output;
    const bool output_existed = fs::symlink_status(converter.dir() / output[0], no_output).type() !=
                                fs::file_type::not_found;
    // Memory is had first, by every backend.
    const Expect expect =
        output_in_place && output_existed && row.expect != Expect::allocation_fails_keeps_all
            ? Expect::as_wb
            : row.expect;
    // What another program put there during the run was not there before
    // in the converter's directory alone.
    const bool inodes_matter = (output_in_place || row.inodes_matter) && !row.wb_finds;

    Way way = row.expect != Expect::as_wb ? Way::none
              : actor == Actor::root      ? row.way.as_root
                                          : row.way.as_nobody;
    ASSERT_NE(way, Way::unstated) << "the row says not whether its output is replaced or "
                                     "written in place";
    if (output_in_place && way == Way::replaced) {
        way = Way::in_place; // that backend replaces nothing
    }
    const std::string way_of = row.way_of.empty() ? output[0] : row.way_of;
    // Held open, so that no other file can be given its inode number
    // during the run.
    const int held = way == Way::none ? -1 : hold(converter, way_of);

    // Outside the scenes, and the run's user may append to it.
    const fs::path fired = top / "fired";
    // Not on the scenes' file system, which may not append (fusefat).
    std::optional<TempDir> records;
    fs::path writes;
    if (row.written_once) {
        writes = records.emplace(fs::temp_directory_path()) / "writes";
    }
    if (preloaded) {
        ASSERT_FALSE(row.without_proc) << "the preloaded library's record is outside the root";
        for (const fs::path& record : {fired, top / "put", writes}) {
            if (!record.empty()) {
                write_file(record, std::string());
                ASSERT_TRUE(chown(record.c_str(), me.uid, me.gid) == 0 || scene_lacks("owners"));
            }
        }
    }
    const bool output_missing = !fs::exists(converter.dir() / output[0], no_output);

    const Tree before = scan_tree(converter.dir());
    const RunResult got = run_orvantis(cwd_for(converter), {"in.wal", output[0]},
                                       converter_options_for(converter, fired, writes));
    const std::map<std::string, std::string> got_seen = converter.finish();
    const Tree after = scan_tree(converter.dir());

    if (expect == Expect::as_wb) {
        const Tree reference_before = scan_tree(reference.dir());
        std::string wb_output = output[1];
        if (wb_writes_away) {
            // Outside the scenes, and the run's user may write it.
            wb_output = (top / "opened-before.tga").string();
            write_file(wb_output, std::string());
            EXPECT_TRUE(chown(wb_output.c_str(), me.uid, me.gid) == 0 || scene_lacks("owners"));
        }
        // Where opening with truncation keeps the old length, "wb" leaves
        // the old file's tail after the image: the converter is held to the
        // image alone, as on every other file system, unless it writes in
        // place too.
        std::error_code not_there;
        if (scene_lacks("truncation") && !output_in_place &&
            fs::is_regular_file(reference.dir() / wb_output, not_there)) {
            fs::resize_file(reference.dir() / wb_output, 0);
        }
        const RunResult want = run_orvantis(cwd_for(reference), {image_path, wb_output},
                                            options_for(reference, wb_reference_path()));
        const std::map<std::string, std::string> want_seen = reference.finish();
        const Tree reference_after = scan_tree(reference.dir());
        // There, in place, the old blocks are still held when the image
        // needs room, and "wb" meets the full disk.
        const bool wb_meets_the_full_disk =
            scene_lacks("truncation") && output_in_place && row.fills == Fill::space;
        EXPECT_EQ(want.status, wb_writes_away           ? 0
                               : wb_meets_the_full_disk ? 255
                               : actor == Actor::root   ? row.wb_as_root
                                                        : row.wb_as_nobody)
            << "\"wb\" gives " << want.err << ": the situation is not what the row means";
        EXPECT_EQ(got.status, want.status);
        EXPECT_EQ(got.err, want.err);
        EXPECT_EQ(got.out, want.out);
        expect_same(describe(after, before, inodes_matter),
                    describe(reference_after, reference_before, inodes_matter),
                    "in the directory:");
        expect_same(got_seen, want_seen, "seen by the caller:");
    } else if (expect == Expect::succeeds) {
        EXPECT_EQ(got.status, 0);
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(got.out, banner());
    } else {
        EXPECT_EQ(got.status, 255);
        const bool open_fails =
            expect == Expect::open_fails_keeps_all || expect == Expect::open_fails;
        EXPECT_EQ(got.err, open_fails                                     ? "File open failed\n"
                           : expect == Expect::allocation_fails_keeps_all ? ""
                                                                          : "File write failed\n");
        EXPECT_EQ(got.out, banner());
        if (expect != Expect::write_fails && expect != Expect::open_fails) {
            expect_same(describe(after, before, true), describe(before, before, true),
                        "kept as it was:");
        }
    }

    if (way == Way::in_place) {
        EXPECT_TRUE(still_held(converter, way_of, held))
            << shortened(way_of) << " must be written in place, and is another file now";
    }
    if (way == Way::replaced) {
        EXPECT_FALSE(still_held(converter, way_of, held))
            << shortened(way_of) << " must be replaced, and is still the file it was";
        // The same situation once more, under a file-size limit of half the
        // image: the run stops part-way, and only a replacement still has
        // the old file whole.
        Scene limited(top / "c", me, other);
        std::string limited_output;
        build(limited, limited_output, row.set_up);
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
        limited.options.file_size_limit = picture.image.size() / 2;
        const Tree limited_before = scan_tree(limited.dir());
        const RunResult stopped = run_orvantis(cwd_for(limited), {"in.wal", limited_output},
                                               converter_options_for(limited, {}, {}));
        limited.finish();
        EXPECT_EQ(stopped.status, 255) << "under a file-size limit";
        EXPECT_EQ(stopped.err, "File write failed\n") << "under a file-size limit";
        EXPECT_EQ(stopped.out, banner()) << "under a file-size limit";
        expect_same(describe(scan_tree(limited.dir()), limited_before, true),
                    describe(limited_before, limited_before, true),
                    "under a file-size limit, kept as it was:");
    }
    Way put_way = actor == Actor::root ? row.put_way.as_root : row.put_way.as_nobody;
    if (put_way != Way::unstated) {
        // A backend that writes in place from the start opened the name
        // before the hook put its file there, and leaves that file be.
        put_way = output_in_place ? Way::in_place : put_way;
        EXPECT_EQ(put_file_replaced(converter, read_file(top / "put"), way_of),
                  put_way == Way::replaced)
            << "what the hook put at " << way_of << " must be "
            << (put_way == Way::replaced ? "replaced" : "written in place");
    }
    if (preloaded) {
        EXPECT_EQ(fired_text(read_file(fired)),
                  should_fire(row.refuse, row.hook, row.unreached, output_in_place, output_missing,
                              row.refuse_allocation != 0))
            << "what the preloaded library did, against what the row means";
    }
    if (row.written_once) {
        const Bytes record = read_file(writes);
        EXPECT_TRUE(one_pass(record, picture.image.size()))
            << "the image of " << picture.image.size()
            << " bytes is not written once; the writes, where each starts and its size:\n"
            << std::string(record.begin(), record.end());
    }
    // The row's own checks are of the failure it expects.
    if (row.check && expect == row.expect) {
        row.check(converter, got);
    }
}

} // namespace orvantis::testing
