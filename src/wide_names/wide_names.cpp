/*
 * Converts zero-terminated names between UTF-16 units and UTF-8 bytes, one code point at a time.
 * Towards UTF-8, a surrogate pair is joined before it is encoded; towards UTF-16, a sequence is
 * decoded, checked as a whole and split into units again. Neither direction reports failure:
 * malformed input still yields output.
 */
#include "wide_names/wide_names.h"

#include <cstdint>

namespace orvantis::wide_names {

namespace {

bool is_high_surrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

void append_utf16(std::wstring& out, std::uint32_t code) {
    if (code < 0x10000) {
        out += static_cast<wchar_t>(code);
    } else {
        // 0x1F600 leaves 0xF600: its upper bits, 0x3D, give 0xD83D and its low ten, 0x200, give
        // 0xDE00.
        code -= 0x10000;
        out += static_cast<wchar_t>(0xD800 | (code >> 10));
        out += static_cast<wchar_t>(0xDC00 | (code & 0x3FF));
    }
}

// The length of the sequence that starts with lead, 0 for a byte that
// starts none.
int sequence_length(std::uint8_t lead) {
    if (lead < 0x80) {
        return 1;
    }
    // 0xC0 and 0xC1 could only begin overlong forms of codes below 0x80.
    if (lead >= 0xC2 && lead <= 0xDF) {
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        return 4;
    }
    return 0;
}

} // namespace

std::string to_utf8(const wchar_t* name) {
    std::string out;
    for (const wchar_t* at = name; *at != L'\0'; ++at) {
        std::uint32_t code = static_cast<std::uint16_t>(*at);
        // at[1] is at worst the terminating zero, which is no low surrogate.
        if (is_high_surrogate(code) && is_low_surrogate(static_cast<std::uint16_t>(at[1]))) {
            code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<std::uint16_t>(at[1]) - 0xDC00);
            ++at;
        }
        append_utf8(out, code);
    }
    return out;
}

std::wstring to_wide(const char* name) {
    std::wstring out;
    const auto* at = reinterpret_cast<const std::uint8_t*>(name);
    while (*at != 0) {
        const int length = sequence_length(*at);
        std::uint32_t code = length == 1   ? *at
                             : length == 2 ? *at & 0x1Fu
                             : length == 3 ? *at & 0x0Fu
                                           : *at & 0x07u;
        int taken = 1;
        // The terminating zero is no continuation byte, so a sequence cut short by the end stops
        // here.
        for (; length > 1 && taken < length && (at[taken] & 0xC0) == 0x80; ++taken) {
            code = (code << 6) | (at[taken] & 0x3Fu);
        }
        // Refuses overlong forms such as E0 80 80, but lets three-byte surrogates pass, as to_utf8
        // writes them for lone ones.
        const bool whole = length > 0 && taken == length && code <= 0x10FFFF &&
                           (length < 3 || code >= (length == 3 ? 0x800u : 0x10000u));
        if (!whole) {
            // Only the lead is consumed, so decoding resumes at the next byte: E2 82 41 gives
            // 0xE2, 0x82, 0x41.
            code = *at;
            taken = 1;
        }
        append_utf16(out, code);
        at += taken;
    }
    return out;
}

} // namespace orvantis::wide_names
