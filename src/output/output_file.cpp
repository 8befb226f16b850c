#include "output/output_file.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "file_io/file_io.h"

namespace orvantis {

namespace {

// Small records are gathered in a buffer; large ones are written from where
// they are, together with what is held, in whole blocks. Every write then
// starts at a multiple of the block size in the file, and the file system
// caches whole aligned blocks in large pieces, far faster than blocks that a
// small header has shifted.
constexpr std::size_t block_size = std::size_t{1024} * 1024;
constexpr std::size_t buffer_capacity = std::size_t{64} * 1024;

} // namespace

std::optional<OutputFile> OutputFile::open(const char* path, output_rule::Outcome& outcome,
                                           std::size_t items, std::size_t item_size) {
    using output_rule::Way;
    OutputFile file;
    // Every buffer first: memory that cannot be had must not cost an
    // output emptied in place.
    file.buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(buffer_capacity);
    file.room_for_pieces(items, item_size);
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
        file.regular_ = true;
    } else if (way == Way::write_in_place) {
        file.owns_descriptor_ = true;
        file.regular_ = file_io::is_regular(file.descriptor_);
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
      owns_descriptor_(std::exchange(other.owns_descriptor_, false)), regular_(other.regular_),
      failed_(other.failed_), committed_(other.committed_), buffer_(std::move(other.buffer_)),
      pending_(std::exchange(other.pending_, 0)), piece_(std::move(other.piece_)),
      piece_size_(std::exchange(other.piece_size_, 0)), written_(std::exchange(other.written_, 0)),
      outcome_(other.outcome_) {}

OutputFile::~OutputFile() {
    if (owns_descriptor_ && descriptor_ >= 0) {
        file_io::close(descriptor_);
    }
    replacement_.reset();
    if (target_ && !committed_) {
        output_system::abandon(*target_);
    }
}

bool OutputFile::write(std::span<const std::uint8_t> bytes) {
    if (failed_ || descriptor_ < 0) {
        return false;
    }
    const std::size_t size = bytes.size();
    written_ += size;
    if (pending_ + size < buffer_capacity) {
        std::memcpy(buffer_.get() + pending_, bytes.data(), size);
        pending_ += size;
        return true;
    }
    // What runs past the last whole block waits for the next write, where it
    // is a part of the new bytes and fits the buffer.
    std::size_t keep = (pending_ + size) % block_size;
    if (keep > size || keep > buffer_capacity) {
        keep = 0;
    }
    const std::size_t from_bytes = size - keep;
    if (!file_io::write_both(descriptor_, buffer_.get(), pending_, bytes.data(), from_bytes)) {
        failed_ = true;
        return false;
    }
    pending_ = size - from_bytes;
    std::memcpy(buffer_.get(), bytes.data() + from_bytes, pending_);
    return true;
}

std::size_t OutputFile::items_to_block_end(std::size_t item_size) const {
    const std::size_t room = block_size - written_ % block_size;
    return (room + item_size - 1) / item_size;
}

// One piece of the image, made and written from the same memory, stays in
// the caches; a piece reaches at most one block and a part of an item.
std::span<std::uint8_t> OutputFile::room_for_pieces(std::size_t count, std::size_t item_size) {
    const std::size_t most_items = (block_size + item_size - 1) / item_size;
    const std::size_t size = std::min(count, most_items) * item_size;
    if (size > piece_size_) {
        piece_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
        piece_size_ = size;
    }
    return {piece_.get(), size};
}

bool OutputFile::flush() {
    if (failed_ || descriptor_ < 0) {
        return false;
    }
    const std::size_t count = std::exchange(pending_, 0);
    if (!file_io::write_all(descriptor_, buffer_.get(), count)) {
        failed_ = true;
    }
    return !failed_;
}

bool OutputFile::write_zeros(std::uint64_t count) {
    if (count == 0 || !flush()) {
        return !failed_;
    }
    if (regular_) {
        failed_ = !file_io::extend(descriptor_, count);
        return !failed_;
    }
    std::memset(buffer_.get(), 0, buffer_capacity);
    while (count > 0 && !failed_) {
        const std::size_t size =
            count < buffer_capacity ? static_cast<std::size_t>(count) : buffer_capacity;
        failed_ = !file_io::write_all(descriptor_, buffer_.get(), size);
        count -= size;
    }
    return !failed_;
}

output_rule::Outcome OutputFile::commit() {
    if (committed_ || !target_) {
        return outcome_;
    }
    committed_ = true;
    facts_.write_failed = !flush();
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
