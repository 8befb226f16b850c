// The output is replaced whole or not at all: faults, kills and races never
// leave a part of an image, and outputs that are not plain files are written
// as callers expect.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "support/fixtures.h"

namespace orvantis::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

Bytes random_indices(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    Bytes indices(count);
    for (auto& index : indices) {
        index = static_cast<std::uint8_t>(random());
    }
    return indices;
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A converter writes its image into an existing file, in place over its own
// texture, or to a new name.
enum class Over { existing, texture, fresh };

std::string over_name(Over over) {
    switch (over) {
    case Over::existing:
        return "over an existing output";
    case Over::texture:
        return "in place";
    case Over::fresh:
        return "to a new name";
    }
    return "";
}

// 256 by 128: the image is 98,322 bytes, past the first 64 KiB.
TEST(OutputSafety, FileSizeLimitFailsTheWriteAndKeepsTheOldFile) {
    const Bytes indices = random_indices(256 * 128, 1);
    const Bytes texture = make_texture({256, 128, 100, indices, {}});
    const std::uint64_t image_size = 18 + 3 * indices.size();
    for (std::uint64_t limit :
         {std::uint64_t{10}, std::uint64_t{40000}, std::uint64_t{70000}, image_size - 1}) {
        for (Over over : {Over::existing, Over::texture, Over::fresh}) {
            SCOPED_TRACE("limit " + std::to_string(limit) + ", " + over_name(over));
            TempDir dir;
            write_file(dir / "q2.pal", test_palette_text());
            write_file(dir / "in.wal", texture);
            const std::string output = over == Over::texture ? "in.wal" : "out.tga";
            if (over == Over::existing) {
                write_file(dir / "out.tga", std::string("an earlier image"));
            }
            const std::set<std::string> before = names_in(dir.path());

            const RunResult run =
                run_orvantis(dir.path(), {"in.wal", output}, {.file_size_limit = limit});
            EXPECT_EQ(run.status, 255);
            EXPECT_EQ(run.out, banner());
            EXPECT_EQ(run.err, "File write failed\n");
            EXPECT_EQ(names_in(dir.path()), before);
            EXPECT_EQ(read_file(dir / "in.wal"), texture);
            if (over == Over::existing) {
                EXPECT_EQ(read_file(dir / "out.tga"), bytes_of("an earlier image"));
            }
        }
    }
    // With room for the whole image the limit changes nothing.
    TempDir dir;
    write_file(dir / "q2.pal", test_palette_text());
    write_file(dir / "in.wal", texture);
    const RunResult run =
        run_orvantis(dir.path(), {"in.wal", "out.tga"}, {.file_size_limit = image_size});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(dir / "out.tga"), expected_tga(256, 128, indices));
}

// Killed at any moment, a run leaves the old bytes or the whole image. Only
// in the instant between naming the finished file and the rename may a
// second file be left, and that is the whole image too.
TEST(OutputSafety, KilledRunsLeaveTheOldFileOrTheWholeImage) {
    const Bytes indices = random_indices(1024 * 1024, 2);
    const Bytes texture = make_texture({1024, 1024, 100, indices, {}});
    const Bytes image = expected_tga(1024, 1024, indices);
    const Bytes old_image = bytes_of("an earlier image");
    std::mt19937 random(3);
    for (Over over : {Over::existing, Over::texture}) {
        SCOPED_TRACE(over_name(over));
        TempDir dir;
        write_file(dir / "q2.pal", test_palette_text());
        const std::string output = over == Over::texture ? "in.wal" : "out.tga";
        const Bytes& old_bytes = over == Over::texture ? texture : old_image;
        // How long a whole run takes here, to kill within it.
        write_file(dir / "in.wal", texture);
        const auto started = Clock::now();
        ASSERT_EQ(wait_for(start_orvantis(dir.path(), {"in.wal", "out.tga"})), 0);
        const auto whole_run = Clock::now() - started;
        fs::remove(dir / "out.tga");
        int finished = 0;
        for (int attempt = 0; attempt < 30; ++attempt) {
            write_file(dir / "in.wal", texture);
            if (over == Over::existing) {
                write_file(dir / "out.tga", old_image);
            }
            const auto delay = std::chrono::duration_cast<std::chrono::microseconds>(
                whole_run * std::uniform_real_distribution<double>(0.0, 2.0)(random));
            const int process = start_orvantis(dir.path(), {"in.wal", output});
            std::this_thread::sleep_for(delay);
            kill(process, SIGKILL);
            finished += wait_for(process) == 0;

            const Bytes result = read_file(dir / output);
            EXPECT_TRUE(result == old_bytes || result == image)
                << "attempt " << attempt << ": " << result.size() << " bytes";
            for (const std::string& name : names_in(dir.path())) {
                if (name != "q2.pal" && name != "in.wal" && name != "out.tga") {
                    EXPECT_EQ(read_file(dir / name), image) << name;
                    fs::remove(dir / name);
                }
            }
        }
        // Not a check on speed: it shows whether the kills fell inside runs.
        std::cout << over_name(over) << ": " << finished
                  << " of 30 runs finished before the kill\n";
    }
}

