#include "palette/palette.h"

#include <optional>

namespace orvantis {

namespace {

// 15 characters and the terminating zero.
constexpr std::size_t line_capacity = 16;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One "%u": white space, an optional sign, then at least one decimal digit.
// The value wraps modulo 2^32 and a minus sign negates it in the same
// arithmetic, as the C library's unsigned conversion does.
std::optional<std::uint32_t> scan_unsigned(const char*& text) {
    const char* at = text;
    while (is_space(*at)) {
        ++at;
    }
    const bool negative = *at == '-';
    if (*at == '+' || *at == '-') {
        ++at;
    }
    if (!is_digit(*at)) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (; is_digit(*at); ++at) {
        value = value * 10U + static_cast<std::uint32_t>(*at - '0');
    }
    text = at;
    return negative ? 0U - value : value;
}

Colour scan_entry(const char* line) {
    std::array<std::uint8_t, 3> components{};
    for (auto& component : components) {
        const auto number = scan_unsigned(line);
        if (!number) {
            break;
        }
        component = static_cast<std::uint8_t>(*number & 0xFFU);
    }
    return Colour{components[0], components[1], components[2]};
}

} // namespace

void load_palette(Reader& in, Palette& palette) {
    // A read at end of file leaves the line as it was, so the last piece is
    // scanned again for every entry that follows; before any read it is empty.
    char line[line_capacity] = {};
    for (std::size_t entry = 0; entry < palette_lines; ++entry) {
        in.read_line(line, line_capacity);
        palette.entries[entry] = scan_entry(line);
    }
    palette.entries[255] = Colour{};
}

} // namespace orvantis
