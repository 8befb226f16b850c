/*
 * Builds the inputs and expected outputs of the tests, keeps their scratch directories, and runs
 * the program under test as a child process. A run prepares arguments, environment and pipes
 * before the fork; the child then rewires its descriptors, changes its root, user and directory as
 * asked, and execs. A separate close-on-exec pipe tells a failed start from a failed program.
 * Threads feed the input and collect the error output while the caller collects the standard
 * output, and the child is reaped once they are done. Scratch trees are deleted through directory
 * descriptors, sharing the listing code that the tests use.
 */
#include "support/fixtures.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace orvantis::testing {

// Stores the value least significant byte first, whatever the byte order of the machine:
// 0x11223344 becomes 44 33 22 11. A buffer that is too short grows just enough, with zeros in any
// gap, so writing at offset 6 of an 8-byte buffer makes it 10 bytes long.
void put_u32(Bytes& bytes, std::size_t offset, std::uint32_t value) {
    if (bytes.size() < offset + 4) {
        bytes.resize(offset + 4);
    }
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// Lays out a 100-byte header, the indices at first_offset, then after_image. The four offsets
// written at 40 to 52 step over images of full, quarter and sixteenth size: 16 by 16 at offset 100
// gives 100, 356, 420 and 436. They are computed from width and height alone, so a test can give
// fewer or more indices than the header promises.
Bytes make_texture(const TextureSpec& spec) {
    Bytes bytes(100, 0);
    const std::string name = "test/tile";
    // The copy carries no terminator; the zeros the buffer was made with end the name.
    std::copy(name.begin(), name.end(), bytes.begin());
    put_u32(bytes, 32, spec.width);
    put_u32(bytes, 36, spec.height);
    const std::uint32_t pixels = spec.width * spec.height;
    put_u32(bytes, 40, spec.first_offset);
    put_u32(bytes, 44, spec.first_offset + pixels);
    put_u32(bytes, 48, spec.first_offset + pixels + pixels / 4);
    put_u32(bytes, 52, spec.first_offset + pixels + pixels / 4 + pixels / 16);
    const std::string anim = "test/next";
    std::copy(anim.begin(), anim.end(), bytes.begin() + 56);
    put_u32(bytes, 88, 0x11223344);
    put_u32(bytes, 92, 0x55667788);
    put_u32(bytes, 96, 0x99AABBCC);
    // An offset inside the header lays the indices over it.
    const std::size_t image_end = spec.first_offset + spec.indices.size();
    // Grows but never shrinks: with first_offset 50 and 10 indices the end is 60 and the buffer
    // stays at 100 bytes. An offset beyond the header leaves a gap of zeros before the image.
    if (bytes.size() < image_end) {
        bytes.resize(image_end, 0);
    }
    std::copy(spec.indices.begin(), spec.indices.end(), bytes.begin() + spec.first_offset);
    // This goes after the whole buffer, not right after the indices: if they end at 60, inside the
    // header, these bytes still start at 100.
    bytes.insert(bytes.end(), spec.after_image.begin(), spec.after_image.end());
    return bytes;
}

// Writes one piece, then waits until the pipe is empty before writing the next, so that a reader
// cannot receive two pieces in one read. A piece of 0 offers everything left at once. The
// descriptor stays open; the caller closes it to signal end of file.
void feed_in_pieces(int descriptor, const Bytes& bytes, std::size_t piece) {
    // A reader that stops early must not end the tests.
    std::signal(SIGPIPE, SIG_IGN);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::size_t left = bytes.size() - done;
        const ssize_t put =
            write(descriptor, bytes.data() + done, piece == 0 ? left : std::min(piece, left));
        if (put <= 0) {
            return;
        }
        done += static_cast<std::size_t>(put);
        // FIONREAD gives the number of bytes still unread in the pipe. Starting held at 1 makes
        // the loop ask at least once; a failing ioctl ends the wait.
        for (int held = 1; ioctl(descriptor, FIONREAD, &held) == 0 && held > 0;) {
            // The writing end shows an error once nobody can read.
            pollfd end{descriptor, 0, 0};
            // Without this check the wait would never end if the reader closed with bytes still in
            // the pipe. No events are requested because poll reports POLLERR regardless, and the
            // timeout of 0 keeps it from blocking.
            if (poll(&end, 1, 0) > 0 && (end.revents & POLLERR) != 0) {
                return;
            }
            std::this_thread::yield();
        }
    }
}

