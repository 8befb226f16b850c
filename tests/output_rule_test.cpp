/*
 * Holds choose_way to a table of situations, with one expected Way for each. A row starts from a
 * baseline set of facts, applies a change to it, and states the way that must come back. The rows
 * follow an output's course: the old file's facts first, then the new file, the complete image,
 * the move, and a second look at the name. Every row runs as a test of its own on freshly built
 * facts, so rows share no state and can be added or reordered freely. The facts are plain values
 * filled in by hand, so the table itself needs no files on disk.
 */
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
    // Facts not set below, such as new_file_made, image_complete, move and looked_again, keep
    // their defaults, so a row about a later stage has to set them itself.
    OutputFacts facts;
    facts.exists = true;
    // The favourable answer differs by fact: yes for regular_file, one_name, name_found and
    // rename_allowed, no for the others. Rows turn one to its opposite or to unknown.
    facts.regular_file = Seen::yes;
    facts.one_name = Seen::yes;
    facts.special_mode_bits = Seen::no;
    facts.file_capabilities = Seen::no;
    facts.keeps_unseen = Seen::no;
    facts.mount_point = Seen::no;
    facts.held = Seen::no;
    facts.reached_by_descriptor = Seen::no;
    facts.name_found = Seen::yes;
    facts.rename_allowed = Seen::yes;
    return facts;
}

// A missing name in a directory that takes new names.
OutputFacts plain_missing() {
    // Leaves exists at its default, along with the facts that describe an old file, such as
    // one_name and held.
    OutputFacts facts;
    facts.reached_by_descriptor = Seen::no;
    // Yes here too, although no file stands at the name: whether one does is told by exists alone.
    facts.name_found = Seen::yes;
    facts.rename_allowed = Seen::yes;
    return facts;
}

// Takes carries_all from the row because it decides the outcome: over a plain existing file, yes
// expects replace, while no and unknown both expect write_in_place.
void made(OutputFacts& facts, Seen carries_all) {
    facts.new_file_made = true;
    facts.new_file_carries_all = carries_all;
}

// The new file made, carrying all, and written in full.
void complete(OutputFacts& facts) {
    // Sets new_file_carries_all to yes, so a row that wants another answer must assign it after
    // this call.
    made(facts, Seen::yes);
    facts.image_complete = true;
}

// Builds on complete, since a move comes only after the whole image is written. Without the move,
// the same facts expect replace.
void moved(OutputFacts& facts, Move move) {
    complete(facts);
    facts.move = move;
}

struct Case {
    std::string name;
    // A plain function pointer, so a lambda used here cannot capture anything. It is called once
    // in each test, which gives every row its own facts.
    OutputFacts (*start)();
    std::function<void(OutputFacts&)> change;
    Way way;
};

