#include "reading/reader.h"

#include <cstring>
#include <utility>

#include "file_io/file_io.h"

namespace orvantis {

namespace {

// Large enough that block reads cost one system call each; a larger record
// bypasses it.
constexpr std::size_t buffer_capacity = std::size_t{64} * 1024;
constexpr int ctrl_z = 26;

} // namespace

std::optional<Reader> Reader::open(const char* path, ReadMode mode) {
    const int descriptor = file_io::open_for_reading(path);
    if (descriptor < 0) {
        return std::nullopt;
    }
    return Reader(descriptor, mode);
}

Reader Reader::from_bytes(std::span<const std::uint8_t> bytes, ReadMode mode) {
    return Reader(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), mode);
}

Reader::Reader(int descriptor, ReadMode mode)
    : descriptor_(descriptor), mode_(mode),
      buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(buffer_capacity)) {
    next_ = end_ = buffer_.get();
}

Reader::Reader(std::vector<std::uint8_t> memory, ReadMode mode)
    : mode_(mode), memory_(std::move(memory)) {
    next_ = memory_.data();
    end_ = next_ + memory_.size();
}

// Moving the buffer or the vector hands over the same storage, so next_ and end_ stay valid in the
// new object. The source is left with descriptor -1 and an empty window, so its destructor closes
// nothing.
Reader::Reader(Reader&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), mode_(other.mode_),
      next_(std::exchange(other.next_, nullptr)), end_(std::exchange(other.end_, nullptr)),
      buffer_position_(other.buffer_position_), buffer_(std::move(other.buffer_)),
      memory_(std::move(other.memory_)), text_ended_(other.text_ended_),
      stranded_(other.stranded_) {}

Reader::~Reader() { release(); }

void Reader::release() noexcept {
    if (descriptor_ >= 0) {
        file_io::close(descriptor_);
        // Marking the descriptor as gone keeps the destructor from closing it again after close().
        descriptor_ = -1;
    }
}

void Reader::close() {
    release();
    buffer_.reset();
    memory_.clear();
    next_ = end_ = nullptr;
}

std::uint64_t Reader::offset() const {
    return buffer_position_ + static_cast<std::uint64_t>(next_ - buffer_.get());
}

bool Reader::reads_file() const { return descriptor_ >= 0 && !stranded_; }

std::size_t Reader::read_file(std::uint8_t* destination, std::size_t size) {
    const long long got = file_io::read_some(descriptor_, destination, size);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
}

bool Reader::keeps_start() const {
    return buffer_position_ == 0 && end_ != buffer_.get() + buffer_capacity;
}

// Reads after what the buffer holds while it has room, and starts it again
// only once it is full: a pipe hands over its bytes in pieces of any size,
// and a seek back is found in the buffer however they came.
bool Reader::refill() {
    if (!reads_file()) {
        return false;
    }
    std::uint8_t* start = buffer_.get();
    if (end_ == start + buffer_capacity) {
        buffer_position_ += buffer_capacity;
        next_ = end_ = start;
    }
    const auto held = static_cast<std::size_t>(end_ - start);
    const std::size_t got = read_file(start + held, buffer_capacity - held);
    end_ += got;
    return got > 0;
}

int Reader::read_raw() {
    if (next_ == end_ && !refill()) {
        return end_of_file;
    }
    return *next_++;
}

int Reader::peek_raw() {
    if (next_ == end_ && !refill()) {
        return end_of_file;
    }
    return *next_;
}

int Reader::read_byte() {
    if (mode_ != ReadMode::text) {
        return read_raw();
    }
    if (text_ended_) {
        return end_of_file;
    }
    const int byte = read_raw();
    if (byte == ctrl_z) {
        text_ended_ = true;
        return end_of_file;
    }
    // The CR may be the last byte held; peek_raw then refills, which loses nothing because the CR
    // is already in byte. A peeked LF is still in the window, so next_ can step over it without a
    // check.
    if (byte == '\r' && peek_raw() == '\n') {
        ++next_;
        return '\n';
    }
    return byte;
}

