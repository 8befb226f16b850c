#include "output/output_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/fixtures.h"

namespace orvantis {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::copy_of_device;
using testing::is_prefix;
using testing::output_in_place;
using testing::TempDir;

ino_t inode_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return status.st_ino;
}

Bytes pattern(std::size_t size, unsigned seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * seed + i / 4099);
    }
    return bytes;
}

std::optional<OutputFile> open_file(const char* path) {
    output_rule::Outcome outcome{};
    return OutputFile::open(path, outcome);
}

// Small and large writes and zeros, across and on the block boundaries: the
// file shows none of them until the commit, then all of them in order, in a
// new inode. Written in place, it shows a part of them before, in its own.
TEST(OutputFile, ReplacesTheFileWholeOnCommit) {
    TempDir dir;
    const auto path = dir / "out.tga";
    testing::write_file(path, std::string("old"));
    const ino_t old_inode = inode_of(path);
    auto out = open_file(path.c_str());
    ASSERT_TRUE(out.has_value());
    if (output_in_place) {
        EXPECT_EQ(testing::read_file(path), Bytes{});
    }

    const std::vector<Bytes> pieces = {pattern(18, 3),
                                       pattern(300001, 5),
                                       pattern(5, 7),
                                       pattern(65536 - 23, 11),
                                       pattern(65536, 13),
                                       pattern((1 << 20) + 7, 17),
                                       pattern((2 << 20) + 1, 19),
                                       pattern(1 << 20, 23)};
    Bytes expected;
    for (const Bytes& piece : pieces) {
        ASSERT_TRUE(out->write(piece));
        expected.insert(expected.end(), piece.begin(), piece.end());
    }
    ASSERT_TRUE(out->write_zeros(70000));
    expected.resize(expected.size() + 70000, 0);
    ASSERT_TRUE(out->write(pattern(3, 29)));
    expected.insert(expected.end(), {0, 29, 58});

    if (output_in_place) {
        const Bytes so_far = testing::read_file(path);
        EXPECT_TRUE(is_prefix(so_far, expected)) << so_far.size() << " bytes";
    } else {
        EXPECT_EQ(testing::read_file(path), Bytes({'o', 'l', 'd'}));
    }
    ASSERT_EQ(out->commit(), output_rule::Outcome::written);
    EXPECT_EQ(testing::read_file(path), expected);
    EXPECT_EQ(testing::names_in(dir.path()), std::vector<std::string>{"out.tga"});
    EXPECT_EQ(inode_of(path) == old_inode, output_in_place);
}

// The file is written in blocks of 1 MiB, 1,048,576 bytes, each write from
// one block boundary to the next, and the rest at the end: an image of
// 1000 by 700, 2,100,018 bytes with its header, takes two whole blocks and
// 2,866 bytes after them.
TEST(OutputFile, WritesALargeImageInWholeBlocks) {
    if (std::string(ORVANTIS_REFUSE_CALLS).empty()) {
        GTEST_SKIP() << "no preloaded library on this system";
    }
    TempDir dir;
    TempDir record;
    testing::write_file(dir / "q2.pal", testing::test_palette_text());
    testing::write_file(
        dir / "in.wal",
        testing::make_texture({1000, 700, 100, testing::random_indices(700000, 6), {}}));
    const fs::path writes = record / "writes";
    const testing::RunResult run = testing::run_orvantis(
        dir.path(), {"in.wal", "out.tga"},
        {.preload = ORVANTIS_REFUSE_CALLS, .environment = {"ORVANTIS_WRITES=" + writes.string()}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(fs::file_size(dir / "out.tga"), 2100018U);
    std::ifstream in(writes);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"0 1048576", "1048576 1048576", "2097152 2866"}));
}

TEST(OutputFile, WithoutCommitNothingChanges) {
    TempDir dir;
    const auto existing = dir / "existing.tga";
    testing::write_file(existing, std::string("old"));
    for (const fs::path& path : {existing, dir / "new.tga"}) {
        auto out = open_file(path.c_str());
        ASSERT_TRUE(out.has_value());
        ASSERT_TRUE(out->write(pattern(200000, 3)));
    }
    if (output_in_place) {
        // As "wb" leaves it: emptied, with what went out before the end.
        const Bytes left = testing::read_file(existing);
        EXPECT_TRUE(is_prefix(left, pattern(200000, 3))) << left.size() << " bytes";
    } else {
        EXPECT_EQ(testing::read_file(existing), Bytes({'o', 'l', 'd'}));
    }
    // A new name is removed again.
    EXPECT_EQ(testing::names_in(dir.path()), std::vector<std::string>{"existing.tga"});
}

TEST(OutputFile, DirectoriesAndMissingDirectoriesDoNotOpen) {
    TempDir dir;
    EXPECT_FALSE(open_file(dir.path().c_str()).has_value());
    EXPECT_FALSE(open_file((dir / "no/such/dir/out").c_str()).has_value());
}

TEST(OutputFile, FailedWritesAreReported) {
    // A device is written in place; small writes fail only at the commit.
    TempDir dir;
    const std::string full = copy_of_device(dir.path(), "full", "/dev/full").string();
    if (full.empty()) {
        GTEST_SKIP() << "cannot make a device node here: mknod needs root";
    }
    auto small = open_file(full.c_str());
    ASSERT_TRUE(small.has_value());
    EXPECT_TRUE(small->write(Bytes{1}));
    EXPECT_EQ(small->commit(), output_rule::Outcome::write_failed);

    auto large = open_file(full.c_str());
    ASSERT_TRUE(large.has_value());
    EXPECT_FALSE(large->write(Bytes(1 << 20, 7)));
    EXPECT_EQ(large->commit(), output_rule::Outcome::write_failed);

    auto zeros = open_file(full.c_str());
    ASSERT_TRUE(zeros.has_value());
    EXPECT_FALSE(zeros->write_zeros(100));
}

} // namespace
} // namespace orvantis
