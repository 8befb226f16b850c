// The output is replaced whole or not at all: faults, kills and races never
// leave a part of an image. What each kind of output gives is in the table
// of output_table_test.cpp. The portable backend promises "wb" instead: the
// same faults then leave what "wb" leaves, a part of the image in the old
// file's place, and a new name that a failed run made is removed.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "support/fixtures.h"

namespace orvantis::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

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
            const std::vector<std::string> before = names_in(dir.path());

            const RunResult run =
                run_orvantis(dir.path(), {"in.wal", output}, {.file_size_limit = limit});
            EXPECT_EQ(run.status, 255);
            EXPECT_EQ(run.out, banner());
            EXPECT_EQ(run.err, "File write failed\n");
            EXPECT_EQ(names_in(dir.path()), before);
            if (output != "in.wal" || !output_in_place) {
                EXPECT_EQ(read_file(dir / "in.wal"), texture);
            }
            if (!output_in_place && over == Over::existing) {
                EXPECT_EQ(read_file(dir / "out.tga"), bytes_of("an earlier image"));
            }
            if (output_in_place && over != Over::fresh) {
                // What "wb" leaves in a twin directory under the same limit.
                TempDir twin;
                write_file(twin / "image.tga", expected_tga(256, 128, indices));
                write_file(twin / output,
                           over == Over::existing ? bytes_of("an earlier image") : texture);
                const RunResult wb =
                    run_orvantis(twin.path(), {(twin / "image.tga").string(), output},
                                 {.file_size_limit = limit, .program = wb_reference_path()});
                EXPECT_EQ(wb.err, "File write failed\n");
                EXPECT_EQ(read_file(dir / output), read_file(twin / output));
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
// in the instants around putting the finished file in place may a second
// file be left: the whole image before the exchange, the old bytes after it.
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

            // In place, as "wb": killed after the open, the first part of
            // the image.
            const Bytes result = read_file(dir / output);
            EXPECT_TRUE(result == old_bytes ||
                        (output_in_place ? is_prefix(result, image) : result == image))
                << "attempt " << attempt << ": " << result.size() << " bytes";
            for (const std::string& name : names_in(dir.path())) {
                if (name != "q2.pal" && name != "in.wal" && name != "out.tga") {
                    EXPECT_FALSE(output_in_place)
                        << "written in place, yet " << name << " was left";
                    const Bytes left = read_file(dir / name);
                    EXPECT_TRUE(left == image || left == old_bytes) << name;
                    fs::remove(dir / name);
                }
            }
        }
        // Not a check on speed: kills that all came after the run ended
        // would test nothing. Half of them fall inside a run on average.
        std::cout << over_name(over) << ": " << finished
                  << " of 30 runs finished before the kill\n";
        EXPECT_LT(finished, 30) << "no kill landed inside a run";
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
        if (output_in_place) {
            // Both write the one file as "wb" does: each byte is one image's,
            // and each run writes every byte after the last emptying.
            ASSERT_EQ(result.size(), first_image.size()) << "round " << round;
            for (std::size_t i = 0; i < result.size(); ++i) {
                ASSERT_TRUE(result[i] == first_image[i] || result[i] == second_image[i])
                    << "round " << round << ", byte " << i;
            }
        } else {
            EXPECT_TRUE(result == first_image || result == second_image) << "round " << round;
        }
        EXPECT_EQ(names_in(dir.path()),
                  (std::vector<std::string>{"a.wal", "b.wal", "out.tga", "q2.pal"}));
    }
}

const Bytes small_indices = {1, 2, 3, 4, 10, 20, 30, 40, 100, 200, 254, 255};
const Bytes small_image = expected_tga(4, 3, small_indices);

// A pipe cannot seek; the image is reached by reading past what lies before.
TEST(OutputSafety, PipedTextureReachesAnOffsetBeyond64KiB) {
    TempDir dir;
    write_file(dir / "q2.pal", test_palette_text());
    const Bytes texture = make_texture({4, 3, 100000, small_indices, {}});
    const RunResult run = run_orvantis(dir.path(), {"/dev/stdin", "out.tga"}, {.input = texture});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(dir / "out.tga"), small_image);
}

// The converter with the preloaded library (tests/support/refuse_calls.cpp)
// and these variables for it.
RunOptions preloaded(std::vector<std::string> environment) {
    return {.preload = ORVANTIS_REFUSE_CALLS, .environment = std::move(environment)};
}

