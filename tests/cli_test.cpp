// The converter as a user runs it: the built executable in a working
// directory of its own, checked by its output streams, status and file.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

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

// A texture through a pipe several times the size of the pipe's buffer,
// written slowly in small pieces: most reads then come back short, and every
// pixel must still arrive.
TEST(Cli, SlowlyPipedLargeTextureArrivesWhole) {
    TempDir dir;
    write_file(dir / "q2.pal", test_palette_text());
    constexpr std::uint16_t width = 600;
    constexpr std::uint16_t height = 500;
    Bytes indices(std::size_t{width} * height);
    for (std::size_t i = 0; i < indices.size(); ++i) {
        indices[i] = static_cast<std::uint8_t>(i * 7 + i / width);
    }
    const RunResult run = run_orvantis(dir.path(), {"/dev/stdin", "out.tga"},
                                       {.input = make_texture({width, height, 100, indices, {}}),
                                        .input_piece = 4093,
                                        .input_pause = std::chrono::milliseconds(1)});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(dir / "out.tga"), expected_tga(width, height, indices));
}

// An image offset inside the header reads the header's bytes, from a pipe as
// from the file, however the pipe hands the texture over: whole, or in
// pieces that each wait until the converter has taken the last.
TEST(Cli, PipedTextureGivesTheImageOfTheFileAtEveryOffset) {
    TempDir dir;
    write_file(dir / "q2.pal", test_palette_text());
    constexpr std::uint16_t width = 12;
    constexpr std::uint16_t height = 7;
    Bytes after(100);
    for (std::size_t i = 0; i < after.size(); ++i) {
        after[i] = static_cast<std::uint8_t>(i * 37 + 11);
    }
    for (std::uint32_t offset : {0U, 50U, 99U, 100U, 101U}) {
        const Bytes texture = make_texture({width, height, offset, {}, after});
        const auto from = texture.begin() + offset;
        const Bytes indices(from, from + width * height);
        write_file(dir / "in.wal", texture);
        const RunResult file = run_orvantis(dir.path(), {"in.wal", "file.tga"});
        ASSERT_EQ(file.status, 0) << file.err;
        const Bytes expected = read_file(dir / "file.tga");
        EXPECT_EQ(expected, expected_tga(width, height, indices)) << "offset " << offset;
        for (std::size_t piece : {0U, 1U, 7U, 50U, 99U}) {
            const RunResult run =
                run_orvantis(dir.path(), {"/dev/stdin", "pipe.tga"},
                             {.input = texture, .input_piece = piece, .input_when_drained = true});
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(read_file(dir / "pipe.tga"), expected)
                << "offset " << offset << ", pieces of " << piece;
        }
    }
}

// The image is expanded in pieces that end at the output file's 1 MiB
// blocks, or a byte or two past them, so the pieces differ in length. In a
// 1183 by 1182 image, the third piece ends exactly at 3 MiB, after 1,048,570
// pixels, and the fourth, the longest, after 1,398,096. The texture ends at
// each of those and one pixel either side, and runs whole; the bytes must be
// those of the simple expansion, and the sanitizer build sees any byte
// written past a piece.
TEST(Cli, PiecesAcrossTheOutputBlocksGiveTheSimpleExpansion) {
    TempDir dir;
    write_file(dir / "q2.pal", test_palette_text());
    constexpr std::uint16_t width = 1183;
    constexpr std::uint16_t height = 1182;
    constexpr std::size_t pixels = std::size_t{width} * height;
    Bytes indices(pixels);
    for (std::size_t i = 0; i < pixels; ++i) {
        indices[i] = static_cast<std::uint8_t>(i % 253 + i / 4096);
    }
    const std::size_t cuts[] = {1048569, 1048570, 1048571, 1398095, 1398096, 1398097, pixels};
    for (std::size_t present : cuts) {
        SCOPED_TRACE(std::to_string(present) + " pixels in the file");
        Bytes image(indices.begin(), indices.begin() + static_cast<std::ptrdiff_t>(present));
        write_file(dir / "in.wal", make_texture({width, height, 100, image, {}}));
        image.resize(pixels, 255);
        const RunResult run = run_orvantis(dir.path(), {"in.wal", "out.tga"});
        EXPECT_EQ(run.status, 0) << run.err;
        // Where the bytes part, rather than megabytes of both.
        const Bytes got = read_file(dir / "out.tga");
        const Bytes want = expected_tga(width, height, image);
        ASSERT_EQ(got.size(), want.size());
        const auto same = std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin();
        EXPECT_EQ(static_cast<std::size_t>(same), got.size()) << "the bytes differ from " << same;
    }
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
