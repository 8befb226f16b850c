#include "output/output_file.h"

#include <cstring>
#include <utility>

#include "system/file_io.h"

namespace orvantis {

namespace {

// Small records are gathered in a buffer; large ones are written from where
// they are, together with what is held, in whole blocks. Every write then
// starts at a multiple of the block size in the file, and the file system
// caches whole aligned blocks in large pieces, far faster than blocks that a
// small header has shifted.
constexpr std::size_t block_size = output_block_size;
constexpr std::size_t buffer_capacity = std::size_t{64} * 1024;

namespace system = output_system;

} // namespace

std::optional<OutputFile> OutputFile::open(const char* path, OutputFailure* failure) {
    OutputFile file;
    OutputFailure ignored{};
    OutputFailure& reason = failure != nullptr ? *failure : ignored;
    reason = OutputFailure::cannot_open;
    file.target_ = system::open_output(path);
    if (!file.target_) {
        return std::nullopt;
    }
    file.facts_ = system::observe(*file.target_);
    output_rule::Way way = output_rule::choose_way(file.facts_);
    if (way == output_rule::Way::make_new_file) {
        system::create_replacement(*file.target_, file.facts_, file.replacement_);
        way = output_rule::choose_way(file.facts_);
    }
    if (way == output_rule::Way::replace) {
        file.descriptor_ = system::descriptor(*file.replacement_);
        file.regular_ = true;
    } else if (way == output_rule::Way::write_in_place) {
        // Only what "wb" itself does cannot be told from "wb".
        file.replacement_.reset();
        file.descriptor_ = system::open_in_place(*file.target_);
        if (file.descriptor_ < 0) {
            return std::nullopt;
        }
        file.owns_descriptor_ = true;
        file.regular_ = file_io::is_regular(file.descriptor_);
    } else {
        if (way == output_rule::Way::fail_no_room) {
            reason = OutputFailure::no_room;
        }
        return std::nullopt;
    }
    file.buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(buffer_capacity);
    return file;
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : target_(std::move(other.target_)), replacement_(std::move(other.replacement_)),
      facts_(other.facts_), descriptor_(std::exchange(other.descriptor_, -1)),
      owns_descriptor_(std::exchange(other.owns_descriptor_, false)), regular_(other.regular_),
      failed_(other.failed_), committed_(other.committed_), buffer_(std::move(other.buffer_)),
      pending_(std::exchange(other.pending_, 0)), written_(std::exchange(other.written_, 0)) {}

OutputFile::~OutputFile() {
    if (owns_descriptor_ && descriptor_ >= 0) {
        file_io::close(descriptor_);
    }
    replacement_.reset();
    if (target_ && !committed_) {
        system::abandon(*target_);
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

bool OutputFile::commit(OutputFailure* failure) {
    OutputFailure ignored{};
    OutputFailure& reason = failure != nullptr ? *failure : ignored;
    reason = OutputFailure::write_failed;
    if (committed_ || !flush()) {
        return committed_;
    }
    if (!replacement_) {
        committed_ = file_io::close(std::exchange(descriptor_, -1));
        return committed_;
    }
    facts_.image_complete = true;
    // Each step's outcome goes back to the rule; a name is looked at again
    // once at the most, so this ends.
    for (;;) {
        if (facts_.exists && facts_.move == output_rule::Move::not_tried) {
            facts_.held = system::held(*target_);
        }
        switch (output_rule::choose_way(facts_)) {
        case output_rule::Way::replace:
            facts_.move = system::put_in_place(*replacement_, *target_);
            continue;
        case output_rule::Way::look_again:
            facts_ = system::look_again(*target_, *replacement_);
            facts_.image_complete = true;
            facts_.looked_again = true;
            continue;
        case output_rule::Way::done:
            committed_ = true;
            break;
        case output_rule::Way::copy_in_place:
            switch (system::copy_in_place(*replacement_, *target_)) {
            case system::Copied::done:
                committed_ = true;
                break;
            case system::Copied::cannot_open:
                reason = OutputFailure::cannot_open;
                break;
            case system::Copied::failed:
                break;
            }
            break;
        case output_rule::Way::fail_cannot_open:
            reason = OutputFailure::cannot_open;
            break;
        case output_rule::Way::write_in_place:
        case output_rule::Way::make_new_file:
        case output_rule::Way::fail_no_room:
        case output_rule::Way::fail_write:
            break;
        }
        break;
    }
    descriptor_ = -1;
    replacement_.reset();
    return committed_;
}

} // namespace orvantis
