#pragma once

// How the image's bytes reach the output's descriptor: small records are
// gathered in a buffer; large ones are written from where they are,
// together with what is held, in whole blocks. Every write then starts at a
// multiple of the block size in the file, and the file system caches whole
// aligned blocks in large pieces, far faster than blocks that a small
// header has shifted.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace orvantis {

class BlockWriter {
  public:
    // Has every buffer at once, room for pieces of count items of
    // item_size bytes among them: memory that cannot be had must not cost
    // an output emptied in place. Throws std::bad_alloc.
    BlockWriter(std::size_t count, std::size_t item_size);

    // The descriptor written to from now on; a regular file can hold holes.
    void start(int descriptor, bool regular);

    // False once any write has failed, or before start.
    bool write(std::span<const std::uint8_t> bytes);
    // Appends count zero bytes, as a hole where the file system allows it.
    bool write_zeros(std::uint64_t count);
    // Writes out what is held.
    bool flush();

    // Writes count items of item_size bytes, which fill makes: called as
    // fill(first, piece), it puts items first, first + 1, ... into the
    // bytes of piece, as many as piece holds. The pieces are chosen here,
    // so that each large write goes out from where fill put it.
    template <typename Fill> bool write_items(std::size_t count, std::size_t item_size, Fill fill) {
        const std::span<std::uint8_t> room = room_for_pieces(count, item_size);
        for (std::size_t first = 0; first < count;) {
            const std::size_t items = std::min(items_to_block_end(item_size), count - first);
            const std::span<std::uint8_t> piece = room.first(items * item_size);
            fill(first, piece);
            if (!write(piece)) {
                return false;
            }
            first += items;
        }
        return true;
    }

  private:
    // How many items reach from the end of what has been written to the
    // next block boundary of the file, the last perhaps past it by less
    // than its size. At least 1.
    std::size_t items_to_block_end(std::size_t item_size) const;
    // Room for the largest piece that write_items gives fill, of count
    // items at most.
    std::span<std::uint8_t> room_for_pieces(std::size_t count, std::size_t item_size);

    int descriptor_ = -1;
    bool regular_ = false;
    bool failed_ = false;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t pending_ = 0; // bytes held in buffer_
    std::unique_ptr<std::uint8_t[]> piece_;
    std::size_t piece_size_ = 0;
    std::uint64_t written_ = 0; // bytes given to write, held ones included
};

} // namespace orvantis