// The standard fixes the sequence of mt19937, so a seed gives the same bytes on each run and
// platform. The low 8 bits of each number are kept.
Bytes random_indices(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    Bytes indices(count);
    for (auto& index : indices) {
        index = static_cast<std::uint8_t>(random());
    }
    return indices;
}

// The three channels follow different formulas, so that swapped channels show up: index 10 gives
// red 10, green 245 and blue 381 % 256 = 125.
std::uint8_t test_red(unsigned index) { return static_cast<std::uint8_t>(index); }
std::uint8_t test_green(unsigned index) { return static_cast<std::uint8_t>(255 - index); }
std::uint8_t test_blue(unsigned index) {
    return static_cast<std::uint8_t>((index * 37 + 11) % 256);
}

std::string test_palette_text() {
    std::ostringstream text;
    for (unsigned i = 0; i < 256; ++i) {
        // The conversion to unsigned matters: a std::uint8_t would be printed as a character, not
        // as a number.
        text << unsigned{test_red(i)} << ' ' << unsigned{test_green(i)} << ' '
             << unsigned{test_blue(i)} << '\n';
    }
    return text.str();
}

std::string numbered_palette(unsigned count) {
    std::string text;
    for (unsigned i = 0; i < count; ++i) {
        text +=
            std::to_string(i) + " " + std::to_string(i + 1) + " " + std::to_string(i + 2) + "\n";
    }
    return text;
}

// Builds the 18-byte header and then three bytes a pixel in the order blue, green, red. Width and
// height are stored low byte first: 300 becomes 44, 1. The number of pixels comes from indices and
// is not compared with width times height.
Bytes expected_tga(std::uint16_t width, std::uint16_t height, const Bytes& indices) {
    Bytes bytes = {0, 0, 2, 0, 0, 0, 0, 24, 0, 0, 0, 0};
    bytes.push_back(static_cast<std::uint8_t>(width & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(width >> 8));
    bytes.push_back(static_cast<std::uint8_t>(height & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(height >> 8));
    bytes.push_back(24);
    bytes.push_back(0x20);
    for (std::uint8_t index : indices) {
        // Index 255 is expected as black, not as its palette colour, which would be red 255, green
        // 0, blue 230.
        if (index == 255) {
            bytes.insert(bytes.end(), {0, 0, 0});
        } else {
            bytes.insert(bytes.end(), {test_blue(index), test_green(index), test_red(index)});
        }
    }
    return bytes;
}

// Makes a node for the same character device as system_node. An empty path means that this is not
// possible here, for instance without the privilege mknod needs, and the caller has to check for
// it. The chmod is there because the umask cuts down the mode given to mknod.
std::filesystem::path copy_of_device(const std::filesystem::path& dir, const std::string& name,
                                     const char* system_node) {
    struct stat status {};
    const std::filesystem::path node = dir / name;
    if (stat(system_node, &status) != 0 || !S_ISCHR(status.st_mode) ||
        mknod(node.c_str(), S_IFCHR | 0666, status.st_rdev) != 0 ||
        chmod(node.c_str(), 0666) != 0) {
        return {};
    }
    // A file system mounted without device support may let the node be made and yet refuse to open
    // it, so an open is tried before the path is handed out.
    const int descriptor = open(node.c_str(), O_WRONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return {};
    }
    close(descriptor);
    return node;
}

Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    // Stream buffer iterators take the raw characters; formatted extraction would skip white
    // space.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

void write_file(const std::filesystem::path& path, const std::string& text) {
    write_file(path, Bytes(text.begin(), text.end()));
}

TempDir::TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "orvantis-test-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so path_ can be taken from pattern only
    // after the call.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a temporary directory");
    }
    path_ = pattern;
}

