#pragma once

// The harness of the output table (tests/output_table_test.cpp): one copy
// of a row's situation in a directory, a scan of what a directory tree
// holds, the lock and settings of rows that change the system, and the
// copies of the programs for a root directory of their own. Linux only.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/fixtures.h"

namespace orvantis::testing {

namespace fs = std::filesystem;

// What an existing file holds before a run.
extern const Bytes old_bytes;

// Bytes as text that two runs can compare: small ones whole, larger ones as
// their size and a hash.
std::string content_text(const Bytes& bytes);

Bytes read_descriptor_whole(int descriptor);

// Paths near PATH_MAX, cut down for the messages.
std::string shortened(const std::string& path);

// What is in a directory tree, one line per entry, looked at through
// descriptors so that paths of any length work.
struct Entry {
    std::string text;
    dev_t device = 0;
    ino_t inode = 0;
};
using Tree = std::map<std::string, Entry>;

// Each entry below root, and root itself; a directory that cannot be
// opened or listed fails the test.
Tree scan_tree(const fs::path& root);

// The lines to compare: each entry, which other name it shares its file
// with, and, when inodes matter, whether it is the inode it was before.
std::map<std::string, std::string> describe(const Tree& tree, const Tree& before,
                                            bool inodes_matter);

// One failure for each line that differs, named by what and its key.
void expect_same(const std::map<std::string, std::string>& got,
                 const std::map<std::string, std::string>& want, const std::string& what);

// The file system the scenes are built on: the directory that
// ORVANTIS_SCENE_ROOT names, where tests/filesystems_test.sh mounts each file
// system that it runs rows on, or else the temporary directory.
bool scene_root_given();
fs::path scene_root();

// Whether ORVANTIS_SCENE_LACKS, a list separated by commas, names this of
// the scene root's file system: "owners" (chown fails), "modes" (chmod
// fails), "truncation" (opening with truncation keeps the old length).
bool scene_lacks(const std::string& what);

// One copy of a row's situation, and what the row wants looked at after the
// run.
class Scene {
  public:
    Scene(fs::path where, Identity runs, Identity another)
        : me(runs), other(another), dir_(std::move(where)) {}
    ~Scene() {
        for (auto cleanup = cleanups_.rbegin(); cleanup != cleanups_.rend(); ++cleanup) {
            (*cleanup)();
        }
    }
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    const fs::path& dir() const { return dir_; }
    fs::path at(const std::string& name) const { return dir_ / name; }

    const Identity me;    // who runs
    const Identity other; // another user
    RunOptions options{}; // the row's redirections, descriptors, limits

