#pragma once

// The output file, replaced whole or not at all.
//
// A regular file is written as a new file in its own directory and put in
// place by one rename when it is complete, so that a reader, a second run, a
// full disk or a killed process sees the old file or the whole new one, never
// a part. A symbolic link is followed and the file it names is replaced; an
// existing file keeps its permission bits, and its owner and group where the
// process may set them. On Linux the new file has no name until it is
// complete, so that even a killed run leaves nothing behind.
//
// Where a replacement would break what callers rely on, the file itself is
// emptied and written, as the C mode "wb" does: a device or a FIFO, a file
// with more than one hard link, a file a standard stream is open on, and a
// directory that allows no new file while the output itself is writable.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace orvantis {

// Large writes go to the file in whole blocks of this size, from where the
// bytes are; only a few bytes left over are copied, to go with the next
// write. A writer that ends each large write at a block boundary of the file
// has nothing copied.
inline constexpr std::size_t output_block_size = 1024 * 1024;

class OutputFile {
  public:
    // Empty when neither a replacement nor the file itself can be opened.
    static std::optional<OutputFile> open(const char* path);

    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&&) = delete;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    // Discards a replacement that was not committed.
    ~OutputFile();

    // False once any write has failed.
    bool write(std::span<const std::uint8_t> bytes);
    // Appends count zero bytes, as a hole where the file system allows it.
    bool write_zeros(std::uint64_t count);
    // Writes out what is held and puts the file in place. False if anything
    // failed; a replacement is then discarded and the old file kept.
    bool commit();

  private:
    OutputFile() = default;
    bool flush();
    void discard() noexcept;

    int descriptor_ = -1;
    bool replaces_ = false; // writing a new file, renamed over target_
    bool unnamed_ = false;  // the new file has no name yet
    bool regular_ = false;  // the file written is a regular file
    bool failed_ = false;
    std::string target_;      // the file the new one replaces
    std::string temporary_;   // the new file's name while it is written
    unsigned mode_ = 0;       // permission bits for the new file
    bool keep_owner_ = false; // give it the old file's owner and group
    unsigned owner_ = 0;
    unsigned group_ = 0;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t pending_ = 0; // bytes held in buffer_
};

} // namespace orvantis
