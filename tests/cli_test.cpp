// The converter as a user runs it: the built executable in a working
// directory of its own, checked by its output streams, status and file.

#include <gtest/gtest.h>

#include <filesystem>

#include "support/fixtures.h"

namespace orvantis::testing {
namespace {

namespace fs = std::filesystem;

// 4 by 3, a different index in every pixel, so a flip, a swapped channel or
// a wrong offset changes the bytes.
const Bytes small_indices = {1, 2, 3, 4, 10, 20, 30, 40, 100, 200, 254, 255};

Bytes small_texture() {
    // The smaller mip levels follow; they must not be read.
    return make_texture({4, 3, 100, small_indices, Bytes{9, 9, 9, 9}});
}

TEST(Cli, ConvertsTheFullSizeImage) {
    TempDir dir;
    write_file(dir / "q2.pal", test_palette_text());
    write_file(dir / "in.wal", small_texture());
    const RunResult run = run_orvantis(dir.path(), {"in.wal", "out.tga"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, banner());
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(read_file(dir / "out.tga"), expected_tga(4, 3, small_indices));
}

TEST(Cli, SixtyFourSquareGivesTheDocumentedFile) {
    TempDir dir;
    write_file(dir / "q2.pal", test_palette_text());
    Bytes indices(64 * 64);
    for (std::size_t i = 0; i < indices.size(); ++i) {
        indices[i] = static_cast<std::uint8_t>((i / 64) * 3 + i % 64);
    }
    write_file(dir / "in.wal",
               make_texture({64, 64, 100, indices, Bytes(64 * 64 / 4 * 3 / 4 + 64, 7)}));
    const RunResult run = run_orvantis(dir.path(), {"in.wal", "out.tga"});
    ASSERT_EQ(run.status, 0) << run.err;
    const Bytes out = read_file(dir / "out.tga");
    ASSERT_EQ(out.size(), 12306U);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 18),
              (Bytes{0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0x00, 0x40,
                     0x00, 0x40, 0x00, 0x18, 0x20}));
    EXPECT_EQ(out, expected_tga(64, 64, indices));
}

TEST(Cli, WrongArgumentCountPrintsUsageWithTheProgramPath) {
    const std::vector<std::vector<std::string>> argument_lists = {
        {}, {"in.wal"}, {"in.wal", "out.tga", "extra"}};
    for (const auto& args : argument_lists) {
        TempDir dir;
        write_file(dir / "q2.pal", test_palette_text());
        write_file(dir / "in.wal", small_texture());
        const RunResult run = run_orvantis(dir.path(), args);
        EXPECT_EQ(run.status, 255) << args.size() << " arguments";
        EXPECT_EQ(run.out, banner());
        EXPECT_EQ(run.err, "Usage: " + orvantis_path() + " input.wal output.tga\n");
        EXPECT_FALSE(fs::exists(dir / "out.tga"));
    }
}

TEST(Cli, BannerPrecedesTheMessageInOneStream) {
    TempDir dir;
    const RunResult missing =
        run_orvantis(dir.path(), {"none.wal", "out.tga"}, {.merge_output = true});
    EXPECT_EQ(missing.status, 255);
    EXPECT_EQ(missing.out, banner() + "File open failed\n");

    const RunResult usage = run_orvantis(dir.path(), {}, {.merge_output = true});
    EXPECT_EQ(usage.out, banner() + "Usage: " + orvantis_path() + " input.wal output.tga\n");
}

TEST(Cli, PaletteComesFromTheWorkingDirectoryOnly) {
    TempDir dir;
    fs::create_directory(dir / "textures");
    fs::create_directory(dir / "work");
    write_file(dir / "textures" / "q2.pal", test_palette_text());
    write_file(dir / "textures" / "in.wal", small_texture());
    const RunResult run =
        run_orvantis(dir / "work", {(dir / "textures" / "in.wal").string(), "out.tga"});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.err, "File open q2.pal failed\n");
    EXPECT_FALSE(fs::exists(dir / "work" / "out.tga"));
}

TEST(Cli, FailedAllocationEndsSilently) {
#ifdef ORVANTIS_SANITIZED
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
#else
    // 65535 by 21845 fits the size limits but needs 4 GiB, more than the
    // address space the run is given.
    TempDir dir;
    write_file(dir / "q2.pal", test_palette_text());
    write_file(dir / "in.wal", make_texture({65535, 21845, 100, {1, 2, 3}}));
    const RunResult run =
        run_orvantis(dir.path(), {"in.wal", "out.tga"}, {.address_space_limit = 1ULL << 30});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, banner());
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(fs::exists(dir / "out.tga"));
#endif
}

} // namespace
} // namespace orvantis::testing