// The palette, a small texture, and an earlier image at out.tga.
void set_up_over_an_earlier_image(const fs::path& dir) {
    write_file(dir / "q2.pal", test_palette_text());
    write_file(dir / "in.wal", make_texture({4, 3, 100, small_indices, {}}));
    write_file(dir / "out.tga", std::string("an earlier image"));
}

std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Another user of the directory who makes the names that a run will try
// for its new file, before it starts, must not stop it: no two runs try the
// same names. One run, each new name refused as though it were taken, tries
// every name it would; another program makes them all, and the next run
// still succeeds and leaves them as they were.
TEST(OutputSafety, NamesAnEarlierRunTriedDoNotStopTheNext) {
    if (std::string(ORVANTIS_REFUSE_CALLS).empty()) {
        GTEST_SKIP() << "no preloaded library on this system";
    }
    TempDir dir;
    TempDir record;
    set_up_over_an_earlier_image(dir.path());
    const fs::path tried = record / "tried";
    const RunResult first = run_orvantis(
        dir.path(), {"in.wal", "out.tga"},
        preloaded({"ORVANTIS_REFUSE=linkat=EEXIST", "ORVANTIS_NAMES=" + tried.string()}));
    const std::vector<std::string> names = lines_of(tried);
    if (output_in_place) {
        EXPECT_EQ(first.status, 0) << first.err;
        EXPECT_EQ(names, std::vector<std::string>{}) << "written in place, yet names were tried";
    } else {
        EXPECT_EQ(first.err, "File write failed\n") << "a name it tried was not refused";
        ASSERT_FALSE(names.empty()) << "the run tried no name";
        // A name found taken is another file's: the run tries a new one.
        EXPECT_GT(std::set<std::string>(names.begin(), names.end()).size(), 1U)
            << "a taken name was not followed by another";
    }
    const Bytes planted = bytes_of("made first by another program\n");
    std::set<std::string> expected = {"q2.pal", "in.wal", "out.tga"};
    for (const std::string& name : names) {
        write_file(dir / name, planted);
        expected.insert(name);
    }

    const RunResult second = run_orvantis(dir.path(), {"in.wal", "out.tga"});
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(read_file(dir / "out.tga"), small_image);
    for (const std::string& name : names) {
        EXPECT_EQ(read_file(dir / name), planted) << name;
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>(expected.begin(), expected.end()));
}

// Where no unnamed file is to be had, a run killed while it writes leaves
// its new file behind: under a name that starts with a dot, which a plain
// listing does not show beside the output.
TEST(OutputSafety, RunKilledWhileItWritesLeavesOnlyAHiddenName) {
    if (std::string(ORVANTIS_REFUSE_CALLS).empty()) {
        GTEST_SKIP() << "no preloaded library on this system";
    }
    TempDir dir;
    TempDir record;
    set_up_over_an_earlier_image(dir.path());
    const fs::path fired = record / "fired";
    const RunResult run =
        run_orvantis(dir.path(), {"in.wal", "out.tga"},
                     preloaded({"ORVANTIS_REFUSE=tmpfile=EOPNOTSUPP", "ORVANTIS_HOOK=write:kill",
                                "ORVANTIS_FIRED=" + fired.string()}));
    EXPECT_EQ(run.status, -1) << "the run was not killed: " << run.err;
    const std::vector<std::string> names = names_in(dir.path());
    std::set<std::string> left(names.begin(), names.end());
    for (const char* name : {"q2.pal", "in.wal", "out.tga"}) {
        EXPECT_EQ(left.erase(name), 1U) << name;
    }
    if (output_in_place) {
        // Killed at its first write into the output itself, as "wb" is.
        EXPECT_EQ(lines_of(fired), std::vector<std::string>{"hook write:kill"});
        EXPECT_EQ(left, std::set<std::string>{});
    } else {
        EXPECT_EQ(lines_of(fired),
                  (std::vector<std::string>{"refused tmpfile", "hook write:kill"}));
        EXPECT_EQ(read_file(dir / "out.tga"), bytes_of("an earlier image"));
        ASSERT_EQ(left.size(), 1U) << "not one new file was left";
        EXPECT_EQ(left.begin()->front(), '.') << *left.begin() << " shows in a plain listing";
    }
}

} // namespace
} // namespace orvantis::testing
