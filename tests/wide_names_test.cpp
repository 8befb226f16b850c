// UTF-16 names to UTF-8 and back, at each boundary of the encodings. The
// expected bytes and units are those of the Unicode standard's tables.

#include "wide_names/wide_names.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace orvantis::wide_names {
namespace {

// A name of UTF-16 units, one a wchar_t.
std::wstring units(std::initializer_list<unsigned> list) {
    std::wstring name;
    for (const unsigned unit : list) {
        name += static_cast<wchar_t>(unit);
    }
    return name;
}

struct Row {
    const char* name;
    std::wstring wide;
    std::string utf8;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// Each converts to the other, both ways: the lone surrogates too, in the
// generalised form that carries them through.
class BothWays : public ::testing::TestWithParam<Row> {};

TEST_P(BothWays, ConvertsToTheOther) {
    const Row& row = GetParam();
    EXPECT_EQ(to_utf8(row.wide.c_str()), row.utf8);
    EXPECT_EQ(to_wide(row.utf8.c_str()), row.wide);
}

INSTANTIATE_TEST_SUITE_P(
    Names, BothWays,
    ::testing::Values(
        Row{"LastOfOneByte", units({0x7F}), "\x7F"},
        Row{"FirstOfTwoBytes", units({0x80}), "\xC2\x80"},
        Row{"LastOfTwoBytes", units({0x7FF}), "\xDF\xBF"},
        Row{"FirstOfThreeBytes", units({0x800}), "\xE0\xA0\x80"},
        Row{"LastOfThreeBytes", units({0xFFFF}), "\xEF\xBF\xBF"},
        Row{"FirstOfFourBytes", units({0xD800, 0xDC00}), "\xF0\x90\x80\x80"},
        Row{"SurrogatePairBetweenLetters", units({'a', 0xD83D, 0xDDBC, 'b'}),
            "a\xF0\x9F\x96\xBC"
            "b"},
        // Planes 4 to 16 need every bit of the second byte.
        Row{"FirstOfPlaneFour", units({0xD8C0, 0xDC00}), "\xF1\x80\x80\x80"},
        Row{"FirstOfPlaneFifteen", units({0xDB80, 0xDC00}), "\xF3\xB0\x80\x80"},
        Row{"VariationSelectorInPlaneFourteen", units({0xDB40, 0xDD00}), "\xF3\xA0\x84\x80"},
        Row{"LastCodePoint", units({0xDBFF, 0xDFFF}), "\xF4\x8F\xBF\xBF"},
        Row{"LoneHighSurrogateBeforeALetter", units({0xD83D, 'a'}),
            "\xED\xA0\xBD"
            "a"},
        Row{"LoneLowSurrogate", units({0xDDBC}), "\xED\xB6\xBC"},
        Row{"PairInTheWrongOrder", units({0xDDBC, 0xD83D}), "\xED\xB6\xBC\xED\xA0\xBD"}),
    [](const ::testing::TestParamInfo<Row>& test) { return std::string(test.param.name); });

// Bytes that are not UTF-8 each stand for the code point of their value.
class NotUtf8 : public ::testing::TestWithParam<Row> {};

TEST_P(NotUtf8, EachByteStandsForItself) {
    EXPECT_EQ(to_wide(GetParam().utf8.c_str()), GetParam().wide);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, NotUtf8,
    ::testing::Values(Row{"OverlongTwoBytes", units({0xC1, 0xBF}), "\xC1\xBF"},
                      Row{"OverlongThreeBytes", units({0xE0, 0x9F, 0xBF}), "\xE0\x9F\xBF"},
                      Row{"OverlongFourBytes", units({0xF0, 0x8F, 0xBF, 0xBF}), "\xF0\x8F\xBF\xBF"},
                      Row{"PastTheLastCodePoint", units({0xF4, 0x90, 0x80, 0x80}),
                          "\xF4\x90\x80\x80"},
                      Row{"LeadThatStartsNothing", units({0xF5, 0xFF}), "\xF5\xFF"},
                      Row{"ContinuationAlone", units({0x80, 'a'}),
                          "\x80"
                          "a"},
                      Row{"CutShortBeforeALetter", units({0xE2, 0x82, 'a'}),
                          "\xE2\x82"
                          "a"},
                      Row{"CutShortAtTheEnd", units({0xF0, 0x9F, 0x96}), "\xF0\x9F\x96"}),
    [](const ::testing::TestParamInfo<Row>& test) { return std::string(test.param.name); });

} // namespace
} // namespace orvantis::wide_names
