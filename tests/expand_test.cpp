#include "expand/expand.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#include <unistd.h>
#define ORVANTIS_HAS_MMAP 1
#endif

#include "expand/kernels.h"
#include "support/fixtures.h"

namespace orvantis {
namespace {

using testing::Bytes;

// Every entry its own colour, entry 255 black as a loaded palette has it.
Palette distinct_palette() {
    Palette palette;
    for (unsigned i = 0; i < 255; ++i) {
        palette.entries[i] =
            Colour{testing::test_red(i), testing::test_green(i), testing::test_blue(i)};
    }
    return palette;
}

Bytes naive_expansion(const Palette& palette, const Bytes& indices) {
    Bytes out;
    for (std::uint8_t index : indices) {
        const Colour& c = palette.entries[index];
        out.insert(out.end(), {c.blue, c.green, c.red});
    }
    return out;
}

TEST(ExpandPixels, WritesBlueGreenRedInFileOrder) {
    Palette palette;
    palette.entries[7] = Colour{10, 20, 30};
    palette.entries[1] = Colour{200, 100, 50};
    const Bytes indices = {7, 1, 255, 1, 7, 7};
    Bytes out(indices.size() * 3);
    expand_pixels(make_colour_table(palette), indices, out.data());
    EXPECT_EQ(out,
              (Bytes{30, 20, 10, 50, 100, 200, 0, 0, 0, 50, 100, 200, 30, 20, 10, 30, 20, 10}));
}

// Every kernel the processor runs, over every length up to a few hundred
// pixels, from and to addresses of every alignment: the bytes must be those
// of the simple expansion, and nothing past them may be written.
TEST(ExpandPixels, EveryKernelMatchesTheSimpleExpansion) {
    const Palette palette = distinct_palette();
    const ColourTable table = make_colour_table(palette);
    std::mt19937 random(12345);
    constexpr std::size_t guard = 64;
    ASSERT_FALSE(available_kernels().empty());
    EXPECT_STREQ(available_kernels().front().name, "table");
    for (const ExpandKernel& kernel : available_kernels()) {
        SCOPED_TRACE(kernel.name);
        for (std::size_t n = 0; n <= 400; ++n) {
            const std::size_t shift = n % 7;
            Bytes indices(n + shift);
            for (auto& index : indices) {
                index = static_cast<std::uint8_t>(random());
            }
            const Bytes image(indices.begin() + static_cast<std::ptrdiff_t>(shift), indices.end());
            Bytes out(shift + 3 * n + guard, 0xA5);
            kernel.expand(table, indices.data() + shift, n, out.data() + shift);
            const Bytes got(out.begin() + static_cast<std::ptrdiff_t>(shift),
                            out.begin() + static_cast<std::ptrdiff_t>(shift + 3 * n));
            ASSERT_EQ(got, naive_expansion(palette, image)) << n << " pixels";
            ASSERT_EQ(Bytes(out.end() - guard, out.end()), Bytes(guard, 0xA5))
                << n << " pixels: written past the end";
            ASSERT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(shift)),
                      Bytes(shift, 0xA5))
                << n << " pixels: written before the start";
        }
    }
}

#ifdef ORVANTIS_HAS_MMAP
// The guard bytes above show a write past the end, not a read: here the
// indices end where an unreadable page begins, as a buffer from the system
// may, so a kernel that reads on past its last index faults.
TEST(ExpandPixels, NoKernelReadsPastTheLastIndex) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    auto* first = static_cast<std::uint8_t*>(map);
    ASSERT_EQ(mprotect(first + page, page, PROT_NONE), 0);
    const Palette palette = distinct_palette();
    const ColourTable table = make_colour_table(palette);
    for (std::size_t i = 0; i < page; ++i) {
        first[i] = static_cast<std::uint8_t>(i * 7);
    }
    for (const ExpandKernel& kernel : available_kernels()) {
        SCOPED_TRACE(kernel.name);
        for (std::size_t n = 0; n <= 200; ++n) {
            const std::uint8_t* indices = first + page - n;
            Bytes out(3 * n);
            kernel.expand(table, indices, n, out.data());
            ASSERT_EQ(out, naive_expansion(palette, Bytes(indices, indices + n))) << n << " pixels";
        }
    }
    munmap(map, 2 * page);
}
#endif

