/*
 * Moves bytes between a caller and a file or a block of memory through one window, [next_, end_).
 * Reads drain the window and call refill when it is empty; a memory stream has its whole content
 * in the window from the start, so refill only reports the end. Text translation sits in
 * read_byte, above the raw reads. Writes to a file gather in buffer_, counted by pending_, until
 * flush sends them out. A failed write is remembered in failed_, and close must be called to learn
 * of it, because the destructor drops the result.
 */
#include "stream/stream.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

namespace orvantis {

namespace {

// Large enough that block reads and writes cost one system call each; smaller
// than any image worth measuring, so a large record bypasses it.
constexpr std::size_t buffer_capacity = 64 * 1024;
constexpr int ctrl_z = 26;

// On Linux fopen opens a directory for reading and only the reads fail, so the open file itself is
// asked. If the query fails, the file counts as no directory.
bool is_directory(std::FILE* file) {
#ifdef _WIN32
    struct _stat64 status {};
    return _fstat64(_fileno(file), &status) == 0 && (status.st_mode & _S_IFMT) == _S_IFDIR;
#else
    struct stat status {};
    return fstat(fileno(file), &status) == 0 && S_ISDIR(status.st_mode);
#endif
}

bool seek_file(std::FILE* file, std::uint64_t position) {
    // A larger position would turn negative in the signed offset the system calls take.
    if (position > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return false;
    }
#ifdef _WIN32
    return _fseeki64(file, static_cast<__int64>(position), SEEK_SET) == 0;
#else
    return fseeko(file, static_cast<off_t>(position), SEEK_SET) == 0;
#endif
}

} // namespace

std::optional<Stream> Stream::open(const char* path, Mode mode) {
    std::FILE* file = std::fopen(path, mode == Mode::write_binary ? "wb" : "rb");
    if (file == nullptr) {
        return std::nullopt;
    }
    if (is_directory(file)) {
        std::fclose(file);
        return std::nullopt;
    }
    // Our own buffer does the buffering; a second one would copy every byte.
    std::setvbuf(file, nullptr, _IONBF, 0);
    return Stream(file, mode);
}

Stream Stream::from_bytes(std::span<const std::uint8_t> bytes, Mode mode) {
    return Stream(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), mode);
}

Stream Stream::to_memory() { return Stream(std::vector<std::uint8_t>{}, Mode::write_binary); }

Stream::Stream(std::FILE* file, Mode mode)
    : file_(file), mode_(mode),
      buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(buffer_capacity)) {
    // The empty window makes the first read go to refill. The buffer is not initialised, so only
    // bytes below end_ or pending_ may be used.
    next_ = end_ = buffer_.get();
}

Stream::Stream(std::vector<std::uint8_t> memory, Mode mode)
    : mode_(mode), memory_(std::move(memory)) {
    next_ = memory_.data();
    // When writing, the window stays empty: reads then give end of file and never follow these
    // pointers, which go stale when memory_ grows.
    end_ = next_ + (mode == Mode::write_binary ? 0 : memory_.size());
}

// Copying next_ and end_ is enough, since moving the buffer or the vector keeps its bytes at the
// same address.
Stream::Stream(Stream&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)), mode_(other.mode_), next_(other.next_),
      end_(other.end_), buffer_position_(other.buffer_position_), buffer_(std::move(other.buffer_)),
      pending_(std::exchange(other.pending_, 0)), memory_(std::move(other.memory_)),
      text_ended_(other.text_ended_), failed_(other.failed_), stranded_(other.stranded_) {
    other.next_ = other.end_ = nullptr;
}

Stream& Stream::operator=(Stream&& other) noexcept {
    if (this != &other) {
        release();
        file_ = std::exchange(other.file_, nullptr);
        mode_ = other.mode_;
        next_ = std::exchange(other.next_, nullptr);
        end_ = std::exchange(other.end_, nullptr);
        buffer_position_ = other.buffer_position_;
        buffer_ = std::move(other.buffer_);
        pending_ = std::exchange(other.pending_, 0);
        memory_ = std::move(other.memory_);
        text_ended_ = other.text_ended_;
        failed_ = other.failed_;
        stranded_ = other.stranded_;
    }
    return *this;
}

Stream::~Stream() { release(); }

// Flushing matters only for a writer; a reader has pending_ at 0.
void Stream::release() {
    if (file_ != nullptr) {
        flush();
        std::fclose(file_);
        file_ = nullptr;
    }
}

bool Stream::reads_file() const {
    return file_ != nullptr && mode_ != Mode::write_binary && !stranded_;
}

bool Stream::refill() {
    if (!reads_file()) {
        return false;
    }
    std::uint8_t* start = buffer_.get();
    // The bytes held so far are now behind the file position, so their count is added before end_
    // changes. At end of file the window becomes empty and a further call adds 0.
    buffer_position_ += static_cast<std::uint64_t>(end_ - start);
    const std::size_t got = std::fread(start, 1, buffer_capacity, file_);
    next_ = start;
    end_ = start + got;
    return got > 0;
}

int Stream::read_raw() {
    if (next_ == end_ && !refill()) {
        return end_of_file;
    }
    return *next_++;
}

int Stream::peek_raw() {
    if (next_ == end_ && !refill()) {
        return end_of_file;
    }
    return *next_;
}