std::vector<Case> cases() {
    using F = OutputFacts&;
    // To read a row: HardLinked takes plain_existing, turns one_name from yes to no, and expects
    // write_in_place, where the untouched baseline expects make_new_file.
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
             // On its own this expects replace, so the changed answer comes from one_name alone.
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
        // What a write clears, or what cannot be read back, tells.
        {"FileCapabilities", plain_existing, [](F f) { f.file_capabilities = Seen::yes; },
         Way::write_in_place},
        {"CapabilitiesUnseen", plain_existing, [](F f) { f.file_capabilities = Seen::unknown; },
         Way::write_in_place},
        {"KeepsWhatTheCallsDoNotShow", plain_existing, [](F f) { f.keeps_unseen = Seen::yes; },
         Way::write_in_place},
        {"KeptUnseen", plain_existing, [](F f) { f.keeps_unseen = Seen::unknown; },
         Way::write_in_place},
        {"Held", plain_existing, [](F f) { f.held = Seen::yes; }, Way::write_in_place},
        {"HoldersUnseen", plain_existing, [](F f) { f.held = Seen::unknown; }, Way::write_in_place},
        {"NewNameBehindDescriptor", plain_missing, [](F f) { f.reached_by_descriptor = Seen::yes; },
         Way::write_in_place},
        {"NewNameDescriptorsUnseen", plain_missing,
         [](F f) { f.reached_by_descriptor = Seen::unknown; }, Way::write_in_place},
        // No new file: a full disk keeps the old file; anything else, and
        // any failure for a new name, is left to "wb".
        {"NoRoomForSecondCopy", plain_existing,
         [](F f) { f.create_failure = CreateFailure::no_room; }, Way::fail_no_room},
        {"CreateRefused", plain_existing, [](F f) { f.create_failure = CreateFailure::other; },
         Way::write_in_place},
        {"NewNameNoRoom", plain_missing, [](F f) { f.create_failure = CreateFailure::no_room; },
         Way::write_in_place},
        {"NewNameCreateRefused", plain_missing,
         [](F f) { f.create_failure = CreateFailure::other; }, Way::write_in_place},
        // The complete image: moved, unless a holder came meanwhile.
        {"CompleteMoved", plain_existing, complete, Way::replace},
        {"CompleteButHeldNow", plain_existing,
         [](F f) {
             // With no image yet, a holder means write_in_place, as in the row Held. Here the
             // finished image exists already, so it is copied into the old file instead.
             complete(f);
             f.held = Seen::yes;
         },
         Way::copy_in_place},
        {"CompleteHolderUnseen", plain_existing,
         [](F f) {
             complete(f);
             f.held = Seen::unknown;
         },
         Way::copy_in_place},
        {"NewNameComplete", plain_missing, complete, Way::replace},
        // What came of the move.
        {"MoveDone", plain_existing, [](F f) { moved(f, Move::done); }, Way::done},
        {"MoveRefused", plain_existing, [](F f) { moved(f, Move::refused); }, Way::copy_in_place},
        {"MoveFailed", plain_existing, [](F f) { moved(f, Move::failed); }, Way::fail_write},
        {"NameTaken", plain_missing, [](F f) { moved(f, Move::name_taken); }, Way::look_again},
        {"NameTakenAgain", plain_missing,
         [](F f) {
             moved(f, Move::name_taken);
             // The first time the name is taken, the rule asks for another look. This flag makes
             // the second time end in a copy, so the looking cannot go on for ever.
             f.looked_again = true;
         },
         Way::copy_in_place},
        {"DirectoryGone", plain_missing, [](F f) { moved(f, Move::directory_gone); },
         Way::fail_cannot_open},
        // Looked at again, what now stands at the name decides.
        {"TakenByPlainFile", plain_existing,
         [](F f) {
             // The row starts from plain_existing because a file has since appeared at the name,
             // and move stays unset because the next one is still to be decided.
             complete(f);
             f.looked_again = true;
         },
         Way::replace},
        {"TakenByLink", plain_existing,
         [](F f) {
             complete(f);
             f.looked_again = true;
             f.name_found = Seen::no;
         },
         Way::copy_in_place},
        {"TakenByFileLackingSomething", plain_existing,
         [](F f) {
             complete(f);
             f.looked_again = true;
             // Has to follow complete, which has just set this to yes.
             f.new_file_carries_all = Seen::no;
         },
         Way::copy_in_place},
    };
}

// Names the case where a row fails.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class OutputRule : public ::testing::TestWithParam<Case> {};

// GoogleTest puts this at the end of the test's full name, as in
// Table/OutputRule.ChoosesItsWay/HardLinked, so row names must be unique and free of spaces and
// punctuation.
std::string case_name(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Table, OutputRule, ::testing::ValuesIn(cases()), case_name);

TEST_P(OutputRule, ChoosesItsWay) {
    OutputFacts facts = GetParam().start();
    // Changes only the local copy; the row itself is const and stays as the table gave it.
    GetParam().change(facts);
    EXPECT_EQ(choose_way(facts), GetParam().way);
}

} // namespace
} // namespace orvantis::output_rule