// A directory that cannot be opened gives the single name "(none)", which keeps it distinct from
// an empty directory, whose list is empty.
std::vector<std::string> names_in(const std::filesystem::path& directory) {
    const int descriptor = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) {
        return {"(none)"};
    }
    std::vector<std::string> names = entry_names(descriptor);
    close(descriptor);
    return names;
}

// Works from the length of the view, so zero bytes inside it are kept. The conversion to unsigned
// keeps the byte value: '\xff' becomes 255 even where char is signed.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Made with mode 0755 less the umask, for file systems that refuse chmod.
TempDir::TempDir(const std::filesystem::path& parent) {
    // Shared by all the threads of the process, so two of them never try the same number; the
    // process id in the name separates concurrent test processes.
    static std::atomic<unsigned> made{0};
    for (int tries = 0; tries < 1000; ++tries) {
        const std::filesystem::path path =
            parent / ("orvantis-test-" + std::to_string(getpid()) + "-" + std::to_string(made++));
        if (mkdir(path.c_str(), 0755) == 0) {
            path_ = path;
            return;
        }
        // A name left over from an earlier process with the same id is passed over by trying the
        // next number. Other errors would come back on each try, so they end the loop.
        if (errno != EEXIST) {
            break;
        }
    }
    throw std::runtime_error("cannot make a temporary directory in " + parent.string());
}

