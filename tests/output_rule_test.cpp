#include "output/output_rule.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace orvantis::output_rule {
namespace {

// Every question a backend answers, with the answer under which nothing
// tells a new file from the old one. A fact added to OutputFacts must be
// added here, and the generated rows below then show that the rule reads
// it.
struct SeenFact {
    const char* name;
    Seen OutputFacts::*field;
    Seen quiet;
};
constexpr std::array seen_facts{
    SeenFact{"RegularFile", &OutputFacts::regular_file, Seen::yes},
    SeenFact{"OneName", &OutputFacts::one_name, Seen::yes},
    SeenFact{"SpecialModeBits", &OutputFacts::special_mode_bits, Seen::no},
    SeenFact{"FileCapabilities", &OutputFacts::file_capabilities, Seen::no},
    SeenFact{"ExtendedAttributes", &OutputFacts::extended_attributes, Seen::no},
    SeenFact{"PermissionsRead", &OutputFacts::permissions_read, Seen::yes},
    SeenFact{"MountPoint", &OutputFacts::mount_point, Seen::no},
    SeenFact{"Held", &OutputFacts::held, Seen::no},
    SeenFact{"ReachedByDescriptor", &OutputFacts::reached_by_descriptor, Seen::no},
    SeenFact{"NameFound", &OutputFacts::name_found, Seen::yes},
    SeenFact{"RenameAllowed", &OutputFacts::rename_allowed, Seen::yes},
    SeenFact{"NewFileCarriesAll", &OutputFacts::new_file_carries_all, Seen::yes},
};
// Every other field is one byte too: the list above is complete while the
// record holds these eleven besides.
constexpr std::size_t other_facts = 11;
static_assert(sizeof(OutputFacts) == seen_facts.size() + other_facts,
              "a fact was added to OutputFacts: list it above, or among the others");

struct Platform {
    const char* name;
    Stance stance;
    // The facts that the stance says are not looked at, or of no account.
    std::vector<Seen OutputFacts::*> ignored;
};

std::vector<Platform> platforms() {
    return {
        {"Linux", linux_stance, {&OutputFacts::held, &OutputFacts::extended_attributes}},
        {"Windows", windows_stance, {&OutputFacts::rename_allowed}},
    };
}

// An existing regular file that nothing could tell from a new one, the new
// file made and carrying all.
OutputFacts replacing() {
    OutputFacts facts;
    facts.exists = true;
    for (const SeenFact& fact : seen_facts) {
        facts.*fact.field = fact.quiet;
    }
    facts.create = Create::made;
    return facts;
}

// A missing name in a directory that takes new names, the new file made.
OutputFacts replacing_missing() {
    OutputFacts facts;
    facts.reached_by_descriptor = Seen::no;
    facts.name_found = Seen::yes;
    facts.rename_allowed = Seen::yes;
    facts.create = Create::made;
    facts.new_file_carries_all = Seen::yes;
    return facts;
}

struct FactRow {
    std::string name;
    Stance stance;
    OutputFacts facts;
    Way way;
};

// Each fact flipped to unknown and to the answer that tells, on each
// platform, from a state that replaces.
std::vector<FactRow> fact_rows() {
    std::vector<FactRow> rows;
    for (const Platform& platform : platforms()) {
        rows.push_back({std::string(platform.name) + "Replaces", platform.stance, replacing(),
                        Way::write_new_file});
        for (const SeenFact& fact : seen_facts) {
            bool ignored = false;
            for (auto field : platform.ignored) {
                ignored = ignored || field == fact.field;
            }
            const Seen tells = fact.quiet == Seen::yes ? Seen::no : Seen::yes;
            for (const auto& [suffix, answer] :
                 {std::pair{"Unknown", Seen::unknown}, std::pair{"Tells", tells}}) {
                OutputFacts facts = replacing();
                facts.*fact.field = answer;
                rows.push_back({std::string(platform.name) + fact.name + suffix, platform.stance,
                                facts, ignored ? Way::write_new_file : Way::open_in_place});
            }
        }
    }
    // Under wine and on the other POSIX systems even that state is written
    // in place.
    rows.push_back({"WineReplacesNothingThatExists", wine_stance, replacing(), Way::open_in_place});
    rows.push_back({"WineNewName", wine_stance, replacing_missing(), Way::write_new_file});
    rows.push_back({"PosixExisting", posix_stance, replacing(), Way::open_in_place});
    rows.push_back({"PosixNewName", posix_stance, replacing_missing(), Way::open_in_place});
    return rows;
}

void PrintTo(const FactRow& row, std::ostream* out) { *out << row.name; }

class OutputRuleFacts : public ::testing::TestWithParam<FactRow> {};

template <typename Row> std::string row_name(const ::testing::TestParamInfo<Row>& row) {
    return row.param.name;
}

INSTANTIATE_TEST_SUITE_P(Table, OutputRuleFacts, ::testing::ValuesIn(fact_rows()),
                         row_name<FactRow>);

TEST_P(OutputRuleFacts, ChoosesItsWay) {
    EXPECT_EQ(choose_way(GetParam().stance, GetParam().facts), GetParam().way);
}

// A run, step by step: the way the rule chooses, then what came of it.
struct Step {
    Way way;
    std::function<void(OutputFacts&)> outcome;
};

struct RuleRun {
    std::string name;
    Stance stance;
    OutputFacts (*start)();
    std::vector<Step> steps; // the last one ends the run
};

OutputFacts existing() {
    OutputFacts facts = replacing();
    facts.create = Create::not_tried;
    facts.new_file_carries_all = Seen::unknown;
    return facts;
}

OutputFacts missing() {
    OutputFacts facts = replacing_missing();
    facts.create = Create::not_tried;
    facts.new_file_carries_all = Seen::unknown;
    return facts;
}

using F = OutputFacts&;
const auto made = [](F f) {
    f.create = Create::made;
    f.new_file_carries_all = Seen::yes;
};
const auto complete = [](F f) { f.image_complete = true; };
auto flushed(Flush flush) {
    return [flush](F f) { f.flush = flush; };
}
auto moved(Move move) {
    return [move](F f) { f.move = move; };
}
auto copied(Copy copy) {
    return [copy](F f) { f.copy = copy; };
}
const auto opened = [](F f) { f.in_place = Open::opened; };
const auto no_holder = [](F f) {
    f.held = Seen::no;
    f.holders_looked_for_again = true;
};
const auto end = [](F) {};

// What stands at the name after it was taken: what look_again reports.
auto now_stands(std::function<void(F)> change) {
    return [change](F f) {
        OutputFacts now = replacing();
        now.create = Create::not_tried;
        now.new_file_carries_all = Seen::yes;
        change(now);
        f = seen_again(f, now);
    };
}

// The steps of a run up to its new file written, then closed, or forced to
// the disk, as the output is new or not; and then the steps given.
std::vector<Step> made_and_written(std::vector<Step> then) {
    std::vector<Step> steps{{Way::make_new_file, made}, {Way::write_new_file, complete}};
    steps.insert(steps.end(), then.begin(), then.end());
    return steps;
}
std::vector<Step> made_and_closed(std::vector<Step> then) {
    then.insert(then.begin(), {Way::close_new_file, flushed(Flush::closed_only)});
    return made_and_written(std::move(then));
}
std::vector<Step> made_and_flushed(std::vector<Step> then) {
    then.insert(then.begin(), {Way::make_durable, flushed(Flush::done)});
    return made_and_written(std::move(then));
}

std::vector<RuleRun> runs() {
    return {
        // The whole way of a replacement on each platform: only an
        // existing file is forced to the disk, and only Windows looks for
        // a holder just before the move.
        {"LinuxReplaces", linux_stance, existing,
         made_and_flushed({{Way::move, moved(Move::done)}, {Way::done, end}})},
        {"WindowsReplaces", windows_stance, existing,
         made_and_flushed({{Way::look_for_holders, no_holder},
                           {Way::move, moved(Move::done)},
                           {Way::done, end}})},
        {"NewNameIsNotFlushed", linux_stance, missing,
         made_and_closed({{Way::move, moved(Move::done)}, {Way::done, end}})},
        {"WineNewNameIsNotFlushed", wine_stance, missing,
         made_and_closed({{Way::move, moved(Move::done)}, {Way::done, end}})},
        {"WineWritesInPlace",
         wine_stance,
         existing,
         {{Way::open_in_place, opened}, {Way::write_in_place, complete}, {Way::done, end}}},
        {"InPlaceRefused",
         wine_stance,
         existing,
         {{Way::open_in_place, [](F f) { f.in_place = Open::refused; }},
          {Way::fail_cannot_open, end}}},
        {"InPlaceWriteFailed",
         posix_stance,
         missing,
         {{Way::open_in_place, opened},
          {Way::write_in_place,
           [](F f) {
               f.write_failed = true;
               f.image_complete = true;
           }},
          {Way::fail_write, end}}},
        // No room for the new file: the old one is kept; a new name is
        // left to "wb".
        {"NoRoomForSecondCopy",
         linux_stance,
         existing,
         {{Way::make_new_file, [](F f) { f.create = Create::no_room; }}, {Way::fail_write, end}}},
        {"NewNameNoRoom",
         linux_stance,
         missing,
         {{Way::make_new_file, [](F f) { f.create = Create::no_room; }},
          {Way::open_in_place, opened},
          {Way::write_in_place, complete},
          {Way::done, end}}},
        {"CreateRefused",
         linux_stance,
         existing,
         {{Way::make_new_file, [](F f) { f.create = Create::failed; }},
          {Way::open_in_place, opened},
          {Way::write_in_place, complete},
          {Way::done, end}}},
        {"NewFileLacksSomething",
         linux_stance,
         existing,
         {{Way::make_new_file,
           [](F f) {
               f.create = Create::made;
               f.new_file_carries_all = Seen::no;
           }},
          {Way::open_in_place, opened},
          {Way::write_in_place, complete},
          {Way::done, end}}},
        {"NewFileWriteFailed",
         linux_stance,
         existing,
         {{Way::make_new_file, made},
          {Way::write_new_file,
           [](F f) {
               f.write_failed = true;
               f.image_complete = true;
           }},
          {Way::fail_write, end}}},
        {"FlushFailed", linux_stance, existing,
         made_and_written({{Way::make_durable, flushed(Flush::failed)}, {Way::fail_write, end}})},
        {"FlushUnsupported", linux_stance, existing,
         made_and_written({{Way::make_durable, flushed(Flush::unsupported)},
                           {Way::move, moved(Move::done)},
                           {Way::done, end}})},
        // A holder that came just before the move, or could not be seen.
        {"HeldJustBeforeTheMove", windows_stance, existing,
         made_and_flushed({{Way::look_for_holders,
                            [](F f) {
                                f.held = Seen::yes;
                                f.holders_looked_for_again = true;
                            }},
                           {Way::copy_in_place, copied(Copy::done)},
                           {Way::done, end}})},
        {"HolderUnseenJustBeforeTheMove", windows_stance, existing,
         made_and_flushed({{Way::look_for_holders,
                            [](F f) {
                                f.held = Seen::unknown;
                                f.holders_looked_for_again = true;
                            }},
                           {Way::copy_in_place, copied(Copy::failed)},
                           {Way::fail_write, end}})},
        // What came of the move.
        {"MoveRefused", linux_stance, existing,
         made_and_flushed({{Way::move, moved(Move::refused)},
                           {Way::copy_in_place, copied(Copy::done)},
                           {Way::done, end}})},
        {"MoveFailed", linux_stance, existing,
         made_and_flushed({{Way::move, moved(Move::failed)}, {Way::fail_write, end}})},
        {"DirectoryGone", linux_stance, missing,
         made_and_closed({{Way::move, moved(Move::directory_gone)}, {Way::fail_cannot_open, end}})},
        // The old file went during the move: the image is never removed.
        {"OldFileGoneNameTaken", windows_stance, existing,
         made_and_flushed({{Way::look_for_holders, no_holder},
                           {Way::move, moved(Move::old_file_gone)},
                           {Way::move_to_free_name, [](F f) { f.move_to_free_name = Move::done; }},
                           {Way::done, end}})},
        {"OldFileGoneNameRefused", windows_stance, existing,
         made_and_flushed(
             {{Way::look_for_holders, no_holder},
              {Way::move, moved(Move::old_file_gone)},
              {Way::move_to_free_name, [](F f) { f.move_to_free_name = Move::failed; }},
              {Way::fail_keep_new_file, end}})},
        // A name taken during the run: what stands there now decides, and
        // an existing file is forced to the disk before the second move.
        {"TakenByPlainFile", linux_stance, missing,
         made_and_closed({{Way::move, moved(Move::name_taken)},
                          {Way::look_again, now_stands([](F) {})},
                          {Way::make_durable, flushed(Flush::done)},
                          {Way::move, moved(Move::done)},
                          {Way::done, end}})},
        {"TakenByPlainFileOnWindows", windows_stance, missing,
         made_and_closed({{Way::move, moved(Move::name_taken)},
                          {Way::look_again, now_stands([](F) {})},
                          {Way::make_durable, flushed(Flush::done)},
                          {Way::look_for_holders, no_holder},
                          {Way::move, moved(Move::done)},
                          {Way::done, end}})},
        {"TakenByLink", linux_stance, missing,
         made_and_closed({{Way::move, moved(Move::name_taken)},
                          {Way::look_again, now_stands([](F f) { f.name_found = Seen::no; })},
                          {Way::copy_in_place, copied(Copy::done)},
                          {Way::done, end}})},
        {"TakenByFifo", linux_stance, missing,
         made_and_closed({{Way::move, moved(Move::name_taken)},
                          {Way::look_again, now_stands([](F f) { f.regular_file = Seen::no; })},
                          {Way::copy_in_place, copied(Copy::cannot_open)},
                          {Way::fail_cannot_open, end}})},
        {"TakenAgainAfterTheLook", linux_stance, missing,
         made_and_closed({{Way::move, moved(Move::name_taken)},
                          {Way::look_again, now_stands([](F f) { f.exists = false; })},
                          {Way::move, moved(Move::name_taken)},
                          {Way::copy_in_place, copied(Copy::done)},
                          {Way::done, end}})},
        {"TakenByFileLackingSomething", linux_stance, missing,
         made_and_closed(
             {{Way::move, moved(Move::name_taken)},
              {Way::look_again, now_stands([](F f) { f.new_file_carries_all = Seen::no; })},
              {Way::copy_in_place, copied(Copy::done)},
              {Way::done, end}})},
    };
}

void PrintTo(const RuleRun& run, std::ostream* out) { *out << run.name; }

class OutputRuleRuns : public ::testing::TestWithParam<RuleRun> {};

INSTANTIATE_TEST_SUITE_P(Table, OutputRuleRuns, ::testing::ValuesIn(runs()), row_name<RuleRun>);

TEST_P(OutputRuleRuns, TakesEachStepInTurn) {
    const RuleRun& run = GetParam();
    OutputFacts facts = run.start();
    for (std::size_t i = 0; i < run.steps.size(); ++i) {
        ASSERT_EQ(choose_way(run.stance, facts), run.steps[i].way) << "step " << i;
        run.steps[i].outcome(facts);
    }
}

TEST(OutputRule, OutcomeOfEachEnd) {
    EXPECT_EQ(outcome_of(Way::done), Outcome::written);
    EXPECT_EQ(outcome_of(Way::fail_cannot_open), Outcome::cannot_open);
    EXPECT_EQ(outcome_of(Way::fail_write), Outcome::write_failed);
    EXPECT_EQ(outcome_of(Way::fail_keep_new_file), Outcome::write_failed);
}

} // namespace
} // namespace orvantis::output_rule
