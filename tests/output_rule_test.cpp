/*
 * Tests next_step, outcome_of and transitions with facts and answers made up in memory, so no
 * output file is written. One table flips the listed facts one at a time and checks the step that
 * follows observe; a second feeds scripted answers back into next_step until the run reaches its
 * end. Both tables build their facts from existing() and missing(), and each stance carries what
 * differs between platforms. The last test draws transitions() as text and compares it with
 * docs/output.md, so a change to the rule's table needs the same change on that page.
 */
#include "output/output_rule.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace orvantis::output_rule {
namespace {

// Every question a backend answers, with the answer under which nothing
// tells a new file from the old one. A fact added to Observed must be added
// here, and the generated rows below then show that the rule reads it.
struct SeenFact {
    const char* name;
    // A pointer to member lets one loop set or flip whichever fact the row names.
    Seen Observed::*field;
    Seen quiet;
};
// With these 11 facts and exists, the assertion below expects Observed to be 12 bytes, one for
// each field.
constexpr std::array seen_facts{
    SeenFact{"RegularFile", &Observed::regular_file, Seen::yes},
    SeenFact{"OneName", &Observed::one_name, Seen::yes},
    SeenFact{"SpecialModeBits", &Observed::special_mode_bits, Seen::no},
    SeenFact{"FileCapabilities", &Observed::file_capabilities, Seen::no},
    SeenFact{"ExtendedAttributes", &Observed::extended_attributes, Seen::no},
    SeenFact{"PermissionsRead", &Observed::permissions_read, Seen::yes},
    SeenFact{"MountPoint", &Observed::mount_point, Seen::no},
    SeenFact{"Held", &Observed::held, Seen::no},
    SeenFact{"ReachedByDescriptor", &Observed::reached_by_descriptor, Seen::no},
    SeenFact{"NameFound", &Observed::name_found, Seen::yes},
    SeenFact{"RenameAllowed", &Observed::rename_allowed, Seen::yes},
};
// Every field but exists is listed above.
static_assert(sizeof(Observed) == seen_facts.size() + 1,
              "a fact was added to Observed: list it above");

// A stance under which an existing output can be replaced, with the exceptions that fact_rows()
// needs to work out the expected step.
struct Platform {
    const char* name;
    Stance stance;
    // The facts that the stance says are not looked at, or of no account.
    std::vector<Seen Observed::*> ignored;
};

std::vector<Platform> platforms() {
    return {
        {"Linux", linux_stance, {&Observed::held, &Observed::extended_attributes}},
        {"Windows", windows_stance, {&Observed::rename_allowed}},
    };
}

// An existing regular file that nothing could tell from a new one.
Observed existing() {
    Observed observed;
    observed.exists = true;
    // Starting every listed fact at its quiet answer means that a row which changes one of them
    // tests that fact alone.
    for (const SeenFact& fact : seen_facts) {
        observed.*fact.field = fact.quiet;
    }
    return observed;
}

// A missing name in a directory that takes new names.
Observed missing() {
    // exists and the facts not set here keep the values that Observed starts with.
    Observed observed;
    observed.reached_by_descriptor = Seen::no;
    observed.name_found = Seen::yes;
    observed.rename_allowed = Seen::yes;
    return observed;
}

struct FactRow {
    std::string name;
    Stance stance;
    Observed observed;
    // The step expected right after observe is answered with done.
    Step first;
};

// Each fact flipped to unknown and to the answer that tells, on each
// platform, from an output that is replaced.
std::vector<FactRow> fact_rows() {
    std::vector<FactRow> rows;
    for (const Platform& platform : platforms()) {
        // The unflipped baseline: if this row fails, the flipped rows that expect open_in_place
        // prove little, since something else may be forcing that step.
        rows.push_back({std::string(platform.name) + "Replaces", platform.stance, existing(),
                        Step::make_new_file});
        for (const SeenFact& fact : seen_facts) {
            bool ignored = false;
            for (auto field : platform.ignored) {
                // Once a match is found the flag stays set, so the order of the ignored list does
                // not matter.
                ignored = ignored || field == fact.field;
            }
            // The opposite of the quiet answer: no for regular_file, whose quiet answer is yes,
            // and yes for held, whose quiet answer is no.
            const Seen tells = fact.quiet == Seen::yes ? Seen::no : Seen::yes;
            for (const auto& [suffix, answer] :
                 {std::pair{"Unknown", Seen::unknown}, std::pair{"Tells", tells}}) {
                Observed observed = existing();
                observed.*fact.field = answer;
                // Unknown is expected to count as badly as the telling answer. LinuxHeldUnknown
                // still expects make_new_file, because Linux ignores held, while
                // WindowsHeldUnknown expects open_in_place. The joined name becomes the test's
                // name, so it must be unique and hold only letters, digits and underscores.
                rows.push_back({std::string(platform.name) + fact.name + suffix, platform.stance,
                                observed, ignored ? Step::make_new_file : Step::open_in_place});
            }
        }
    }
    // Under wine and on the other POSIX systems even that output is
    // written in place.
    rows.push_back({"WineReplacesNothingThatExists", wine_stance, existing(), Step::open_in_place});
    // Wine differs from the other POSIX systems only here: a free name gets a new file under
    // wine_stance, but is opened in place under posix_stance.
    rows.push_back({"WineNewName", wine_stance, missing(), Step::make_new_file});
    rows.push_back({"PosixExisting", posix_stance, existing(), Step::open_in_place});
    rows.push_back({"PosixNewName", posix_stance, missing(), Step::open_in_place});
    // Each of the two platforms gives 1 + 11 * 2 = 23 rows, and the four above bring the table to
    // 50.
    return rows;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of FactRow;
// without it a failure would show the row as raw bytes.
void PrintTo(const FactRow& row, std::ostream* out) { *out << row.name; }

class OutputRuleFacts : public ::testing::TestWithParam<FactRow> {};

// Serves both tables, and needs only that the row type has a name member.
template <typename Row> std::string row_name(const ::testing::TestParamInfo<Row>& row) {
    return row.param.name;
}

INSTANTIATE_TEST_SUITE_P(Table, OutputRuleFacts, ::testing::ValuesIn(fact_rows()),
                         row_name<FactRow>);

TEST_P(OutputRuleFacts, ChoosesTheFirstStep) {
    const FactRow& row = GetParam();
    EXPECT_EQ(next_step(row.stance, row.observed, Step::observe, Answer::done), row.first);
}

// A run, step by step: the step the rule gives, then what came of it, and
// where the step is a second look, what stands at the name now.
struct Taken {
    Step step;
    Answer answer;
    Observed now{};
    // now holds a default value in entries without a look, so this flag, not now, tells the test
    // whether to swap the facts.
    bool looked = false;
};
// The answer can be other than done: TakenByFileLackingSomething passes refused with the facts of
// a plain file, and expects a copy in place instead of a second move.
Taken looked_at(Observed now, Answer answer = Answer::done) {
    return {Step::look_again, answer, now, true};
}

// steps must list every step before the end, in order, since the test compares each one; end is
// what the last answer leads to.
struct RuleRun {
    std::string name;
    Stance stance;
    Observed start;
    std::vector<Taken> steps;
    Step end;
};

using enum Step;
using enum Answer;

// The steps of a run up to its new file written and finished.
std::vector<Taken> made_and_finished(std::vector<Taken> then) {
    std::vector<Taken> steps{
        {observe, done}, {make_new_file, done}, {write_new_file, done}, {finish, done}};
    // The entries passed in start at index 4, so a failure reported at "step 4" concerns the first
    // of them, usually move.
    steps.insert(steps.end(), then.begin(), then.end());
    return steps;
}

// Works on its own copy, so a row can change one fact of existing() inline.
Observed with(Observed observed, Seen Observed::*field, Seen value) {
    observed.*field = value;
    return observed;
}

std::vector<RuleRun> runs() {
    // What a second look finds when the name is free again. The rows expect it to lead to
    // finish_again, as a plain file there does.
    Observed gone = missing();
    return {
        {"Replaces", linux_stance, existing(), made_and_finished({{move, done}}), written},
        {"NewName", linux_stance, missing(), made_and_finished({{move, done}}), written},
        {"WineWritesInPlace",
         wine_stance,
         existing(),
         {{observe, done}, {open_in_place, done}, {write_in_place, done}},
         written},
        {"CannotOpen", linux_stance, existing(), {{observe, refused}}, cannot_open},
        {"InPlaceRefused",
         wine_stance,
         existing(),
         {{observe, done}, {open_in_place, refused}},
         cannot_open},
        {"InPlaceWriteFailed",
         posix_stance,
         missing(),
         {{observe, done}, {open_in_place, done}, {write_in_place, failed}},
         write_failed},
        // No room for the new file: the old one is kept; a new name is
        // left to "wb".
        {"NoRoomForSecondCopy",
         linux_stance,
         existing(),
         {{observe, done}, {make_new_file, no_room}},
         write_failed},
        {"NewNameNoRoom",
         linux_stance,
         missing(),
         {{observe, done}, {make_new_file, no_room}, {open_in_place, done}, {write_in_place, done}},
         written},
        {"CreateFailed",
         linux_stance,
         existing(),
         {{observe, done}, {make_new_file, failed}, {open_in_place, done}, {write_in_place, done}},
         written},
        {"NewFileLacksSomething",
         linux_stance,
         existing(),
         {{observe, done}, {make_new_file, refused}, {open_in_place, done}, {write_in_place, done}},
         written},
        {"NewFileWriteFailed",
         linux_stance,
         existing(),
         {{observe, done}, {make_new_file, done}, {write_new_file, failed}},
         write_failed},
        {"FlushFailed",
         linux_stance,
         existing(),
         {{observe, done}, {make_new_file, done}, {write_new_file, done}, {finish, failed}},
         write_failed},
        // What came of the move.
        {"MoveRefused", linux_stance, existing(),
         made_and_finished({{move, refused}, {copy_in_place, done}}), written},
        {"MoveFailed", linux_stance, existing(), made_and_finished({{move, failed}}), write_failed},
        {"MoveOfAnUnlistedAnswer", linux_stance, existing(), made_and_finished({{move, no_room}}),
         write_failed},
        {"DirectoryGone", linux_stance, missing(), made_and_finished({{move, directory_gone}}),
         cannot_open},
        {"CopyCannotOpen", linux_stance, existing(),
         made_and_finished({{move, refused}, {copy_in_place, refused}}), cannot_open},
        {"CopyFailed", linux_stance, existing(),
         made_and_finished({{move, refused}, {copy_in_place, failed}}), write_failed},
        // A name taken during the run: what stands there now decides.
        {"TakenByPlainFile", linux_stance, missing(),
         made_and_finished(
             {{move, name_taken}, looked_at(existing()), {finish_again, done}, {move_again, done}}),
         written},
        {"TakenByPlainFileFlushFailed", linux_stance, missing(),
         made_and_finished({{move, name_taken}, looked_at(existing()), {finish_again, failed}}),
         write_failed},
        {"TakenByLink", linux_stance, missing(),
         made_and_finished({{move, name_taken},
                            looked_at(with(existing(), &Observed::name_found, Seen::no)),
                            {copy_in_place, done}}),
         written},
        {"TakenByFifo", linux_stance, missing(),
         made_and_finished({{move, name_taken},
                            looked_at(with(existing(), &Observed::regular_file, Seen::no)),
                            {copy_in_place, refused}}),
         cannot_open},
        {"TakenByFileLackingSomething", linux_stance, missing(),
         made_and_finished(
             {{move, name_taken}, looked_at(existing(), refused), {copy_in_place, done}}),
         written},
        {"TakenAgainAfterTheLook", linux_stance, missing(),
         made_and_finished({{move, name_taken},
                            looked_at(gone),
                            {finish_again, done},
                            {move_again, name_taken},
                            {copy_in_place, done}}),
         written},
        {"SecondMoveRefused", linux_stance, missing(),
         made_and_finished({{move, name_taken},
                            looked_at(existing()),
                            {finish_again, done},
                            {move_again, refused},
                            {copy_in_place, done}}),
         written},
        {"SecondMoveDirectoryGone", linux_stance, missing(),
         made_and_finished({{move, name_taken},
                            looked_at(gone),
                            {finish_again, done},
                            {move_again, directory_gone}}),
         cannot_open},
    };
}

void PrintTo(const RuleRun& run, std::ostream* out) { *out << run.name; }

class OutputRuleRuns : public ::testing::TestWithParam<RuleRun> {};

INSTANTIATE_TEST_SUITE_P(Table, OutputRuleRuns, ::testing::ValuesIn(runs()), row_name<RuleRun>);

TEST_P(OutputRuleRuns, TakesEachStepInTurn) {
    const RuleRun& run = GetParam();
    // A copy, because a second look replaces the facts partway through the run.
    Observed observed = run.start;
    Step step = observe;
    for (std::size_t i = 0; i < run.steps.size(); ++i) {
        // Stops at the first wrong step, since the answers after it were written for another path.
        ASSERT_EQ(step, run.steps[i].step) << "step " << i;
        if (run.steps[i].looked) {
            // Must come before next_step, so that the answer to look_again is judged by what
            // stands at the name now, not by the facts the run started with.
            observed = run.steps[i].now;
        }
        step = next_step(run.stance, observed, step, run.steps[i].answer);
    }
    EXPECT_EQ(step, run.end);
    // Catches a row whose end is an ordinary step: it could match above although the run was not
    // over.
    EXPECT_TRUE(ends(step));
}

TEST(OutputRule, OutcomeOfEachEnd) {
    EXPECT_EQ(outcome_of(written), Outcome::written);
    EXPECT_EQ(outcome_of(cannot_open), Outcome::cannot_open);
    EXPECT_EQ(outcome_of(write_failed), Outcome::write_failed);
    // move is not an end, and a run stopped there must read as a failure, not as written.
    EXPECT_EQ(outcome_of(move), Outcome::write_failed);
}

// The names the table is drawn with in docs/output.md.
const char* name_of(Step step) {
    // Indexed by the value of the enumerator, so the names must keep the order of Step; a step
    // inserted in the middle shifts every name after it.
    constexpr std::array names{"observe",        "open_in_place", "write_in_place", "make_new_file",
                               "write_new_file", "finish",        "move",           "look_again",
                               "finish_again",   "move_again",    "copy_in_place",  "written",
                               "cannot_open",    "write_failed"};
    // at() throws for a step without a name instead of reading past the array.
    return names.at(static_cast<std::size_t>(step));
}
const char* name_of(Answer answer) {
    constexpr std::array names{"done",       "no_room",        "refused",
                               "name_taken", "directory_gone", "failed"};
    return names.at(static_cast<std::size_t>(answer));
}
const char* name_of(When when) {
    // The first value of When is drawn as an empty cell.
    constexpr std::array names{"", "something tells", "output exists"};
    return names.at(static_cast<std::size_t>(when));
}

// The picture of the order in docs/output.md is this table, line for line.
TEST(OutputRule, TheDocsDrawTheTable) {
    const auto column = [](const std::string& text) {
        // Pads to 16 characters. The longest text, "something tells", has 15 and gets one space; a
        // text of 17 or more would make the unsigned subtraction wrap round and the string
        // constructor throw.
        return text + std::string(16 - text.size(), ' ');
    };
    std::ostringstream drawn;
    // The last column is not padded, so the page needs no trailing spaces. This heading is
    // compared too, and must be the first line of the block.
    drawn << column("after") << column("answer") << column("when") << "next\n";
    for (const Transition& line : transitions()) {
        drawn << column(name_of(line.step)) << column(name_of(line.answer))
              << column(name_of(line.when)) << name_of(line.next) << "\n";
    }
    std::ifstream page(ORVANTIS_SOURCE_DIR "/docs/output.md");
    ASSERT_TRUE(page) << "docs/output.md";
    std::ostringstream block;
    bool inside = false;
    bool found = false;
    for (std::string text; std::getline(page, text);) {
        // The closing fence is tested before a line is kept and the opening one after, so neither
        // ends up in the block. Reading stops here, so only the first such block counts.
        if (inside && text == "```") {
            break;
        }
        if (inside) {
            // getline drops the line break, which is put back to match the drawn text.
            block << text << "\n";
        }
        if (text == "```rule") {
            inside = found = true;
        }
    }
    // Without this check, a missing block would show up only as a comparison with empty text.
    ASSERT_TRUE(found) << "docs/output.md has no ```rule block";
    // An exact comparison: a changed space or a reordered line on the page fails it.
    EXPECT_EQ(block.str(), drawn.str());
}

} // namespace
} // namespace orvantis::output_rule
