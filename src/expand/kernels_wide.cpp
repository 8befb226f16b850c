#include "expand/kernels.h"

#ifdef ORVANTIS_WIDE_X86
#include <array>
#include <immintrin.h>
#endif

namespace orvantis {

#ifdef ORVANTIS_WIDE_X86

namespace {

#define ORVANTIS_VBMI __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi")))

// Sixty-four pixels make 192 output bytes, three vectors. Byte j of vector v
// is channel (64v + j) % 3 of pixel (64v + j) / 3; blue and green come from
// one two-plane permute, in which 64 selects the second plane, and red is
// merged in after by a one-plane permute that ignores that bit, so a single
// index vector serves both.
struct Interleave {
    alignas(64) std::array<std::array<std::uint8_t, 64>, 3> index;
    std::array<std::uint64_t, 3> red_lanes;
};

constexpr Interleave make_interleave() {
    Interleave layout{};
    for (std::size_t v = 0; v < 3; ++v) {
        for (std::size_t j = 0; j < 64; ++j) {
            const std::size_t byte = 64 * v + j;
            const std::size_t channel = byte % 3;
            layout.index[v][j] = static_cast<std::uint8_t>(byte / 3 + (channel == 1 ? 64 : 0));
            if (channel == 2) {
                layout.red_lanes[v] |= std::uint64_t{1} << j;
            }
        }
    }
    return layout;
}

constexpr Interleave interleave = make_interleave();

// A channel's 256-byte plane, in the four registers a lookup reads.
struct Plane {
    __m512i q0, q1, q2, q3;
};

ORVANTIS_VBMI Plane load_plane(const std::uint8_t* plane) {
    return {_mm512_load_si512(plane), _mm512_load_si512(plane + 64), _mm512_load_si512(plane + 128),
            _mm512_load_si512(plane + 192)};
}

// Each two-plane permute reaches 128 entries by the index's low seven bits.
// The first writes the lanes whose top bit is clear and leaves the others
// holding their index, which the second then reads to write the rest: two
// instructions where a permute of each half and a blend would take three.
ORVANTIS_VBMI __m512i look_up(const Plane& plane, __m512i indices, __mmask64 high) {
    const __m512i low = _mm512_mask2_permutex2var_epi8(plane.q0, indices, ~high, plane.q1);
    return _mm512_mask2_permutex2var_epi8(plane.q2, low, high, plane.q3);
}

struct Kernel {
    Plane blue, green, red;
    __m512i order0, order1, order2;
    __mmask64 red0, red1, red2;

    ORVANTIS_VBMI explicit Kernel(const ColourTable& table)
        : blue(load_plane(table.blue)), green(load_plane(table.green)), red(load_plane(table.red)),
          order0(_mm512_load_si512(interleave.index[0].data())),
          order1(_mm512_load_si512(interleave.index[1].data())),
          order2(_mm512_load_si512(interleave.index[2].data())),
          red0(_cvtu64_mask64(interleave.red_lanes[0])),
          red1(_cvtu64_mask64(interleave.red_lanes[1])),
          red2(_cvtu64_mask64(interleave.red_lanes[2])) {}

    struct Out {
        __m512i v0, v1, v2;
    };

    ORVANTIS_VBMI Out expand(__m512i indices) const {
        const __mmask64 high = _mm512_movepi8_mask(indices);
        const __m512i b = look_up(blue, indices, high);
        const __m512i g = look_up(green, indices, high);
        const __m512i r = look_up(red, indices, high);
        return {merge(b, g, r, order0, red0), merge(b, g, r, order1, red1),
                merge(b, g, r, order2, red2)};
    }

    ORVANTIS_VBMI static __m512i merge(__m512i b, __m512i g, __m512i r, __m512i order,
                                       __mmask64 red_lanes) {
        return _mm512_mask_permutexvar_epi8(_mm512_permutex2var_epi8(b, order, g), red_lanes, order,
                                            r);
    }
};

// The lowest n bits, for n from 0 to 64.
ORVANTIS_VBMI __mmask64 first_lanes(std::size_t n) {
    return _cvtu64_mask64(n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1);
}

ORVANTIS_VBMI void expand_with_vbmi(const ColourTable& table, const std::uint8_t* indices,
                                    std::size_t count, std::uint8_t* out) {
    const Kernel kernel(table);
    std::size_t p = 0;
    for (; p + 64 <= count; p += 64) {
        const Kernel::Out bgr = kernel.expand(_mm512_loadu_si512(indices + p));
        std::uint8_t* to = out + 3 * p;
        _mm512_storeu_si512(to, bgr.v0);
        _mm512_storeu_si512(to + 64, bgr.v1);
        _mm512_storeu_si512(to + 128, bgr.v2);
    }
    // Masked lanes neither fault nor write, so the last few pixels take the
    // same path without reading or writing a byte beyond the buffers.
    const std::size_t rest = count - p;
    if (rest == 0) {
        return;
    }
    const Kernel::Out bgr = kernel.expand(_mm512_maskz_loadu_epi8(first_lanes(rest), indices + p));
    const std::size_t bytes = 3 * rest;
    std::uint8_t* to = out + 3 * p;
    _mm512_mask_storeu_epi8(to, first_lanes(bytes), bgr.v0);
    if (bytes > 64) {
        _mm512_mask_storeu_epi8(to + 64, first_lanes(bytes - 64), bgr.v1);
    }
    if (bytes > 128) {
        _mm512_mask_storeu_epi8(to + 128, first_lanes(bytes - 128), bgr.v2);
    }
}

#undef ORVANTIS_VBMI

constexpr ExpandKernel vbmi_kernel{"avx512vbmi", expand_with_vbmi};

} // namespace

// libgcc and compiler-rt report these only where the system also saves the
// 512-bit registers. The features may be asked for from a static
// initialiser, before the one that fills in what the processor supports has
// run.
CpuFeatures detect_cpu_features() {
    __builtin_cpu_init();
    return {.avx512f = __builtin_cpu_supports("avx512f") != 0,
            .avx512bw = __builtin_cpu_supports("avx512bw") != 0,
            .avx512vl = __builtin_cpu_supports("avx512vl") != 0,
            .avx512vbmi = __builtin_cpu_supports("avx512vbmi") != 0};
}

// Every feature a kernel uses must be there: many AVX-512 processors lack
// VBMI, and on them its byte permutes would end the run with SIGILL.
std::span<const ExpandKernel> wide_kernels(const CpuFeatures& cpu) {
    if (cpu.avx512f && cpu.avx512bw && cpu.avx512vl && cpu.avx512vbmi) {
        return {&vbmi_kernel, 1};
    }
    return {};
}

#else

CpuFeatures detect_cpu_features() { return {}; }

std::span<const ExpandKernel> wide_kernels(const CpuFeatures&) { return {}; }

#endif

} // namespace orvantis
