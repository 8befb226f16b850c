#pragma once

// The move over an existing file on Windows, which only Windows needs
// beside the one rule: a holder looked for at the last moment, and what
// follows a ReplaceFileW that removed the old file but could not give the
// new one its name. One pure function of what each stage came to, plain
// C++ with no Windows call, so that it is tested on every system.

#include "output/output_rule.h"

namespace orvantis::output_system::windows_move {

// Where the move stands; the last three are its answers to the rule.
enum class Stage : unsigned char {
    look_for_holders,  // just before the move: a holder stops it
    replace,           // ReplaceFileW, the new file over the old one
    move_to_free_name, // the old file went in the middle: the new one takes its name
    keep_new_file,     // that failed too: the image stays under its own name
    moved,             // the new file is at the name
    refused,           // both files as they were: the image goes in as "wb" writes it
    failed,            // the old file, or the new one kept, as it is
};

// What came of a stage.
enum class Came : unsigned char {
    yes,             // held; of a move, done
    no,              // not held
    unknown,         // holders that could not be looked for
    refused,         // ReplaceFileW left both files at their names, as they were
    old_file_gone,   // ReplaceFileW removed the old file; the new one keeps its name
    old_file_unseen, // it may have: the old name could not be looked at
    failed,
};

constexpr Stage next(Stage stage, Came came) {
    switch (stage) {
    case Stage::look_for_holders:
        return came == Came::no ? Stage::replace : Stage::refused;
    case Stage::replace:
        switch (came) {
        case Came::yes:
            return Stage::moved;
        case Came::refused:
            return Stage::refused;
        case Came::old_file_gone:
            return Stage::move_to_free_name;
        // The new file may be the only copy of anything now: it is never
        // removed.
        case Came::old_file_unseen:
            return Stage::keep_new_file;
        default:
            return Stage::failed;
        }
    case Stage::move_to_free_name:
        return came == Came::yes ? Stage::moved : Stage::keep_new_file;
    case Stage::keep_new_file:
    case Stage::moved:
    case Stage::refused:
    case Stage::failed:
        break;
    }
    return Stage::failed;
}

constexpr bool ends(Stage stage) {
    return stage == Stage::moved || stage == Stage::refused || stage == Stage::failed;
}

// What the move answers the rule at the stage it ended at.
constexpr output_rule::Answer answer_of(Stage stage) {
    return stage == Stage::moved     ? output_rule::Answer::done
           : stage == Stage::refused ? output_rule::Answer::refused
                                     : output_rule::Answer::failed;
}

} // namespace orvantis::output_system::windows_move
