#include "output/output_rule.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace orvantis::output_rule {
namespace {

// An existing regular file that nothing could tell from a new one.
OutputFacts plain_existing() {
    OutputFacts facts;
    facts.exists = true;
    facts.regular_file = Seen::yes;
    facts.one_name = Seen::yes;
    facts.special_mode_bits = Seen::no;
    facts.reached_by_descriptor = Seen::no;
    facts.mount_point = Seen::no;
    facts.name_found = Seen::yes;
    facts.rename_allowed = Seen::yes;
    return facts;
}

// A missing name in a directory that takes new names.
OutputFacts plain_missing() {
    OutputFacts facts;
    facts.name_found = Seen::yes;
    facts.rename_allowed = Seen::yes;
    return facts;
}

void made(OutputFacts& facts, Seen carries_all) {
    facts.new_file_made = true;
    facts.new_file_carries_all = carries_all;
}

struct Case {
    std::string name;
    OutputFacts (*start)();
    std::function<void(OutputFacts&)> change;
    Way way;
};

std::vector<Case> cases() {
    using F = OutputFacts&;
    return {
        {"PlainFileMakesNewFile", plain_existing, [](F) {}, Way::make_new_file},
        {"PlainFileCarriedReplaced", plain_existing, [](F f) { made(f, Seen::yes); }, Way::replace},
        {"NewFileLacksSomething", plain_existing, [](F f) { made(f, Seen::no); },
         Way::write_in_place},
        {"NewFileUnseen", plain_existing, [](F f) { made(f, Seen::unknown); }, Way::write_in_place},
        {"Device", plain_existing, [](F f) { f.regular_file = Seen::no; }, Way::write_in_place},
        {"KindUnseen", plain_existing, [](F f) { f.regular_file = Seen::unknown; },
         Way::write_in_place},
        {"HardLinked", plain_existing, [](F f) { f.one_name = Seen::no; }, Way::write_in_place},
        {"LinksUnseen", plain_existing, [](F f) { f.one_name = Seen::unknown; },
         Way::write_in_place},
        {"Setuid", plain_existing, [](F f) { f.special_mode_bits = Seen::yes; },
         Way::write_in_place},
        {"ModeBitsUnseen", plain_existing, [](F f) { f.special_mode_bits = Seen::unknown; },
         Way::write_in_place},
        {"StandardStream", plain_existing, [](F f) { f.reached_by_descriptor = Seen::yes; },
         Way::write_in_place},
        {"StreamsUnseen", plain_existing, [](F f) { f.reached_by_descriptor = Seen::unknown; },
         Way::write_in_place},
        {"MountPoint", plain_existing, [](F f) { f.mount_point = Seen::yes; }, Way::write_in_place},
        {"MountsUnseen", plain_existing, [](F f) { f.mount_point = Seen::unknown; },
         Way::write_in_place},
        {"UnresolvedLink", plain_existing, [](F f) { f.name_found = Seen::no; },
         Way::write_in_place},
        {"NameUnseen", plain_existing, [](F f) { f.name_found = Seen::unknown; },
         Way::write_in_place},
        {"RenameRefused", plain_existing, [](F f) { f.rename_allowed = Seen::no; },
         Way::write_in_place},
        {"RenameUnseen", plain_existing, [](F f) { f.rename_allowed = Seen::unknown; },
         Way::write_in_place},
        // Once made, a new file that carries all is not second-guessed, but
        // a fact of the old one still decides.
        {"MadeButHardLinked", plain_existing,
         [](F f) {
             made(f, Seen::yes);
             f.one_name = Seen::no;
         },
         Way::write_in_place},
        {"NothingSeen", [] { return OutputFacts{}; }, [](F) {}, Way::write_in_place},
        {"ExistingNothingSeen",
         [] {
             OutputFacts facts;
             facts.exists = true;
             return facts;
         },
         [](F) {}, Way::write_in_place},
        {"NewNameMakesNewFile", plain_missing, [](F) {}, Way::make_new_file},
        // The old file's facts, all unknown here, do not count where there is none.
        {"NewNameMadeReplaced", plain_missing, [](F f) { made(f, Seen::yes); }, Way::replace},
        {"NewNameDirectoryUnseen", plain_missing, [](F f) { f.name_found = Seen::unknown; },
         Way::write_in_place},
        {"NewNameDirectoryRefuses", plain_missing, [](F f) { f.rename_allowed = Seen::no; },
         Way::write_in_place},
        {"NewNameRenameUnseen", plain_missing, [](F f) { f.rename_allowed = Seen::unknown; },
         Way::write_in_place},
    };
}

// Names the case where a row fails.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class OutputRule : public ::testing::TestWithParam<Case> {};

std::string case_name(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Table, OutputRule, ::testing::ValuesIn(cases()), case_name);

TEST_P(OutputRule, ChoosesItsWay) {
    OutputFacts facts = GetParam().start();
    GetParam().change(facts);
    EXPECT_EQ(choose_way(facts), GetParam().way);
}

} // namespace
} // namespace orvantis::output_rule