    void own(const std::string& name, Identity owner) {
        EXPECT_TRUE(lchown(at(name).c_str(), owner.uid, owner.gid) == 0 || scene_lacks("owners"))
            << "chown " << name;
    }
    void set_mode(const std::string& name, unsigned mode) {
        EXPECT_TRUE(chmod(at(name).c_str(), mode) == 0 || scene_lacks("modes")) << "chmod " << name;
    }
    void file(const std::string& name, const Bytes& bytes = old_bytes, unsigned mode = 0644) {
        file_of(me, name, bytes, mode);
    }
    void file_of(Identity owner, const std::string& name, const Bytes& bytes = old_bytes,
                 unsigned mode = 0644) {
        write_file(at(name), bytes);
        own(name, owner);
        set_mode(name, mode); // after the owner, which clears set-id bits
    }
    void directory(const std::string& name, unsigned mode = 0755) { directory_of(me, name, mode); }
    void directory_of(Identity owner, const std::string& name, unsigned mode = 0755) {
        fs::create_directory(at(name));
        own(name, owner);
        set_mode(name, mode);
    }
    void symlink(const std::string& name, const std::string& target) {
        symlink_of(me, name, target);
    }
    void symlink_of(Identity owner, const std::string& name, const std::string& target) {
        fs::create_symlink(target, at(name));
        own(name, owner);
    }
    // A device node of the scene's own, never the machine's.
    void device(const std::string& name, const char* system_node) {
        if (copy_of_device(dir_, name, system_node).empty()) {
            skip("cannot make a device node here: mknod needs root");
        } else {
            own(name, me);
        }
    }
    void fifo(const std::string& name) {
        EXPECT_EQ(mkfifo(at(name).c_str(), 0644), 0);
        own(name, me);
    }
    // chattr: FS_IMMUTABLE_FL or FS_APPEND_FL. The directory removes them.
    void set_flags(const std::string& name, int flags) {
        const int descriptor = open(at(name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        int current = 0;
        if (descriptor < 0 || ioctl(descriptor, FS_IOC_GETFLAGS, &current) != 0) {
            skip("the file system has no attribute flags");
        } else {
            current |= flags;
            if (ioctl(descriptor, FS_IOC_SETFLAGS, &current) != 0) {
                skip("cannot set attribute flags here");
            }
        }
        if (descriptor >= 0) {
            close(descriptor);
        }
    }
    // The quota project that the file is counted in.
    void set_project(const std::string& name, unsigned project) {
        const int descriptor = open(at(name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        struct fsxattr attributes {};
        if (descriptor < 0 || ioctl(descriptor, FS_IOC_FSGETXATTR, &attributes) != 0) {
            skip("the file system has no quota projects");
        } else {
            attributes.fsx_projid = project;
            if (ioctl(descriptor, FS_IOC_FSSETXATTR, &attributes) != 0) {
                skip("cannot set a quota project here");
            }
        }
        if (descriptor >= 0) {
            close(descriptor);
        }
    }
    void set_attribute(const std::string& name, const std::string& key, const Bytes& value) {
        if (lsetxattr(at(name).c_str(), key.c_str(), value.data(), value.size(), 0) != 0) {
            skip("the file system does not keep " + key);
        }
    }
    // The run gets our descriptor as number; it is closed with the scene.
    void give_descriptor(int number, int descriptor) {
        ASSERT_GE(descriptor, 0);
        options.descriptors.push_back({number, descriptor});
        cleanups_.push_back([descriptor] { close(descriptor); });
    }
    // The run gets a file of ours as descriptor number; what it holds
    // afterwards, read through that descriptor, is compared.
    void give_file(int number, int descriptor) {
        give_descriptor(number, descriptor);
        observe("what the caller's descriptor reads",
                [descriptor] { return content_text(read_descriptor_whole(descriptor)); });
    }
    // The run gets the writing end of a pipe as descriptor number; what
    // comes out of it is compared.
    void give_pipe(int number) {
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        ASSERT_EQ(fchown(ends[0], me.uid, me.gid), 0); // the user's own pipe
        auto reader = std::make_shared<Reader>();
        reader->thread = std::thread([reader, from = ends[0]] {
            reader->bytes = drain_all(from, {});
            close(from);
        });
        options.descriptors.push_back({number, ends[1]});
        auto finish = [reader, write_end = ends[1]]() mutable {
            if (write_end >= 0) {
                close(write_end);
                write_end = -1;
            }
            if (reader->thread.joinable()) {
                reader->thread.join();
            }
        };
        after_runs_.push_back(finish);
        cleanups_.push_back(finish);
        observe("what came out of the pipe", [reader] { return content_text(reader->bytes); });
    }
    // A reader of the FIFO, pausing between reads; what it read is compared.
    void read_fifo(const std::string& name,
                   std::chrono::microseconds pause = std::chrono::microseconds(0)) {
        fifo(name);
        auto reader = std::make_shared<Reader>();
        const fs::path path = at(name);
        reader->thread = std::thread([reader, path, pause] {
            const int from = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (from >= 0) {
                reader->bytes = drain_all(from, pause);
                close(from);
            }
            reader->done = true;
        });
        // A run that never opened the FIFO leaves the reader waiting for a
        // writer: one that opens and closes at once lets it go.
        auto finish = [reader, path] {
            while (!reader->done) {
                const int nudge = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (nudge >= 0) {
                    close(nudge);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (reader->thread.joinable()) {
                reader->thread.join();
            }
        };
        after_runs_.push_back(finish);
        cleanups_.push_back(finish);
        observe("what the FIFO's reader read", [reader] { return content_text(reader->bytes); });
    }
    // A FIFO that a reader holds open from before the run, as does a
    // writer of the test's own until the run has ended: the reader takes
    // whatever any run writes into it, wherever the FIFO is renamed to
    // meanwhile, and what it read is compared.
    void held_fifo(const std::string& name) {
        fifo(name);
        const int from = open(at(name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        const int keep = open(at(name).c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(from, 0);
        ASSERT_GE(keep, 0);
        ASSERT_EQ(fcntl(from, F_SETFL, O_RDONLY), 0);
        auto reader = std::make_shared<Reader>();
        reader->thread = std::thread([reader, from] {
            reader->bytes = drain_all(from, {});
            close(from);
        });
        reader->keep = keep;
        auto finish = [reader] {
            if (reader->keep >= 0) {
                close(std::exchange(reader->keep, -1));
            }
            if (reader->thread.joinable()) {
                reader->thread.join();
            }
        };
        after_runs_.push_back(finish);
        cleanups_.push_back(finish);
        observe("what the FIFO's reader read", [reader] { return content_text(reader->bytes); });
    }
    void observe(const std::string& what, std::function<std::string()> look) {
        observations_.emplace_back(what, std::move(look));
    }
    void on_cleanup(std::function<void()> cleanup) { cleanups_.push_back(std::move(cleanup)); }
    void skip(const std::string& reason) {
        if (skip_reason.empty()) {
            skip_reason = reason;
        }
    }

    // After the run: readers finish, then each observation is taken.
    std::map<std::string, std::string> finish() {
        for (auto& after : after_runs_) {
            after();
        }
        std::map<std::string, std::string> seen;
        for (auto& [what, look] : observations_) {
            seen[what] = look();
        }
        return seen;
    }

    std::string skip_reason;

  private:
    struct Reader {
        std::thread thread;
        Bytes bytes;
        std::atomic<bool> done{false};
        int keep = -1; // a writer of the test's own
    };

    static Bytes drain_all(int from, std::chrono::microseconds pause) {
        Bytes bytes;
        std::uint8_t chunk[4096];
        for (;;) {
            const ssize_t got = read(from, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                return bytes;
            }
            bytes.insert(bytes.end(), chunk, chunk + got);
            if (pause.count() > 0) {
                std::this_thread::sleep_for(pause);
            }
        }
    }

    fs::path dir_;
    std::vector<std::function<void()>> after_runs_;
    std::vector<std::function<void()>> cleanups_;
    std::vector<std::pair<std::string, std::function<std::string()>>> observations_;
};

// Rows that change a system setting hold this lock alone; every other row
// holds it shared, so that no setting changes under it.
class SettingsLock {
  public:
    explicit SettingsLock(bool alone)
        : descriptor_(open(fs::temp_directory_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (descriptor_ >= 0) {
            while (flock(descriptor_, alone ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
            }
        }
    }
    ~SettingsLock() {
        if (descriptor_ >= 0) {
            close(descriptor_);
        }
    }
    SettingsLock(const SettingsLock&) = delete;
    SettingsLock& operator=(const SettingsLock&) = delete;

  private:
    int descriptor_;
};

// Sets values under /proc/sys and puts the old ones back.
class Settings {
  public:
    explicit Settings(const std::vector<std::pair<std::string, std::string>>& values) {
        for (const auto& [name, value] : values) {
            const fs::path path = fs::path("/proc/sys") / name;
            std::ifstream in(path);
            std::string old;
            if (!(in >> old) || !write(path, value)) {
                failed_ = "cannot set " + name;
                return;
            }
            old_.emplace_back(path, old);
        }
    }
    ~Settings() {
        for (const auto& [path, value] : old_) {
            write(path, value);
        }
    }
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;
    const std::string& failed() const { return failed_; }

  private:
    static bool write(const fs::path& path, const std::string& value) {
        std::ofstream out(path);
        out << value << '\n';
        out.close();
        return !out.fail();
    }
    std::vector<std::pair<fs::path, std::string>> old_;
    std::string failed_;
};

// Copies a program and the shared libraries it loads into root, at the same
// paths.
bool copy_with_libraries(const fs::path& root, const fs::path& program);

// Opens the file a row's way is said of, in the scene's directory, without
// following a link; the scene closes it.
int hold(Scene& scene, const std::string& name);

// Whether the name still leads to the held file.
bool still_held(const Scene& scene, const std::string& name, int held);

// The lines the preloaded library records (ORVANTIS_FIRED) for the
// refusals and hooks that must act: each of refuse and hook, and a refused
// allocation, less those unreached names, sorted, one a line. The portable backend makes no call
// but open, write and unlink: only a refused create of a missing name and
// the hooks at the writes and at an exclusive create reach it.
std::string should_fire(const std::string& refuse, const std::string& hook,
                        const std::string& unreached, bool writes_in_place, bool output_missing,
                        bool allocation_refused = false);

// The lines of such a record, sorted, one a line.
std::string fired_text(const Bytes& record);

// The rows of the output table (tests/output_table_test.cpp), and the run
// of one of them.

inline constexpr Identity root_user{0, 0};
inline constexpr Identity nobody_user{65534, 65534};
// "Another user" while nobody runs: a user with no name and no files.
inline constexpr Identity third_user{65533, 65533};

enum class Actor { root, nobody };

struct Picture {
    Bytes texture;
    Bytes image; // what the conversion gives
};

// 4 by 3, every index its own colour, the last one black.
Picture small_picture();

// What the converter must give.
enum class Expect {
    as_wb,                      // what "wb" gives in the twin directory
    write_fails_keeps_all,      // "File write failed", every file as it was
    open_fails_keeps_all,       // "File open failed", every file as it was
    open_fails,                 // "File open failed", the files as the row's check says
    write_fails,                // "File write failed", the files as the row's check says
    succeeds,                   // status 0 and the banner alone, the files as the row's check says
    allocation_fails_keeps_all, // status 255 and no message, every file as it was
};

// How the file at the output's name must be written, as root and as nobody.
enum class Way {
    unstated, // every row that is held to "wb" says its way
    none,     // no existing regular file is written: a new name, a device, a failure
    replaced, // a new inode; under a file-size limit the old file is kept whole
    in_place, // the same inode
};

struct Ways {
    Way as_root = Way::unstated;
    Way as_nobody = Way::unstated;
};
inline constexpr Ways replaced{Way::replaced, Way::replaced};
inline constexpr Ways in_place{Way::in_place, Way::in_place};
inline constexpr Ways no_file{Way::none, Way::none};

// What a row uses up on its file system once both copies are built.
enum class Fill {
    nothing,
    space,  // until a file of the image's size no longer fits
    inodes, // until no file can be made
};

struct Row {
    std::string name;
    // Builds the situation in the scene's directory, which holds q2.pal and
    // in.wal already, and gives the output argument.
    std::function<std::string(Scene&)> set_up;
    Ways way{};
    // The status "wb" gives as root and as nobody: that the situation is
    // what the row means.
    int wb_as_root = 0;
    int wb_as_nobody = 0;
    Expect expect = Expect::as_wb;
    // The test itself must be root: files given to others, attributes,
    // system settings, mounts, a root directory.
    bool needs_root = false;
    // Each file must stay the inode it was (replacing would break something).
    bool inodes_matter = false;
    // Calls the converter has refused (tests/support/refuse_calls.cpp).
    std::string refuse{};
    // The size of the one allocation refused, where not 0.
    std::size_t refuse_allocation = 0;
    // Run in a root directory of its own, with no /proc.
    bool without_proc = false;
    // System settings under /proc/sys for the row, restored afterwards.
    std::vector<std::pair<std::string, std::string>> settings{};
    std::function<Picture()> picture = small_picture;
    // More checks of the converter's side.
    std::function<void(Scene&, const RunResult&)> check{};
    // What the preloaded library does meanwhile, as another program would
    // (ORVANTIS_HOOK, tests/support/refuse_calls.cpp).
    std::string hook{};
    // The file the way is said of, in the scene's directory, where the
    // output argument does not name it itself (a link, /dev/stdout).
    std::string way_of{};
    // What "wb" finds in the twin directory, where the hook changes the
    // name during the run: the situation as the other program leaves it,
    // so that the converter is held to what "wb" would have given had it
    // opened the name then. Under a backend that writes in place from the
    // start, which reaches such a hook only at the writes, "wb" too opened
    // the name before it acted: it writes elsewhere, and the twin
    // directory holds this alone. Inodes are not compared.
    std::function<std::string(Scene&)> wb_finds{};
    // How the file that the hook put at the output's name is written, as
    // root and as nobody: replaced (another file stands there afterwards)
    // or in place (the same file).
    Ways put_way{};
    // What of refuse and hook the run must not reach, as the preloaded
    // library records it ("refused sync", "hook write:file"): everything
    // else that the row asks for must act.
    std::string unreached{};
    // The image goes into a file once, from its first byte to its last, as
    // the preloaded library records each write (ORVANTIS_WRITES): never
    // written into one file and then copied into another.
    bool written_once = false;
    // Without a scene root given, a row that fills its file system gets a
    // tmpfs of 1 MiB of its own, with 64 inodes where it uses them up.
    Fill fills = Fill::nothing;
    // In the table only where ORVANTIS_SCENE_ROOT is given: the row needs a
    // file system that the tests cannot make themselves.
    bool on_a_given_file_system = false;
};

// Builds the row's situation twice, runs the converter as actor in one copy
// and "wb" in the other, and holds the converter to "wb", or to what the
// row expects instead, and to the row's way; a replaced output once more
// under a file-size limit.
void run_row(const Row& row, Actor actor);

} // namespace orvantis::testing