std::vector<std::string> names_of(std::span<const ExpandKernel> kernels) {
    std::vector<std::string> names;
    for (const ExpandKernel& kernel : kernels) {
        names.emplace_back(kernel.name);
    }
    return names;
}

// The wide kernel only where every feature it uses is there. This machine
// reports one set of features; here each of the sixteen is tried: none,
// AVX-512 F and BW with VL but no VBMI, as many servers have, and all.
TEST(KernelChoice, TheWideKernelNeedsEveryFeatureItUses) {
    for (unsigned bits = 0; bits < 16; ++bits) {
        const CpuFeatures cpu{.avx512f = (bits & 1) != 0,
                              .avx512bw = (bits & 2) != 0,
                              .avx512vl = (bits & 4) != 0,
                              .avx512vbmi = (bits & 8) != 0};
        SCOPED_TRACE(::testing::Message()
                     << "f " << cpu.avx512f << ", bw " << cpu.avx512bw << ", vl " << cpu.avx512vl
                     << ", vbmi " << cpu.avx512vbmi);
        std::vector<std::string> expected;
#ifdef ORVANTIS_WIDE_X86
        if (bits == 15) {
            expected = {"avx512vbmi"};
        }
#endif
        EXPECT_EQ(names_of(wide_kernels(cpu)), expected);
    }
}

// The kernels in use follow what the system reports in /proc/cpuinfo, which
// lists only the features it has enabled.
TEST(KernelChoice, ThisProcessorGetsTheKernelsItsFeaturesAllow) {
    std::vector<std::string> expected = {"table"};
#ifdef ORVANTIS_WIDE_X86
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line) && line.rfind("flags", 0) != 0) {
    }
    if (line.rfind("flags", 0) != 0) {
        GTEST_SKIP() << "no flags line in /proc/cpuinfo";
    }
    std::istringstream words(line);
    const std::set<std::string> flags{std::istream_iterator<std::string>(words),
                                      std::istream_iterator<std::string>()};
    const CpuFeatures cpu = detect_cpu_features();
    EXPECT_EQ(cpu.avx512f, flags.contains("avx512f"));
    EXPECT_EQ(cpu.avx512bw, flags.contains("avx512bw"));
    EXPECT_EQ(cpu.avx512vl, flags.contains("avx512vl"));
    EXPECT_EQ(cpu.avx512vbmi, flags.contains("avx512vbmi"));
    if (flags.contains("avx512f") && flags.contains("avx512bw") && flags.contains("avx512vl") &&
        flags.contains("avx512vbmi")) {
        expected.push_back("avx512vbmi");
    }
#endif
    EXPECT_EQ(names_of(available_kernels()), expected);
}

TEST(ReadIndices, ReadsExactlyTheImageAndCountsWhatThereIs) {
    // Five pixels followed by another byte: the reader is left on it.
    Reader whole = Reader::from_bytes(Bytes{0, 1, 2, 3, 4, 99}, ReadMode::binary);
    auto five = allocate_indices(5);
    ASSERT_TRUE(five.has_value());
    read_indices(whole, *five);
    EXPECT_EQ(five->present, 5U);
    EXPECT_EQ(Bytes(five->bytes.get(), five->bytes.get() + 5), (Bytes{0, 1, 2, 3, 4}));
    EXPECT_EQ(whole.read_byte(), 99);

    // The file ends after 2 of 6 pixels.
    Reader cut = Reader::from_bytes(Bytes{3, 4}, ReadMode::binary);
    auto six = allocate_indices(6);
    ASSERT_TRUE(six.has_value());
    read_indices(cut, *six);
    EXPECT_EQ(six->count, 6U);
    EXPECT_EQ(six->present, 2U);

    auto none = allocate_indices(0);
    ASSERT_TRUE(none.has_value());
    Reader untouched = Reader::from_bytes(Bytes{5}, ReadMode::binary);
    read_indices(untouched, *none);
    EXPECT_EQ(none->present, 0U);
    EXPECT_EQ(untouched.read_byte(), 5);
}

} // namespace
} // namespace orvantis