int Stream::read_byte() {
    if (mode_ != Mode::read_text) {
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
    // The CR is already in byte, so peek_raw may refill the buffer when the pair is split across
    // two reads. CR CR LF gives CR, then LF.
    if (byte == '\r' && peek_raw() == '\n') {
        ++next_;
        return '\n';
    }
    return byte;
}

std::size_t Stream::read_record(std::uint8_t* destination, std::size_t size) {
    // Translation can shrink the input, so size counts bytes after it: A CR LF B fills three
    // bytes.
    if (mode_ == Mode::read_text) {
        std::size_t count = 0;
        for (int byte = 0; count < size && (byte = read_byte()) != end_of_file; ++count) {
            destination[count] = static_cast<std::uint8_t>(byte);
        }
        return count;
    }
    std::size_t count = 0;
    while (count < size) {
        const auto held = static_cast<std::size_t>(end_ - next_);
        if (held > 0) {
            const std::size_t take = held < size - count ? held : size - count;
            std::memcpy(destination + count, next_, take);
            next_ += take;
            count += take;
        } else if (reads_file() && size - count >= buffer_capacity) {
            // Large records go straight from the file into place.
            std::uint8_t* start = buffer_.get();
            // The window is used up here. With 65536 bytes held from offset 0 and 18 already read,
            // a record of 200000 copies 65518, then reads 134482 directly; buffer_position_ goes
            // to 65536 and then to 200018, where the file stands.
            buffer_position_ += static_cast<std::uint64_t>(end_ - start);
            next_ = end_ = start;
            const std::size_t got = std::fread(destination + count, 1, size - count, file_);
            buffer_position_ += got;
            count += got;
            if (got == 0) {
                break;
            }
        } else if (!refill()) {
            break;
        }
    }
    return count;
}

bool Stream::read_line(char* line, std::size_t capacity) {
    std::size_t count = 0;
    // One place is kept for the zero. A capacity of 0 or 1 returns false without reading anything.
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

bool Stream::seek(std::uint64_t position) {
    text_ended_ = false;
    if (file_ == nullptr) {
        if (mode_ == Mode::write_binary) {
            return false;
        }
        // A position past the end is clamped to it, so next_ never passes end_.
        const std::uint64_t size = memory_.size();
        next_ = memory_.data() + (position < size ? position : size);
        return true;
    }
    if (mode_ == Mode::write_binary) {
        // The held bytes belong at the old position and must go out before the file moves.
        return flush() && seek_file(file_, position);
    }
    // Within what the buffer holds, move inside it instead of reading again.
    std::uint8_t* start = buffer_.get();
    const auto held = static_cast<std::uint64_t>(end_ - start);
    // The first test keeps the subtraction from wrapping. With buffer_position_ at 65536 and a
    // full buffer, position 70000 becomes index 4464. The end itself is allowed: the window is
    // then empty and the next refill continues from there.
    if (position >= buffer_position_ && position - buffer_position_ <= held) {
        next_ = start + (position - buffer_position_);
        return true;
    }
    // The window is emptied before the file moves, so that a failed seek leaves no old bytes to
    // read.
    next_ = end_ = start;
    stranded_ = false;
    if (!seek_file(file_, position)) {
        // Where the file now stands is unknown; later reads give end of file.
        stranded_ = true;
        return false;
    }
    buffer_position_ = position;
    return true;
}

bool Stream::write_byte(std::uint8_t byte) { return write_record(&byte, 1); }

bool Stream::write_record(const std::uint8_t* source, std::size_t size) {
    if (mode_ != Mode::write_binary) {
        return false;
    }
    if (file_ == nullptr) {
        memory_.insert(memory_.end(), source, source + size);
        return true;
    }
    if (pending_ > 0 && pending_ + size > buffer_capacity) {
        // Top the buffer up before writing it out, so that a large record
        // written past it starts at a multiple of the buffer size in the
        // file: the file system writes whole pages far faster than pages
        // that a small header has shifted.
        const std::size_t top_up = std::min(size, buffer_capacity - pending_);
        std::memcpy(buffer_.get() + pending_, source, top_up);
        pending_ = buffer_capacity;
        source += top_up;
        size -= top_up;
        if (!flush()) {
            return false;
        }
    }
    // Nothing is pending here: a record this large has either found the buffer empty or just
    // flushed it. The direct write therefore keeps the order.
    if (size >= buffer_capacity) {
        if (std::fwrite(source, 1, size, file_) != size) {
            failed_ = true;
            return false;
        }
        return true;
    }
    std::memcpy(buffer_.get() + pending_, source, size);
    pending_ += size;
    return true;
}

bool Stream::flush() {
    if (pending_ == 0) {
        return !failed_;
    }
    const std::size_t count = pending_;
    // Cleared before the write, so a failed block is not sent twice; failed_ keeps later flushes
    // returning false.
    pending_ = 0;
    if (std::fwrite(buffer_.get(), 1, count, file_) != count) {
        failed_ = true;
    }
    return !failed_;
}

bool Stream::close() {
    if (file_ == nullptr) {
        return !failed_;
    }
    bool ok = mode_ != Mode::write_binary || flush();
    // The file is closed even when the flush failed, so the handle is released either way.
    if (std::fclose(file_) != 0) {
        ok = false;
    }
    file_ = nullptr;
    buffer_.reset();
    next_ = end_ = nullptr;
    return ok;
}

} // namespace orvantis
