#include "output/output_file.h"

#include <utility>

#include "file_io/file_io.h"

namespace orvantis {

std::optional<OutputFile> OutputFile::open(const char* path, output_rule::Outcome& outcome,
                                           std::size_t items, std::size_t item_size) {
    using output_rule::Way;
    // Every buffer first.
    OutputFile file(BlockWriter(items, item_size));
    outcome = output_rule::Outcome::cannot_open;
    file.target_ = output_system::open_output(path);
    if (!file.target_) {
        return std::nullopt;
    }
    file.stance_ = output_system::stance();
    file.facts_ = output_system::observe(*file.target_);
    const Way way = file.follow_rule();
    if (way == Way::write_new_file) {
        file.descriptor_ = output_system::descriptor(*file.replacement_);
        file.writer_.start(file.descriptor_, true);
    } else if (way == Way::write_in_place) {
        file.owns_descriptor_ = true;
        file.writer_.start(file.descriptor_, file_io::is_regular(file.descriptor_));
    } else {
        outcome = output_rule::outcome_of(way);
        return std::nullopt;
    }
    outcome = output_rule::Outcome::written;
    return file;
}

output_rule::Way OutputFile::follow_rule() {
    using output_rule::Way;
    output_system::Output& output = *target_;
    for (;;) {
        const Way way = output_rule::choose_way(stance_, facts_);
        switch (way) {
        case Way::make_new_file:
            output_system::create_replacement(output, facts_, replacement_);
            continue;
        case Way::open_in_place:
            // Only what "wb" itself does cannot be told from "wb".
            replacement_.reset();
            facts_.in_place = output_system::open_in_place(output, descriptor_);
            continue;
        case Way::close_new_file:
        case Way::make_durable:
            facts_.flush = output_system::finish(*replacement_, way == Way::make_durable);
            continue;
        case Way::look_for_holders:
            facts_.held = output_system::held(output);
            facts_.holders_looked_for_again = true;
            continue;
        case Way::move:
            facts_.move = output_system::put_in_place(*replacement_, output);
            continue;
        case Way::move_to_free_name:
            facts_.move_to_free_name = output_system::move_to_free_name(*replacement_, output);
            continue;
        case Way::look_again:
            facts_ =
                output_rule::seen_again(facts_, output_system::look_again(output, *replacement_));
            continue;
        case Way::copy_in_place:
            facts_.copy = output_system::copy_in_place(*replacement_, output);
            continue;
        case Way::fail_keep_new_file:
            output_system::keep(*replacement_);
            return way;
        case Way::write_in_place:
        case Way::write_new_file:
        case Way::done:
        case Way::fail_cannot_open:
        case Way::fail_write:
            return way;
        }
        return Way::fail_write;
    }
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : target_(std::move(other.target_)), replacement_(std::move(other.replacement_)),
      stance_(other.stance_), facts_(other.facts_),
      descriptor_(std::exchange(other.descriptor_, -1)),
      owns_descriptor_(std::exchange(other.owns_descriptor_, false)), committed_(other.committed_),
      writer_(std::move(other.writer_)), outcome_(other.outcome_) {}

OutputFile::~OutputFile() {
    if (owns_descriptor_ && descriptor_ >= 0) {
        file_io::close(descriptor_);
    }
    replacement_.reset();
    if (target_ && !committed_) {
        output_system::abandon(*target_);
    }
}

output_rule::Outcome OutputFile::commit() {
    if (committed_ || !target_) {
        return outcome_;
    }
    committed_ = true;
    facts_.write_failed = !writer_.flush();
    if (owns_descriptor_ && descriptor_ >= 0) {
        // Some file systems report a failed write only when the file closes.
        facts_.write_failed =
            !file_io::close(std::exchange(descriptor_, -1)) || facts_.write_failed;
    }
    facts_.image_complete = true;
    const output_rule::Way way = follow_rule();
    outcome_ = output_rule::outcome_of(way);
    descriptor_ = -1;
    replacement_.reset();
    if (outcome_ != output_rule::Outcome::written) {
        output_system::abandon(*target_);
    }
    return outcome_;
}

} // namespace orvantis
