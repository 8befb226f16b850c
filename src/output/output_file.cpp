/*
 * Drives one output from opening to its outcome as a state machine: step_ holds the current step,
 * take carries it out through the system backend, and advance hands the answer to the rule to get
 * the next. open runs this loop until the rule asks for a write or ends. The caller then writes
 * through writer_, and commit resumes the loop to its end. An object destroyed without a commit
 * abandons its output.
 */
#include "output/output_file.h"

#include <utility>

#include "file_io/file_io.h"

namespace orvantis {

std::optional<OutputFile> OutputFile::open(const char* path, output_rule::Outcome& outcome,
                                           std::size_t items, std::size_t item_size) {
    using output_rule::Step;
    // Every buffer first.
    OutputFile file(BlockWriter(items, item_size));
    file.stance_ = output_system::stance();
    file.replacing_ = output_system::replacing_steps();
    file.target_ = output_system::open_output(path);
    if (file.target_) {
        file.observed_ = output_system::observe(*file.target_);
    }
    file.advance(file.target_ ? output_rule::Answer::done : output_rule::Answer::refused);
    file.follow_rule();
    if (file.step_ == Step::write_new_file) {
        file.writer_.start(file.descriptor_, true);
    } else if (file.step_ == Step::write_in_place) {
        // An output opened in place may be a device or FIFO, so its descriptor is asked; a new
        // file is not.
        file.writer_.start(file.descriptor_, file_io::is_regular(file.descriptor_));
    } else {
        outcome = output_rule::outcome_of(file.step_);
        return std::nullopt;
    }
    outcome = output_rule::Outcome::written;
    return file;
}

namespace {

// What each step needs of the run: a new file from its making until the
// copy, none when the output is opened in place, the writer's descriptor
// for the writes. A step without it is never taken.
bool step_holds(output_rule::Step step, bool replacement, bool replaces, int descriptor) {
    using enum output_rule::Step;
    // take dereferences replacing_ and replacement_ without testing them, so this check keeps a
    // null from reaching it.
    switch (step) {
    case make_new_file:
        return replaces && !replacement;
    case open_in_place:
        return !replacement;
    case write_in_place:
        return !replacement && descriptor >= 0;
    case write_new_file:
        return replacement && descriptor >= 0;
    case finish:
    case move:
    case look_again:
    case finish_again:
    case move_again:
    case copy_in_place:
        return replacement;
    case observe:
    case written:
    case cannot_open:
    case write_failed:
        break;
    }
    return true;
}

} // namespace

void OutputFile::advance(output_rule::Answer answer) {
    using output_rule::Step;
    Step next = output_rule::next_step(stance_, observed_, step_, answer);
    // For example, write_new_file chosen while descriptor_ is -1 becomes write_failed.
    if (!step_holds(next, replacement_ != nullptr, replacing_ != nullptr, descriptor_)) {
        next = Step::write_failed;
    }
    step_ = next;
}

output_rule::Answer OutputFile::take(output_rule::Step step) {
    using output_rule::Answer;
    using enum output_rule::Step;
    output_system::Output& output = *target_;
    switch (step) {
    case make_new_file: {
        output_system::Made made = replacing_->make_new_file(output);
        if (made.answer == Answer::done) {
            replacement_ = std::move(made.replacement);
            descriptor_ = made.descriptor;
        }
        return made.answer;
    }
    case open_in_place: {
        const output_system::Opened opened = output_system::open_in_place(output);
        descriptor_ = opened.descriptor;
        return opened.answer;
    }
    case finish:
    case finish_again:
        // With -1 here, step_holds refuses any later write step. observed_ is passed as it stands
        // now: a name free at open gives exists false, but once look_again finds a file there,
        // finish_again passes true.
        descriptor_ = -1;
        return replacing_->finish(*replacement_, observed_.exists);
    case move:
    case move_again:
        return replacing_->move(*replacement_, output);
    case look_again: {
        const output_system::Looked looked = replacing_->look_again(output, *replacement_);
        // Stored before the return, because advance gives observed_ to the rule together with this
        // answer.
        observed_ = looked.observed;
        return looked.answer;
    }
    case copy_in_place:
        return replacing_->copy_in_place(*replacement_, output);
    case observe:
    case write_in_place:
    case write_new_file:
    case written:
    case cannot_open:
    case write_failed:
        break;
    }
    return Answer::failed;
}

void OutputFile::follow_rule() {
    using enum output_rule::Step;
    while (!output_rule::ends(step_) && step_ != write_in_place && step_ != write_new_file) {
        advance(take(step_));
    }
}

// step_ is copied, so the -1 left in other is what stops its destructor from closing the
// descriptor now held here.
OutputFile::OutputFile(OutputFile&& other) noexcept
    : target_(std::move(other.target_)), replacing_(other.replacing_),
      replacement_(std::move(other.replacement_)), stance_(other.stance_),
      observed_(other.observed_), step_(other.step_),
      descriptor_(std::exchange(other.descriptor_, -1)), committed_(other.committed_),
      writer_(std::move(other.writer_)) {}

OutputFile::~OutputFile() {
    // Written in place, the descriptor is the run's own to close.
    if (step_ == output_rule::Step::write_in_place && descriptor_ >= 0) {
        file_io::close(descriptor_);
    }
    // Members are destroyed only after this body, so without the reset the replacement would still
    // exist during abandon.
    replacement_.reset();
    if (target_ && !committed_) {
        output_system::abandon(*target_);
    }
}

output_rule::Outcome OutputFile::commit() {
    using enum output_rule::Step;
    // A second commit changes nothing and reports the same outcome again.
    if (committed_ || !target_ || (step_ != write_in_place && step_ != write_new_file)) {
        return output_rule::outcome_of(step_);
    }
    // Set before any step can fail: from here commit itself abandons a failed output, and the
    // destructor must not do it twice.
    committed_ = true;
    bool written_out = writer_.flush();
    // The close stands left of && so that it runs even after a failed flush; the other way round,
    // the descriptor would stay open and be lost below. A good flush with a failed close still
    // counts as failed.
    if (step_ == write_in_place && descriptor_ >= 0) {
        // Some file systems report a failed write only when the file closes.
        written_out = file_io::close(std::exchange(descriptor_, -1)) && written_out;
    }
    advance(written_out ? output_rule::Answer::done : output_rule::Answer::failed);
    follow_rule();
    descriptor_ = -1;
    replacement_.reset();
    if (step_ != written) {
        output_system::abandon(*target_);
    }
    return output_rule::outcome_of(step_);
}

} // namespace orvantis