// Lists the directory without "." and "..", sorted because readdir promises no order. The
// descriptor stays with the caller: closedir closes the one it was given, hence the dup. The
// duplicate shares its read position with the original, so a full listing needs a descriptor not
// yet read from, as both callers here provide.
std::vector<std::string> entry_names(int directory, bool* listed) {
    std::vector<std::string> names;
    DIR* listing = fdopendir(dup(directory));
    // Lets a caller tell a failed listing from an empty directory, since both return no names.
    if (listed != nullptr) {
        *listed = listing != nullptr;
    }
    if (listing != nullptr) {
        while (const dirent* entry = readdir(listing)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        closedir(listing);
    }
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

// Takes the immutable and append-only attributes off, which would keep the
// file or the directory's entries.
void clear_fixed_flags(int descriptor) {
#ifdef FS_IOC_GETFLAGS
    int flags = 0;
    // The attributes are written back only if one of the two was set. Failures are ignored, as
    // many file systems do not have these attributes.
    if (ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0 &&
        (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0) {
        flags &= ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
        ioctl(descriptor, FS_IOC_SETFLAGS, &flags);
    }
#else
    (void)descriptor;
#endif
}

// Removes name in directory parent, and all it holds, through descriptors,
// so that no path gets longer than the system takes.
void remove_tree(int parent, const char* name) {
    struct stat status {};
    // A symbolic link is examined itself, not its target, so that the removal never leaves the
    // tree through a link.
    if (fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return;
    }
    // Other kinds, such as FIFOs, devices and links, are unlinked without being opened, as opening
    // them could block or have effects. O_NOFOLLOW and O_NONBLOCK cover a name that changes kind
    // after the fstatat.
    if (S_ISREG(status.st_mode) || S_ISDIR(status.st_mode)) {
        const int descriptor = openat(parent, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (descriptor >= 0) {
            clear_fixed_flags(descriptor);
            if (S_ISDIR(status.st_mode)) {
                // Removing entries takes write and search permission on the directory, which a
                // test may have taken away.
                fchmod(descriptor, 0700);
                // The names are collected in full before the first removal, so the listing is not
                // disturbed by it. One descriptor stays open for each level of depth.
                for (const std::string& entry_name : entry_names(descriptor)) {
                    remove_tree(descriptor, entry_name.c_str());
                }
            }
            close(descriptor);
        }
    }
    unlinkat(parent, name, S_ISDIR(status.st_mode) ? AT_REMOVEDIR : 0);
}

} // namespace

// The whole path serves as the name. An absolute path ignores AT_FDCWD; a relative one is resolved
// against the directory current at this moment.
TempDir::~TempDir() { remove_tree(AT_FDCWD, path_.c_str()); }

std::string orvantis_path() { return ORVANTIS_EXECUTABLE; }
std::string wb_reference_path() { return ORVANTIS_WB_REFERENCE; }

std::string banner() {
    return "Orvantis\t\t\t\t  Version 1.0\n"
           "\t\t\t\t20 December 2026, by the Orvantis developers\n\n";
}

namespace {

// The result points into program and args, so both must outlive it and stay unchanged until the
// exec. The const_cast only satisfies the signature of exec, which does not modify the strings.
std::vector<char*> argument_vector(const std::string& program,
                                   const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    return argv;
}

// A clone in a directory that only its owner may enter (/root, mktemp -d)
// keeps its build out of another user's reach: what that user runs is
// copied, once a process, into a scratch directory every user can enter.
class SharedCopies {
  public:
    // Errors go into a code that is dropped, because an exception must not leave a destructor.
    ~SharedCopies() {
        if (!dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
    }
    std::string of(const std::string& path) {
        // Held during the copying too, so that two threads asking for the same program get one
        // finished copy.
        const std::lock_guard<std::mutex> hold(mutex_);
        if (const auto known = copies_.find(path); known != copies_.end()) {
            return known->second;
        }
        if (dir_.empty()) {
            std::string pattern =
                (std::filesystem::temp_directory_path() / "orvantis-programs-XXXXXX").string();
            // mkdtemp makes the directory with mode 0700, which would shut the other user out
            // again.
            if (mkdtemp(pattern.data()) == nullptr || chmod(pattern.c_str(), 0755) != 0) {
                throw std::runtime_error("cannot make a directory for the programs");
            }
            dir_ = pattern;
        }
        // A number keeps apart programs of the same name.
        const std::filesystem::path copy =
            dir_ / std::to_string(copies_.size()) / std::filesystem::path(path).filename();
        std::filesystem::create_directory(copy.parent_path());
        // Set explicitly, since the umask may have removed the permissions others need to enter.
        std::filesystem::permissions(copy.parent_path(), std::filesystem::perms(0755));
        std::filesystem::copy_file(path, copy);
        std::filesystem::permissions(copy, std::filesystem::perms(0755));
        return copies_.emplace(path, copy.string()).first->second;
    }

  private:
    // Guards dir_ and copies_ in of().
    std::mutex mutex_;
    // Empty until the first copy is asked for.
    std::filesystem::path dir_;
    // From the path asked for to the path of its copy; its size also numbers the next
    // subdirectory.
    std::map<std::string, std::string> copies_;
};

std::string reachable_copy(const std::string& path) {
    // One instance for the process, so the copies last until its static objects are destroyed at
    // exit.
    static SharedCopies copies;
    return copies.of(path);
}

// Why a child could not start its program, sent to the parent through a
// pipe that a successful exec closes.
struct StartFailure {
    // An index into start_steps.
    int step = 0;
    int error = 0;
};
// The order must match StartStep, whose values index this array: user_step is 2 and gives
// "changing its user".
const char* const start_steps[] = {"setting up its descriptors", "chroot", "changing its user",
                                   "chdir", "exec"};
enum StartStep { descriptors_step, chroot_step, user_step, chdir_step, exec_step };

// Both ends close on exec; the child's end is moved high, out of the way of
// the descriptors it sets up.
std::array<int, 2> start_report_pipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // Takes the lowest free number from 900 up. Close-on-exec has to be asked for again, as a
    // duplicate does not inherit it, and without it a successful exec would not close the pipe.
    const int high = fcntl(ends[1], F_DUPFD_CLOEXEC, 900);
    if (high < 0) {
        throw std::runtime_error("fcntl failed");
    }
    close(ends[1]);
    return {ends[0], high};
}

// Must directly follow the failing call, because it reads errno. The record is far below the size
// up to which pipe writes are atomic, so the parent sees it whole. _exit skips the exit handlers
// and stream buffers copied from the parent.
[[noreturn]] void report_start_failure(int report, StartStep step) {
    const StartFailure failure{step, errno};
    [[maybe_unused]] const ssize_t ignored = write(report, &failure, sizeof failure);
    _exit(127);
}

// In the parent once the child has exec'd or ended: throws with the reason
// if it could not start.
void check_started(int report, const std::string& program, pid_t child) {
    // The read blocks until the child reports or the last writing end closes, so the parent must
    // close its own writing end first. End of file, a result of 0, means that nothing was
    // reported.
    StartFailure failure;
    ssize_t got;
    do {
        got = read(report, &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    close(report);
    if (got == static_cast<ssize_t>(sizeof failure)) {
        // A positive child is reaped here before the throw; 0 says that the caller has already
        // waited for it.
        if (child > 0) {
            wait_for(child);
        }
        throw std::runtime_error("cannot start " + program + ": " + start_steps[failure.step] +
                                 " failed: " + std::strerror(failure.error));
    }
}

// Reads to end of file and closes the descriptor. The end comes only when no process holds the
// writing end, so the caller must have closed its own copy.
std::string drain(int descriptor) {
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t got = read(descriptor, chunk, sizeof chunk);
        if (got > 0) {
            text.append(chunk, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    close(descriptor);
    return text;
}

} // namespace

// Runs the program to its end and returns its output and status; a program that could not be
// started throws instead. Empty or zero options leave the matching setting alone.
RunResult run_orvantis(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                       const RunOptions& options) {
    std::string program = options.program.empty() ? orvantis_path() : options.program;
    std::filesystem::path preload = options.preload;
    // Root can reach the program where it is, and under another root the path is looked up inside
    // that root, so neither case uses a copy.
    if (options.user && options.user->uid != 0 && options.root.empty()) {
        program = reachable_copy(program);
        if (!preload.empty()) {
            preload = reachable_copy(preload);
        }
    }
    std::vector<char*> argv = argument_vector(program, args);
    // Everything the child needs is made before the fork: a process with
    // threads may allocate nothing after it.
    std::vector<std::string> added = options.environment;
    if (!preload.empty()) {
        added.push_back("LD_PRELOAD=" + preload.string());
#ifdef ORVANTIS_SANITIZED
        // The sanitizer's run-time library wants to be loaded first; the
        // preload goes before it.
        const char* sanitizer = std::getenv("ASAN_OPTIONS");
        added.push_back(
            "ASAN_OPTIONS=" + (sanitizer != nullptr ? std::string(sanitizer) + ":" : "") +
            "verify_asan_link_order=0");
#endif
    }
    std::vector<std::string> environment_text;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string text = *variable;
        // The name keeps its '=' so that only whole names match: an added "TMP=x" replaces TMP but
        // leaves TMPDIR.
        const std::string name = text.substr(0, text.find('=') + 1);
        if (std::none_of(added.begin(), added.end(),
                         [&name](const std::string& other) { return other.starts_with(name); })) {
            environment_text.push_back(text);
        }
    }
    environment_text.insert(environment_text.end(), added.begin(), added.end());
    // Holds pointers into environment_text, which must not change from here on.
    std::vector<char*> environment;
    for (std::string& variable : environment_text) {
        environment.push_back(variable.data());
    }
    environment.push_back(nullptr);
    // Pipes, not files, so that a file-size limit on the run does not
    // reach what it prints.
    int out_pipe[2];
    int err_pipe[2];
    int in_pipe[2];
    // With close-on-exec on both ends, the program keeps just the copies made by dup2. If it
    // inherited the writing end of its own input, it would never see that input end.
    for (int* ends : {out_pipe, err_pipe, in_pipe}) {
        if (pipe(ends) != 0 || fcntl(ends[0], F_SETFD, FD_CLOEXEC) != 0 ||
            fcntl(ends[1], F_SETFD, FD_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
    }
    // The user's own pipes, as its shell would make them: reopening one
    // through /dev/stdout checks its owner.
    if (options.user) {
        for (int end : {out_pipe[0], err_pipe[0], in_pipe[0]}) {
            if (fchown(end, options.user->uid, options.user->gid) != 0) {
                throw std::runtime_error("cannot give a pipe to the user");
            }
        }
    }
    const std::array<int, 2> report = start_report_pipe();
    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        // The extra descriptors first move out of the way of the numbers
        // they are to have.
        std::vector<int> moved;
        // Moving all sources to 100 and up first allows overlapping numbers: to swap 3 and 5, a
        // direct dup2 onto 5 would destroy the source of the second copy.
        for (const ExtraDescriptor& extra : options.descriptors) {
            const int high = fcntl(extra.from, F_DUPFD_CLOEXEC, 100);
            if (high < 0) {
                report_start_failure(report[1], descriptors_step);
            }
            moved.push_back(high);
        }
        int out = out_pipe[1];
        if (!options.output_file.empty()) {
            out = open(options.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        }
        // Merged errors follow out wherever it leads, including an output file, through one shared
        // file position. An error file takes precedence over merging.
        int err = options.merge_output ? out : err_pipe[1];
        if (!options.error_file.empty()) {
            err = open(options.error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        }
        const int in = options.input ? in_pipe[0] : open("/dev/null", O_RDONLY | O_CLOEXEC);
        // dup2 gives each copy a descriptor that stays open across exec.
        if (out < 0 || err < 0 || in < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
            dup2(in, 0) < 0) {
            report_start_failure(report[1], descriptors_step);
        }
        for (std::size_t i = 0; i < moved.size(); ++i) {
            if (dup2(moved[i], options.descriptors[i].number) < 0) {
                report_start_failure(report[1], descriptors_step);
            }
        }
        // The order counts: chroot needs the privilege that the change of user gives up, and the
        // chdir comes after both, so cwd is a path inside the new root and is entered with the
        // user's rights.
        if (!options.root.empty() && chroot(options.root.c_str()) != 0) {
            report_start_failure(report[1], chroot_step);
        }
        if (options.user) {
            // The user id goes last, because without root's rights the groups could no longer be
            // changed.
            if (setgroups(0, nullptr) != 0 || setgid(options.user->gid) != 0 ||
                setuid(options.user->uid) != 0) {
                report_start_failure(report[1], user_step);
            }
        }
        if (chdir(cwd.c_str()) != 0) {
            report_start_failure(report[1], chdir_step);
        }
        // Applied after the output files were opened, so it affects what the program creates, not
        // those.
        if (options.umask) {
            ::umask(static_cast<mode_t>(*options.umask));
        }
        // Soft and hard limit are set alike, so an unprivileged program cannot raise it again.
        if (options.address_space_limit != 0) {
            const rlimit limit{options.address_space_limit, options.address_space_limit};
            setrlimit(RLIMIT_AS, &limit);
        }
        if (options.file_size_limit != 0) {
            const rlimit limit{options.file_size_limit, options.file_size_limit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (options.time_limit_seconds != 0) {
            alarm(options.time_limit_seconds); // kept across execve
        }
        execve(program.c_str(), argv.data(), environment.data());
        report_start_failure(report[1], exec_step);
    }
    // The parent's copies of the child's ends have to go: while they are open, drain and
    // check_started would wait for an end of file that never comes.
    close(report[1]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    close(in_pipe[0]);
    // A converter that stops reading its input must not end the tests.
    std::signal(SIGPIPE, SIG_IGN);
    // Input has its own thread because a pipe holds a limited amount: if the parent blocked
    // writing while the child blocked on unread output, neither would go on.
    std::thread feeder([&] {
        if (options.input && options.input_when_drained) {
            feed_in_pieces(in_pipe[1], *options.input, options.input_piece);
        } else if (options.input) {
            // The converter may stop reading early; the rest is not wanted.
            const Bytes& bytes = *options.input;
            const std::size_t piece = options.input_piece != 0 ? options.input_piece : bytes.size();
            std::size_t done = 0;
            while (done < bytes.size()) {
                const std::size_t ask = std::min(piece, bytes.size() - done);
                const ssize_t put = write(in_pipe[1], bytes.data() + done, ask);
                if (put <= 0) {
                    break;
                }
                done += static_cast<std::size_t>(put);
                if (options.input_piece != 0) {
                    std::this_thread::sleep_for(options.input_pause);
                }
            }
        }
        // Gives the program its end of file, also when the input is empty.
        close(in_pipe[1]);
    });
    std::thread watcher;
    if (options.while_running) {
        // The child is reaped only after this thread is joined, so its process id cannot be reused
        // while the callback runs.
        watcher = std::thread([&] { options.while_running(child); });
    }
    std::thread error_reader;
    RunResult result;
    // Both outputs are read at the same time, or a child filling one pipe would block while the
    // parent waited on the other. The threads write different members of result, and the join
    // comes before err is used.
    error_reader = std::thread([&] { result.err = drain(err_pipe[0]); });
    result.out = drain(out_pipe[0]);
    error_reader.join();
    feeder.join();
    if (watcher.joinable()) {
        watcher.join();
    }
    result.status = wait_for(child);
    // Read only now: before its exec the child may wait on a FIFO that the
    // test opens while it runs.
    check_started(report[0], program, 0);
    return result;
}

// Returns as soon as the exec has succeeded, with the program still running on /dev/null for its
// three standard descriptors. The caller owns the process and has to reap it with wait_for.
int start_orvantis(const std::filesystem::path& cwd, const std::vector<std::string>& args) {
    const std::string program = orvantis_path();
    std::vector<char*> argv = argument_vector(program, args);
    const std::array<int, 2> report = start_report_pipe();
    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        const int null = open("/dev/null", O_RDWR);
        if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) {
            report_start_failure(report[1], descriptors_step);
        }
        if (chdir(cwd.c_str()) != 0) {
            report_start_failure(report[1], chdir_step);
        }
        execv(program.c_str(), argv.data());
        report_start_failure(report[1], exec_step);
    }
    close(report[1]);
    check_started(report[0], program, child);
    return child;
}

// Returns the exit code, or -1 if a signal ended the process, as the alarm of a time limit does by
// default. It reaps the process, so a second call for the same one throws.
int wait_for(int process) {
    int wait_status = 0;
    while (waitpid(process, &wait_status, 0) != process) {
        if (errno != EINTR) {
            throw std::runtime_error("waitpid failed");
        }
    }
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

// WNOWAIT leaves the process to be reaped, so wait_for still works afterwards. If it is still
// running, waitid returns 0 and si_pid stays 0, which is why info starts zeroed. A failing waitid,
// as for a process already reaped, counts as ended.
bool has_ended(int process) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(process), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
           info.si_pid == process;
}

bool is_prefix(const Bytes& part, const Bytes& whole) {
    // The size test must come first, since std::equal reads part.size() elements of whole. An
    // empty part is a prefix of anything.
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

} // namespace orvantis::testing