std::size_t Reader::read_record(std::uint8_t* destination, std::size_t size) {
    std::size_t count = 0;
    if (mode_ == ReadMode::text) {
        for (int byte = 0; count < size && (byte = read_byte()) != end_of_file; ++count) {
            destination[count] = static_cast<std::uint8_t>(byte);
        }
        return count;
    }
    while (count < size) {
        const auto held = static_cast<std::size_t>(end_ - next_);
        if (held > 0) {
            const std::size_t take = held < size - count ? held : size - count;
            std::memcpy(destination + count, next_, take);
            next_ += take;
            count += take;
        } else if (reads_file() && size - count >= buffer_capacity && !keeps_start()) {
            // Large records go straight from the file into place, once the
            // buffer no longer holds the start of the file.
            std::uint8_t* start = buffer_.get();
            buffer_position_ += static_cast<std::uint64_t>(end_ - start);
            next_ = end_ = start;
            const std::size_t got = read_file(destination + count, size - count);
            if (got == 0) {
                break;
            }
            buffer_position_ += got;
            count += got;
        } else if (!refill()) {
            break;
        }
    }
    return count;
}

bool Reader::read_line(char* line, std::size_t capacity) {
    std::size_t count = 0;
    // Adding to count instead of subtracting from capacity keeps a capacity of 0 from wrapping; 0
    // and 1 both return false without reading.
    while (count + 1 < capacity) {
        const int byte = read_byte();
        if (byte == end_of_file) {
            break;
        }
        line[count++] = static_cast<char>(byte);
        if (byte == '\n') {
            break;
        }
    }
    if (count == 0) {
        return false;
    }
    line[count] = '\0';
    return true;
}

bool Reader::seek(std::uint64_t position) {
    text_ended_ = false;
    if (descriptor_ < 0) {
        const std::uint64_t size = memory_.size();
        // A position past the end is clamped: 50 in 20 bytes leaves an empty window.
        next_ = memory_.data() + (position < size ? position : size);
        end_ = memory_.data() + size;
        return true;
    }
    // Within what the buffer holds, move inside it instead of reading again.
    std::uint8_t* start = buffer_.get();
    const auto held = static_cast<std::uint64_t>(end_ - start);
    // The position just past the held bytes is accepted too: the window is then empty and the next
    // read refills from there, where the file already stands.
    if (!stranded_ && position >= buffer_position_ && position - buffer_position_ <= held) {
        next_ = start + (position - buffer_position_);
        return true;
    }
    const std::uint64_t here = offset();
    stranded_ = false;
    switch (file_io::seek_to(descriptor_, position)) {
    case file_io::Seek::done:
        buffer_position_ = position;
        next_ = end_ = start;
        return true;
    case file_io::Seek::cannot_seek:
        if (position >= here) {
            return skip_to(position);
        }
        // The file stands after what the buffer holds.
        buffer_position_ += held;
        break;
    case file_io::Seek::failed:
        break;
    }
    // Where the file now stands is unknown; later reads give end of file.
    next_ = end_ = start;
    // The mark stops refill until a later seek clears it, so no bytes from an unknown offset are
    // returned.
    stranded_ = true;
    return false;
}

// Reads and drops the bytes up to position, which lies ahead of the buffer.
bool Reader::skip_to(std::uint64_t position) {
    // Each refill drops what was held. For position 150000 and full blocks from offset 0, two
    // refills bring buffer_position_ to 131072, and next_ lands 18928 bytes in.
    while (position - buffer_position_ > static_cast<std::uint64_t>(end_ - buffer_.get())) {
        if (!refill()) {
            // The file ended before the position: reads there give end of file.
            next_ = end_;
            return true;
        }
    }
    next_ = buffer_.get() + (position - buffer_position_);
    return true;
}

} // namespace orvantis
