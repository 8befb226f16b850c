// Micro-benchmarks of the two loops that touch every input byte: the
// expansion of indices into colour, and the palette loader.
//
//   cmake --workflow --preset bench && build/benchmarks/bench/orvantis_bench

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "expand/expand.h"
#include "palette/palette.h"

namespace {

orvantis::Palette ramp_palette() {
    orvantis::Palette palette;
    for (std::size_t i = 0; i < 255; ++i) {
        const auto v = static_cast<std::uint8_t>(i);
        palette.entries[i] = orvantis::Colour{v, static_cast<std::uint8_t>(255 - v), v};
    }
    return palette;
}

// Bytes processed are the index bytes; each becomes three output bytes.
// One run a kernel.
void expand_pixels(benchmark::State& state, orvantis::ExpandFunction expand) {
    const auto pixel_count = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint8_t> indices(pixel_count);
    std::mt19937 random(1);
    for (auto& index : indices) {
        index = static_cast<std::uint8_t>(random());
    }
    const orvantis::ColourTable table = orvantis::make_colour_table(ramp_palette());
    std::vector<std::uint8_t> out(pixel_count * 3);
    for (auto _ : state) {
        expand(table, indices.data(), pixel_count, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(pixel_count));
}

const bool kernels_registered = [] {
    for (const orvantis::ExpandKernel& kernel : orvantis::available_kernels()) {
        benchmark::RegisterBenchmark((std::string("expand_pixels/") + kernel.name).c_str(),
                                     expand_pixels, kernel.expand)
            ->Arg(std::int64_t{64} * 64)
            ->Arg(349525)
            ->Arg(std::int64_t{4096} * 4096);
    }
    return true;
}();

// A full palette file, 255 lines and one more that is never read.
void load_palette(benchmark::State& state) {
    std::string text;
    for (unsigned i = 0; i < 256; ++i) {
        text +=
            std::to_string(i) + " " + std::to_string(255 - i) + " " + std::to_string(i / 2) + "\n";
    }
    orvantis::Reader in = orvantis::Reader::from_bytes(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
        orvantis::ReadMode::text);
    orvantis::Palette palette;
    for (auto _ : state) {
        in.seek(0);
        orvantis::load_palette(in, palette);
        benchmark::DoNotOptimize(palette.entries.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(load_palette);

} // namespace