TEST(OutputSafety, RacingRunsLeaveOneWholeImage) {
    const Bytes first = random_indices(512 * 512, 4);
    const Bytes second = random_indices(512 * 512, 5);
    const Bytes first_image = expected_tga(512, 512, first);
    const Bytes second_image = expected_tga(512, 512, second);
    TempDir dir;
    write_file(dir / "q2.pal", test_palette_text());
    write_file(dir / "a.wal", make_texture({512, 512, 100, first, {}}));
    write_file(dir / "b.wal", make_texture({512, 512, 100, second, {}}));
    for (int round = 0; round < 20; ++round) {
        const int a = start_orvantis(dir.path(), {"a.wal", "out.tga"});
        const int b = start_orvantis(dir.path(), {"b.wal", "out.tga"});
        EXPECT_EQ(wait_for(a), 0);
        EXPECT_EQ(wait_for(b), 0);
        const Bytes result = read_file(dir / "out.tga");
        EXPECT_TRUE(result == first_image || result == second_image) << "round " << round;
        EXPECT_EQ(names_in(dir.path()),
                  (std::set<std::string>{"q2.pal", "a.wal", "b.wal", "out.tga"}));
    }
}

// Outputs that are not a plain file of one name: each row prepares one,
// converts into it, and checks what the caller relies on.
struct SpecialOutput {
    std::string name;
    std::function<std::string(const TempDir&)> prepare; // returns the output argument
    std::function<void(const TempDir&, const RunResult&)> check;
    RunOptions options{};
    bool needs_root = false; // gives files to another user
};

const Bytes small_indices = {1, 2, 3, 4, 10, 20, 30, 40, 100, 200, 254, 255};
const Bytes small_image = expected_tga(4, 3, small_indices);

ino_t inode_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return status.st_ino;
}

mode_t mode_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// The conventional unprivileged user, owning what the run must not own.
constexpr uid_t nobody = 65534;

mode_t current_umask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

