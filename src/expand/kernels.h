#pragma once

// The expansion kernels behind expand_pixels, each with the contract of
// ExpandFunction, and the choice among them by what the processor reports.

#include <span>

#include "expand/expand.h"

// The wide kernels are built for x86-64 by GCC or clang, unless the build
// asks for the portable kernel alone.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(ORVANTIS_PORTABLE_KERNEL_ONLY)
#define ORVANTIS_WIDE_X86 1
#endif

namespace orvantis {

// Portable: one four-byte table copy a pixel.
void expand_with_table(const ColourTable& table, const std::uint8_t* indices, std::size_t count,
                       std::uint8_t* out);

// The processor features that the wide kernels use.
struct CpuFeatures {
    bool avx512f = false;
    bool avx512bw = false;
    bool avx512vl = false;
    bool avx512vbmi = false;
};

// What this processor reports; nothing where no wide kernel is built.
CpuFeatures detect_cpu_features();

// The wide kernels that a processor with these features can run, slowest
// first; empty where there are none.
std::span<const ExpandKernel> wide_kernels(const CpuFeatures& cpu);

} // namespace orvantis
