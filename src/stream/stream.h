#pragma once

// Buffered byte streams over files or memory, standing in for the C library's
// FILE streams so that every platform reads and writes the same bytes.
//
// Files are always opened in binary mode underneath. Text reading is done
// here, the way text streams behave on Windows: a CR LF pair reads as one LF,
// a lone CR stays CR, and a Ctrl-Z (26) ends the file. Doing it ourselves
// gives the same palette on Linux, macOS and Windows.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace orvantis {

// The C modes "rb", "r" and "wb".
enum class Mode { read_binary, read_text, write_binary };

inline constexpr int end_of_file = -1;

class Stream {
  public:
    // Empty when the file cannot be opened. A directory does not open, in any
    // mode, so that it fails like a missing file instead of reading as empty.
    static std::optional<Stream> open(const char* path, Mode mode);
    // Reads a copy of the bytes, in read_binary or read_text mode.
    static Stream from_bytes(std::span<const std::uint8_t> bytes, Mode mode);
    // Writes into memory; written() returns what was written so far.
    static Stream to_memory();

    Stream(Stream&& other) noexcept;
    Stream& operator=(Stream&& other) noexcept;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream();

    // One byte, 0 to 255, or end_of_file. A read error counts as end of file.
    int read_byte();
    // Up to size bytes; returns how many were read.
    std::size_t read_record(std::uint8_t* destination, std::size_t size);
    // Reads up to capacity - 1 characters, stopping after a line feed, and
    // ends them with a zero. At end of file before any character it returns
    // false and leaves line untouched.
    bool read_line(char* line, std::size_t capacity);
    // Absolute position from the start. Past the end is allowed: reads there
    // give end of file.
    bool seek(std::uint64_t position);

    bool write_byte(std::uint8_t byte);
    bool write_record(const std::uint8_t* source, std::size_t size);
    // Flushes and closes; false if any write, the flush or the close failed.
    bool close();

    const std::vector<std::uint8_t>& written() const { return memory_; }

  private:
    Stream(std::FILE* file, Mode mode);
    Stream(std::vector<std::uint8_t> memory, Mode mode);

    bool reads_file() const;
    int read_raw();
    int peek_raw();
    bool refill();
    bool flush();
    void release();

    std::FILE* file_ = nullptr;
    Mode mode_ = Mode::read_binary;
    // Read side: the unread bytes are [next_, end_). For a memory stream they
    // point into memory_, for a file into buffer_.
    const std::uint8_t* next_ = nullptr;
    const std::uint8_t* end_ = nullptr;
    // File offset of the first byte of buffer_, to seek inside what is held.
    std::uint64_t buffer_position_ = 0;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t pending_ = 0; // write side: bytes held in buffer_
    std::vector<std::uint8_t> memory_;
    bool text_ended_ = false; // a Ctrl-Z was read
    bool failed_ = false;     // a write failed
    bool stranded_ = false;   // a seek failed, so the file position is unknown
};

} // namespace orvantis