std::vector<SpecialOutput> special_outputs() {
    static ino_t shell_file = 0;
    static ino_t shared_file = 0;
    static Bytes from_fifo;
    static std::thread fifo_reader;
    return {
        {"a symbolic link is kept and its file replaced",
         [](const TempDir& dir) {
             fs::create_directory(dir / "images");
             write_file(dir / "images" / "target.tga", std::string("old"));
             fs::create_symlink("images/target.tga", dir / "link.tga");
             return std::string("link.tga");
         },
         [](const TempDir& dir, const RunResult&) {
             EXPECT_TRUE(fs::is_symlink(dir / "link.tga"));
             EXPECT_EQ(fs::read_symlink(dir / "link.tga"), "images/target.tga");
             EXPECT_EQ(read_file(dir / "images" / "target.tga"), small_image);
             EXPECT_EQ(names_in(dir / "images"), std::set<std::string>{"target.tga"});
         }},
        {"a link to a missing file makes that file",
         [](const TempDir& dir) {
             fs::create_symlink("made.tga", dir / "link.tga");
             return std::string("link.tga");
         },
         [](const TempDir& dir, const RunResult&) {
             EXPECT_TRUE(fs::is_symlink(dir / "link.tga"));
             EXPECT_EQ(read_file(dir / "made.tga"), small_image);
         }},
        {"an existing file keeps its mode",
         [](const TempDir& dir) {
             write_file(dir / "out.tga", std::string("old"));
             fs::permissions(dir / "out.tga", fs::perms::owner_read | fs::perms::owner_write);
             return std::string("out.tga");
         },
         [](const TempDir& dir, const RunResult&) {
             EXPECT_EQ(mode_of(dir / "out.tga"), 0600U);
             EXPECT_EQ(read_file(dir / "out.tga"), small_image);
         }},
        {"a new file takes the mode the umask allows",
         [](const TempDir&) { return std::string("out.tga"); },
         [](const TempDir& dir, const RunResult&) {
             EXPECT_EQ(mode_of(dir / "out.tga"), 0666U & ~current_umask());
         }},
        {"every name of a hard-linked file shows the image",
         [](const TempDir& dir) {
             write_file(dir / "out.tga", std::string("old"));
             fs::create_hard_link(dir / "out.tga", dir / "alias.tga");
             return std::string("out.tga");
         },
         [](const TempDir& dir, const RunResult&) {
             EXPECT_EQ(read_file(dir / "out.tga"), small_image);
             EXPECT_EQ(read_file(dir / "alias.tga"), small_image);
             EXPECT_EQ(inode_of(dir / "out.tga"), inode_of(dir / "alias.tga"));
         }},
        {"a directory without room for a new file: the file itself is written",
         [](const TempDir& dir) {
             fs::create_directory(dir / "locked");
             write_file(dir / "locked" / "out.tga", std::string("old"));
             fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
             return std::string("locked/out.tga");
         },
         [](const TempDir& dir, const RunResult&) {
             EXPECT_EQ(read_file(dir / "locked" / "out.tga"), small_image);
             fs::permissions(dir / "locked", fs::perms::owner_all);
             EXPECT_EQ(names_in(dir / "locked"), std::set<std::string>{"out.tga"});
         },
         {.unprivileged = true}},
        {"a locked directory and a read-only file: open fails, nothing changes",
         [](const TempDir& dir) {
             fs::create_directory(dir / "locked");
             write_file(dir / "locked" / "out.tga", std::string("old"));
             fs::permissions(dir / "locked" / "out.tga", fs::perms::owner_read);
             fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
             return std::string("locked/out.tga");
         },
         [](const TempDir& dir, const RunResult& run) {
             EXPECT_EQ(run.status, 255);
             EXPECT_EQ(run.err, "File open failed\n");
             EXPECT_EQ(read_file(dir / "locked" / "out.tga"), bytes_of("old"));
             fs::permissions(dir / "locked", fs::perms::owner_all);
         },
         {.unprivileged = true}},
        {"another user's file in a sticky directory is written in place",
         [](const TempDir& dir) {
             fs::create_directory(dir / "shared");
             write_file(dir / "shared" / "out.tga", std::string("old"));
             fs::permissions(dir / "shared" / "out.tga", fs::perms::all & ~fs::perms::owner_exec &
                                                             ~fs::perms::group_exec &
                                                             ~fs::perms::others_exec);
             fs::permissions(dir / "shared", fs::perms::all | fs::perms::sticky_bit);
             EXPECT_EQ(chown((dir / "shared" / "out.tga").c_str(), nobody, nobody), 0);
             EXPECT_EQ(chown((dir / "shared").c_str(), nobody, nobody), 0);
             shared_file = inode_of(dir / "shared" / "out.tga");
             return std::string("shared/out.tga");
         },
         [](const TempDir& dir, const RunResult&) {
             EXPECT_EQ(inode_of(dir / "shared" / "out.tga"), shared_file);
             EXPECT_EQ(read_file(dir / "shared" / "out.tga"), small_image);
         },
         {.unprivileged = true},
         true},
        {"/dev/null", [](const TempDir&) { return std::string("/dev/null"); },
         [](const TempDir&, const RunResult&) {}},
        {"a FIFO with a reader gets the image",
         [](const TempDir& dir) {
             const fs::path fifo = dir / "pipe.tga";
             EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
             from_fifo.clear();
             fifo_reader = std::thread([fifo] { from_fifo = read_file(fifo); });
             return fifo.string();
         },
         [](const TempDir& dir, const RunResult&) {
             fifo_reader.join();
             EXPECT_EQ(from_fifo, small_image);
             EXPECT_EQ(names_in(dir.path()),
                       (std::set<std::string>{"q2.pal", "in.wal", "pipe.tga"}));
         }},
        {"/dev/stdout on a file is that same file, holding the image alone",
         [](const TempDir& dir) {
             write_file(dir / "shell.out", std::string("old"));
             shell_file = inode_of(dir / "shell.out");
             return std::string("/dev/stdout");
         },
         [](const TempDir& dir, const RunResult&) {
             EXPECT_EQ(inode_of(dir / "shell.out"), shell_file);
             EXPECT_EQ(read_file(dir / "shell.out"), small_image);
         },
         {.output_file = "shell.out"}},
    };
}

TEST(OutputSafety, SpecialOutputsAreWrittenAsCallersExpect) {
    for (SpecialOutput& row : special_outputs()) {
        SCOPED_TRACE(row.name);
        if (row.needs_root && geteuid() != 0) {
            continue;
        }
        TempDir dir;
        write_file(dir / "q2.pal", test_palette_text());
        write_file(dir / "in.wal", make_texture({4, 3, 100, small_indices, {}}));
        const std::string output = row.prepare(dir);
        RunOptions options = row.options;
        if (!options.output_file.empty()) {
            options.output_file = dir / options.output_file;
        }
        const RunResult run = run_orvantis(dir.path(), {"in.wal", output}, options);
        if (row.check) {
            row.check(dir, run);
        }
        if (run.err.empty()) {
            EXPECT_EQ(run.status, 0);
        }
        if (options.output_file.empty()) {
            EXPECT_EQ(run.out, banner());
        }
    }
}

// A pipe cannot seek; the image is reached by reading past what lies before.
TEST(OutputSafety, PipedTextureReachesAnOffsetBeyond64KiB) {
    TempDir dir;
    write_file(dir / "q2.pal", test_palette_text());
    const Bytes texture = make_texture({4, 3, 100000, small_indices, {}});
    const RunResult run = run_orvantis(dir.path(), {"/dev/stdin", "out.tga"}, {.input = texture});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(dir / "out.tga"), small_image);
}

} // namespace
} // namespace orvantis::testing
