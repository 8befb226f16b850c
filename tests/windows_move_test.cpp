// The stages of a move over an existing file that only Windows needs, as
// one pure function: tested here, with no disk, on every system.

#include "os/windows/recovery_windows.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace orvantis::output_system::windows_move {
namespace {

struct MoveRun {
    std::string name;
    std::vector<std::pair<Stage, Came>> stages; // each stage taken, and what came of it
    output_rule::Answer answer;
};

void PrintTo(const MoveRun& run, std::ostream* out) { *out << run.name; }

using enum Stage;

std::vector<MoveRun> runs() {
    return {
        {"Replaced",
         {{look_for_holders, Came::no}, {replace, Came::yes}},
         output_rule::Answer::done},
        // A holder at the last moment, or one that cannot be looked for,
        // leaves the image to "wb".
        {"HeldJustBeforeTheMove", {{look_for_holders, Came::yes}}, output_rule::Answer::refused},
        {"HoldersUnseen", {{look_for_holders, Came::unknown}}, output_rule::Answer::refused},
        {"ReplaceRefused",
         {{look_for_holders, Came::no}, {replace, Came::refused}},
         output_rule::Answer::refused},
        {"ReplaceFailed",
         {{look_for_holders, Came::no}, {replace, Came::failed}},
         output_rule::Answer::failed},
        // The old file went in the middle: the new file takes its name, or
        // stays under its own, never removed.
        {"OldFileGoneNameTaken",
         {{look_for_holders, Came::no},
          {replace, Came::old_file_gone},
          {move_to_free_name, Came::yes}},
         output_rule::Answer::done},
        {"OldFileGoneNameRefused",
         {{look_for_holders, Came::no},
          {replace, Came::old_file_gone},
          {move_to_free_name, Came::failed},
          {keep_new_file, Came::yes}},
         output_rule::Answer::failed},
        {"OldFileUnseen",
         {{look_for_holders, Came::no},
          {replace, Came::old_file_unseen},
          {keep_new_file, Came::yes}},
         output_rule::Answer::failed},
    };
}

class WindowsMove : public ::testing::TestWithParam<MoveRun> {};

INSTANTIATE_TEST_SUITE_P(Table, WindowsMove, ::testing::ValuesIn(runs()),
                         [](const ::testing::TestParamInfo<MoveRun>& run) {
                             return run.param.name;
                         });

TEST_P(WindowsMove, TakesEachStageInTurn) {
    Stage stage = look_for_holders;
    for (std::size_t i = 0; i < GetParam().stages.size(); ++i) {
        ASSERT_FALSE(ends(stage)) << "stage " << i;
        ASSERT_EQ(stage, GetParam().stages[i].first) << "stage " << i;
        stage = next(stage, GetParam().stages[i].second);
    }
    EXPECT_TRUE(ends(stage));
    EXPECT_EQ(answer_of(stage), GetParam().answer);
}

} // namespace
} // namespace orvantis::output_system::windows_move
