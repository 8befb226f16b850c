#pragma once

// Buffered reading of files and of bytes in memory, standing in for the C
// library's input streams so that every platform reads the same bytes.
//
// Files are always opened in binary mode underneath. Text reading is done
// here, the way text streams behave on Windows: a CR LF pair reads as one LF,
// a lone CR stays CR, and a Ctrl-Z (26) ends the file. Doing it ourselves
// gives the same palette on Linux, macOS and Windows.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace orvantis {

// The C modes "rb" and "r".
enum class ReadMode { binary, text };

inline constexpr int end_of_file = -1;

class Reader {
  public:
    // Empty when the file cannot be opened. A directory does not open, so
    // that it fails like a missing file instead of reading as empty.
    static std::optional<Reader> open(const char* path, ReadMode mode);
    // Reads a copy of the bytes.
    static Reader from_bytes(std::span<const std::uint8_t> bytes, ReadMode mode);

    Reader(Reader&& other) noexcept;
    Reader& operator=(Reader&&) = delete;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader();

    // One byte, 0 to 255, or end_of_file. A read error counts as end of file.
    int read_byte();
    // Up to size bytes; returns how many were read.
    std::size_t read_record(std::uint8_t* destination, std::size_t size);
    // Reads up to capacity - 1 characters, stopping after a line feed, and
    // ends them with a zero. At end of file before any character it returns
    // false and leaves line untouched.
    bool read_line(char* line, std::size_t capacity);
    // Absolute position from the start. Past the end is allowed: reads there
    // give end of file. A file that cannot seek, such as a pipe, is read
    // forward to the position. Until a read goes past its first 64 KiB, every
    // byte read from it is held, so a position behind among them reads them
    // again, however the pipe handed them over; a position behind that the
    // buffer no longer holds reads as end of file.
    bool seek(std::uint64_t position);
    void close();

  private:
    Reader(int descriptor, ReadMode mode);
    Reader(std::vector<std::uint8_t> memory, ReadMode mode);

    std::uint64_t offset() const;
    bool reads_file() const;
    // The buffer holds the file from its first byte and has room for more.
    bool keeps_start() const;
    std::size_t read_file(std::uint8_t* destination, std::size_t size);
    int read_raw();
    int peek_raw();
    bool refill();
    bool skip_to(std::uint64_t position);
    void release() noexcept;

    int descriptor_ = -1;
    ReadMode mode_ = ReadMode::binary;
    // The unread bytes are [next_, end_). For memory they point into
    // memory_, for a file into buffer_.
    const std::uint8_t* next_ = nullptr;
    const std::uint8_t* end_ = nullptr;
    // File offset of the first byte of buffer_, to seek inside what is held.
    std::uint64_t buffer_position_ = 0;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::vector<std::uint8_t> memory_;
    bool text_ended_ = false; // a Ctrl-Z was read
    bool stranded_ = false;   // the file cannot reach the position asked for
};

} // namespace orvantis
