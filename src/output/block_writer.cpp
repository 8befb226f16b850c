#include "output/block_writer.h"

#include <cstring>
#include <utility>

#include "file_io/file_io.h"

namespace orvantis {

namespace {

constexpr std::size_t block_size = std::size_t{1024} * 1024;
constexpr std::size_t buffer_capacity = std::size_t{64} * 1024;

} // namespace

BlockWriter::BlockWriter(std::size_t count, std::size_t item_size)
    : buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(buffer_capacity)) {
    room_for_pieces(count, item_size);
}

void BlockWriter::start(int descriptor, bool regular) {
    descriptor_ = descriptor;
    regular_ = regular;
}

bool BlockWriter::write(std::span<const std::uint8_t> bytes) {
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

std::size_t BlockWriter::items_to_block_end(std::size_t item_size) const {
    const std::size_t room = block_size - written_ % block_size;
    return (room + item_size - 1) / item_size;
}

// One piece of the image, made and written from the same memory, stays in
// the caches; a piece reaches at most one block and a part of an item.
std::span<std::uint8_t> BlockWriter::room_for_pieces(std::size_t count, std::size_t item_size) {
    const std::size_t most_items = (block_size + item_size - 1) / item_size;
    const std::size_t size = std::min(count, most_items) * item_size;
    if (size > piece_size_) {
        piece_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
        piece_size_ = size;
    }
    return {piece_.get(), size};
}

bool BlockWriter::flush() {
    if (failed_ || descriptor_ < 0) {
        return false;
    }
    const std::size_t count = std::exchange(pending_, 0);
    if (!file_io::write_all(descriptor_, buffer_.get(), count)) {
        failed_ = true;
    }
    return !failed_;
}

bool BlockWriter::write_zeros(std::uint64_t count) {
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

} // namespace orvantis
