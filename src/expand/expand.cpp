#include "expand/expand.h"

#include <cstring>
#include <limits>
#include <new>
#include <vector>

#ifdef __linux__
#include <sys/mman.h>
#endif

#include "expand/kernels.h"

namespace orvantis {

namespace {

// Pixels are copied in blocks of a fixed count, which the compiler unrolls,
// so that the loop costs little beside the three moves of each pixel.
constexpr std::size_t block = 16;

template <std::size_t Count>
void copy_pixels(std::uint8_t* out, const std::uint8_t* indices, const ColourTable& table) {
    for (std::size_t k = 0; k < Count; ++k) {
        std::memcpy(out + 3 * k, table.bgr_pad[indices[k]], 4);
    }
}

// Asks for huge pages over the whole 2 MiB pages inside a large buffer: a
// fault then maps 2 MiB instead of 4 KiB, and fresh memory, slow to fault
// in, comes far faster. Only the pages wholly inside the buffer are asked
// for, so a read never makes more of it resident than it fills. Only advice;
// nothing changes if it is refused.
void prefer_huge_pages([[maybe_unused]] std::uint8_t* bytes, [[maybe_unused]] std::size_t size) {
#ifdef __linux__
    constexpr std::uintptr_t huge_page = std::uintptr_t{2} << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(bytes);
    const std::uintptr_t first = (start + huge_page - 1) & ~(huge_page - 1);
    const std::uintptr_t end = (start + size) & ~(huge_page - 1);
    if (end > first) {
        madvise(bytes + (first - start), end - first, MADV_HUGEPAGE);
    }
#endif
}

std::vector<ExpandKernel> find_kernels() {
    std::vector<ExpandKernel> kernels = {{"table", expand_with_table}};
    for (const ExpandKernel& kernel : wide_kernels(detect_cpu_features())) {
        kernels.push_back(kernel);
    }
    return kernels;
}

} // namespace

// The pad byte of each four-byte copy lands on the next pixel's first byte,
// which that pixel then writes; the last pixel has no next one, so it is
// copied as three bytes on its own.
void expand_with_table(const ColourTable& table, const std::uint8_t* indices, std::size_t count,
                       std::uint8_t* out) {
    if (count == 0) {
        return;
    }
    const std::size_t last = count - 1;
    std::size_t p = 0;
    for (; p + block <= last; p += block) {
        copy_pixels<block>(out + 3 * p, indices + p, table);
    }
    for (; p < last; ++p) {
        copy_pixels<1>(out + 3 * p, indices + p, table);
    }
    std::memcpy(out + 3 * last, table.bgr_pad[indices[last]], 3);
}

std::optional<IndexBuffer> allocate_indices(std::uint64_t count) {
    if (count > std::numeric_limits<std::size_t>::max()) {
        return std::nullopt;
    }
    const auto size = static_cast<std::size_t>(count);
    std::unique_ptr<std::uint8_t[]> bytes(new (std::nothrow) std::uint8_t[size]);
    if (!bytes) {
        return std::nullopt;
    }
    prefer_huge_pages(bytes.get(), size);
    return IndexBuffer{std::move(bytes), size, 0};
}

void read_indices(Reader& in, IndexBuffer& buffer) {
    buffer.present = in.read_record(buffer.bytes.get(), buffer.count);
}

ColourTable make_colour_table(const Palette& palette) {
    ColourTable table{};
    for (std::size_t i = 0; i < palette.entries.size(); ++i) {
        const Colour& c = palette.entries[i];
        table.bgr_pad[i][0] = table.blue[i] = c.blue;
        table.bgr_pad[i][1] = table.green[i] = c.green;
        table.bgr_pad[i][2] = table.red[i] = c.red;
    }
    return table;
}

std::span<const ExpandKernel> available_kernels() {
    static const std::vector<ExpandKernel> kernels = find_kernels();
    return kernels;
}

void expand_pixels(const ColourTable& table, std::span<const std::uint8_t> indices,
                   std::uint8_t* out) {
    static const ExpandFunction fastest = available_kernels().back().expand;
    fastest(table, indices.data(), indices.size(), out);
}

} // namespace orvantis
