// Every kind of bad texture, palette and path, each with the exact result a
// user gets: status, message and output bytes. Fuzzer findings join here.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>

#include "support/fixtures.h"

namespace orvantis::testing {
namespace {

namespace fs = std::filesystem;

enum class Place { file, directory, missing };
enum class Output {
    fresh,       // out.tga, not there before
    existing,    // out.tga, already there, must stay untouched on failure
    missing_dir, // inside a directory that does not exist
    directory,   // out.tga is a directory
    texture,     // the texture's own path
    palette,     // "q2.pal"
    dev_full,    // a device that is always full
};

struct BadInput {
    std::string name{};
    Bytes texture{};
    std::string palette = test_palette_text();
    Output output = Output::fresh;
    Place texture_place = Place::file;
    Place palette_place = Place::file;
    std::string texture_path = "in.wal"; // what the converter is given
    int status = 0;
    std::string err{};
    std::optional<Bytes> image{}; // the output file; empty when none is written
};

const Bytes eight = {1, 2, 3, 4, 5, 6, 7, 8};
const Bytes black8(8, 255);
const std::string sentinel = "an earlier file";

Bytes texture(std::uint32_t width, std::uint32_t height, const Bytes& indices = {},
              std::uint32_t offset = 100) {
    return make_texture({width, height, offset, indices, {}});
}

// The header's full-size offset set to one that need not exist in the file.
Bytes at_offset(Bytes bytes, std::uint32_t offset) {
    put_u32(bytes, 40, offset);
    return bytes;
}

Bytes cut(Bytes bytes, std::size_t length) {
    bytes.resize(length);
    return bytes;
}

// A 3 by 2 image of entries 0, 1, 2, 3, 254 and 255 in the given colours,
// the last always black.
Bytes palette_probe(const std::vector<std::array<std::uint8_t, 3>>& rgb) {
    Bytes out = expected_tga(3, 2, {});
    for (const auto& c : rgb) {
        out.insert(out.end(), {c[2], c[1], c[0]});
    }
    out.insert(out.end(), {0, 0, 0});
    return out;
}
const Bytes probe_texture = make_texture({3, 2, 100, {0, 1, 2, 3, 254, 255}, {}});

std::vector<BadInput> cut_headers() {
    // 4 by 2 at offset 100, cut anywhere inside the header: the bytes past
    // the cut read as 0, so a field keeps the low bytes the cut leaves it.
    // The image then comes from offset 0, or from past the end.
    std::vector<BadInput> cases;
    const Bytes whole = texture(4, 2, eight);
    for (std::size_t length = 0; length < 100; ++length) {
        const std::uint16_t width = length > 32 ? 4 : 0;
        const std::uint16_t height = length > 36 ? 2 : 0;
        Bytes indices;
        if (width * height != 0) {
            indices = length > 40 ? black8 : Bytes(whole.begin(), whole.begin() + 8);
        }
        cases.push_back({.name = "header cut at " + std::to_string(length),
                         .texture = cut(whole, length),
                         .image = expected_tga(width, height, indices)});
    }
    // A cut inside a field keeps only its low bytes: 0x0302 wide gives 2,
    // and 0x01020304 cut after three bytes is still too wide.
    cases.push_back({.name = "width cut after its low byte",
                     .texture = cut(texture(0x0302, 1), 33),
                     .image = expected_tga(2, 0, {})});
    cases.push_back({.name = "width cut after three bytes, over 65535",
                     .texture = cut(texture(0x01020304, 1), 35),
                     .status = 255,
                     .err = "Texture too large\n"});
    return cases;
}

std::vector<BadInput> bad_inputs() {
    const std::string too_large = "Texture too large\n";
    const std::string open_failed = "File open failed\n";
    Bytes wide_indices(65535);
    for (std::size_t i = 0; i < wide_indices.size(); ++i) {
        wide_indices[i] = static_cast<std::uint8_t>(i % 251);
    }
    // 700 by 400 with the file ending after 200,001 of its pixels: far past
    // what one buffer of the reader holds, so the read that ends short is
    // one straight into the image.
    Bytes cut_indices(200001);
    for (std::size_t i = 0; i < cut_indices.size(); ++i) {
        cut_indices[i] = static_cast<std::uint8_t>(i * 7 % 253);
    }
    Bytes cut_image = cut_indices;
    cut_image.resize(700 * 400, 255);
    std::vector<BadInput> cases = {
        // Sizes.
        {.name = "width 0", .texture = texture(0, 5, eight), .image = expected_tga(0, 5, {})},
        {.name = "height 0", .texture = texture(5, 0, eight), .image = expected_tga(5, 0, {})},
        {.name = "width 65535",
         .texture = texture(65535, 1, wide_indices),
         .image = expected_tga(65535, 1, wide_indices)},
        {.name = "height 65535",
         .texture = texture(1, 65535, wide_indices),
         .image = expected_tga(1, 65535, wide_indices)},
        {.name = "width 65536",
         .texture = texture(65536, 1, eight),
         .output = Output::existing,
         .status = 255,
         .err = too_large},
        {.name = "height 65536",
         .texture = texture(1, 65536, eight),
         .status = 255,
         .err = too_large},
        {.name = "height 65536 and width 0",
         .texture = texture(0, 65536),
         .status = 255,
         .err = too_large},
        {.name = "width with the top bit set",
         .texture = texture(0x80000000, 1),
         .status = 255,
         .err = too_large},
        {.name = "pixel count wraps 32 bits to 0",
         .texture = texture(65536, 65536),
         .status = 255,
         .err = too_large},
        {.name = "byte count overflows 32 bits",
         .texture = texture(37838, 37838),
         .output = Output::existing,
         .status = 255,
         .err = too_large},
        {.name = "65535 square", .texture = texture(65535, 65535), .status = 255, .err = too_large},
        // The sizes are checked before the output is opened.
        {.name = "too large with the output in a missing directory",
         .texture = texture(65536, 1, eight),
         .output = Output::missing_dir,
         .status = 255,
         .err = too_large},
        // Offsets and short images.
        {.name = "offset past the end",
         .texture = at_offset(texture(4, 2, eight), 1000),
         .image = expected_tga(4, 2, black8)},
        {.name = "offset at the end",
         .texture = cut(texture(4, 2, eight, 200), 200),
         .image = expected_tga(4, 2, black8)},
        {.name = "offset 2^31",
         .texture = at_offset(texture(4, 2, eight), 0x80000000U),
         .image = expected_tga(4, 2, black8)},
        {.name = "offset 2^32 - 1",
         .texture = at_offset(texture(4, 2, eight), 0xFFFFFFFFU),
         .image = expected_tga(4, 2, black8)},
        {.name = "offset 0 reads the header as the image",
         .texture = texture(4, 2, {}, 0),
         .image = expected_tga(4, 2, bytes_of("test/til"))},
        {.name = "image cut short",
         .texture = texture(4, 2, {1, 2, 3, 4, 5}),
         .image = expected_tga(4, 2, {1, 2, 3, 4, 5, 255, 255, 255})},
        {.name = "large image cut short",
         .texture = texture(700, 400, cut_indices),
         .image = expected_tga(700, 400, cut_image)},
        {.name = "only a header", .texture = texture(4, 2), .image = expected_tga(4, 2, black8)},
        // Reading the process's own memory from address 0 fails with EIO: the
        // texture ends there, so it reads as an empty file.
        {.name = "texture read fails with EIO",
         .texture = {},
         .texture_place = Place::missing,
         .texture_path = "/proc/self/mem",
         .image = expected_tga(0, 0, {})},
        {.name = "empty file", .texture = {}, .image = expected_tga(0, 0, {})},
        // Palettes: their rules are LoadPalette's (palette_test.cpp); one row
        // reads them from the file, end to end.
        {.name = "palette with CR LF",
         .texture = probe_texture,
         .palette = "1 2 3\r\n4 5 6\r\n100  200   250\r\n",
         .image = palette_probe(
             {{1, 2, 3}, {4, 5, 6}, {100, 200, 250}, {100, 200, 250}, {100, 200, 250}})},
        {.name = "palette is a directory",
         .texture = probe_texture,
         .palette_place = Place::directory,
         .status = 255,
         .err = "File open q2.pal failed\n"},
        {.name = "palette missing",
         .texture = probe_texture,
         .palette_place = Place::missing,
         .status = 255,
         .err = "File open q2.pal failed\n"},
        // Paths.
        {.name = "texture is a directory",
         .texture = {},
         .texture_place = Place::directory,
         .status = 255,
         .err = open_failed},
        {.name = "texture missing",
         .texture = {},
         .texture_place = Place::missing,
         .status = 255,
         .err = open_failed},
        {.name = "texture and palette missing",
         .texture = {},
         .texture_place = Place::missing,
         .palette_place = Place::missing,
         .status = 255,
         .err = open_failed},
        {.name = "output in a missing directory",
         .texture = probe_texture,
         .output = Output::missing_dir,
         .status = 255,
         .err = open_failed},
        {.name = "output is a directory",
         .texture = probe_texture,
         .output = Output::directory,
         .status = 255,
         .err = open_failed},
        {.name = "output is the texture",
         .texture = texture(4, 2, eight),
         .output = Output::texture,
         .image = expected_tga(4, 2, eight)},
        {.name = "output is the palette",
         .texture = texture(4, 2, eight),
         .output = Output::palette,
         .image = expected_tga(4, 2, eight)},
        {.name = "output device is full",
         .texture = texture(4, 2, eight),
         .output = Output::dev_full,
         .status = 255,
         .err = "File write failed\n"},
        {.name = "large output device is full",
         .texture = texture(65535, 1, wide_indices),
         .output = Output::dev_full,
         .status = 255,
         .err = "File write failed\n"},
    };
    for (BadInput& c : cut_headers()) {
        cases.push_back(std::move(c));
    }
    return cases;
}

void place(const fs::path& path, Place where, const Bytes& bytes) {
    if (where == Place::file) {
        write_file(path, bytes);
    } else if (where == Place::directory) {
        fs::create_directory(path);
    }
}

fs::path output_path(const TempDir& dir, Output output) {
    switch (output) {
    case Output::missing_dir:
        return dir / "missing" / "out.tga";
    case Output::texture:
        return dir / "in.wal";
    case Output::palette:
        return dir / "q2.pal";
    case Output::dev_full:
        return copy_of_device(dir.path(), "full", "/dev/full");
    default:
        return dir / "out.tga";
    }
}

// A failure names the case, not a dump of its bytes.
void PrintTo(const BadInput& c, std::ostream* out) { *out << c.name; }

// The case's name as a test name: each run of other characters becomes one
// underscore.
std::string case_name(const ::testing::TestParamInfo<BadInput>& info) {
    std::string name;
    for (char ch : info.param.name) {
        const bool keep =
            (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
        if (keep) {
            name += ch;
        } else if (!name.empty() && name.back() != '_') {
            name += '_';
        }
    }
    return name;
}

class BadInputs : public ::testing::TestWithParam<BadInput> {};

INSTANTIATE_TEST_SUITE_P(Table, BadInputs, ::testing::ValuesIn(bad_inputs()), case_name);

// A run that hangs, such as one retrying a read that keeps failing, fails
// instead of stopping the suite.
constexpr unsigned time_limit_seconds = 60;

TEST_P(BadInputs, GiveTheirExactResult) {
    const BadInput& c = GetParam();
    TempDir dir;
    place(dir / "in.wal", c.texture_place, c.texture);
    place(dir / "q2.pal", c.palette_place, bytes_of(c.palette));
    const fs::path out = output_path(dir, c.output);
    if (out.empty()) {
        GTEST_SKIP() << "cannot make a device node here: mknod needs root";
    }
    if (c.output == Output::existing) {
        write_file(out, sentinel);
    } else if (c.output == Output::directory) {
        fs::create_directory(out);
    }

    const RunResult run = run_orvantis(dir.path(), {c.texture_path, out.string()},
                                       {.time_limit_seconds = time_limit_seconds});
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, banner());
    EXPECT_EQ(run.err, c.err);
    if (c.image) {
        EXPECT_EQ(read_file(out), *c.image);
        return;
    }
    // No output file was made or changed, and the inputs are intact.
    switch (c.output) {
    case Output::existing:
        EXPECT_EQ(read_file(out), bytes_of(sentinel));
        break;
    case Output::directory:
        EXPECT_TRUE(fs::is_directory(out));
        break;
    case Output::dev_full:
        break;
    default:
        EXPECT_FALSE(fs::exists(out));
    }
    if (c.texture_place == Place::file) {
        EXPECT_EQ(read_file(dir / "in.wal"), c.texture);
    }
}

} // namespace
} // namespace orvantis::testing
