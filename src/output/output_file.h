#pragma once

// The output file: replaced whole where nothing else can tell, written in
// place as the C mode "wb" does everywhere else. It carries out the ways
// that the output rule chooses, one step after another, and hands each
// step's outcome back to the rule; the rule's last answer is the outcome
// of the run.
//
// A regular file with one name, which the system lets us rename over, is
// written as a new file in its own directory, given the old file's owner,
// group, mode and attributes, forced to the disk, and only then put in its
// place. A reader, a second run, a full disk or a killed process then sees
// the old file or the whole new one, never a part.
//
// Where a new file could be told from the old one, the output is opened
// with truncation and written, exactly as "wb" does: devices and FIFOs, a
// file with more names than one, a file behind a descriptor or a standard
// stream, a mount point, a directory that refuses the rename, a file whose
// owner, attributes or special mode bits the new file could not be given.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "output/block_writer.h"
#include "output/output_system.h"

namespace orvantis {

class OutputFile {
  public:
    // Empty when the output can be neither replaced nor opened, with the
    // outcome saying why. Nothing is created or changed then. items and
    // item_size are what write_items will be given, so that its room is
    // had before the output is touched.
    static std::optional<OutputFile> open(const char* path, output_rule::Outcome& outcome,
                                          std::size_t items = 0, std::size_t item_size = 1);

    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&&) = delete;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    // Without a commit, discards the replacement, and removes the output if
    // this run created it.
    ~OutputFile();

    // False once any write has failed.
    bool write(std::span<const std::uint8_t> bytes) { return writer_.write(bytes); }
    // Appends count zero bytes, as a hole where the file system allows it.
    bool write_zeros(std::uint64_t count) { return writer_.write_zeros(count); }
    // Writes count items of item_size bytes, which fill makes, as
    // BlockWriter::write_items does.
    template <typename Fill> bool write_items(std::size_t count, std::size_t item_size, Fill fill) {
        return writer_.write_items(count, item_size, fill);
    }
    // Writes out what is held and puts the file in place. Where anything
    // failed, a replacement is discarded and the old file kept, unless the
    // old file went during the move: the image then stays beside it.
    output_rule::Outcome commit();

  private:
    explicit OutputFile(BlockWriter writer) : writer_(std::move(writer)) {}
    // Carries out the rule's ways until one the caller must act on.
    output_rule::Way follow_rule();

    output_system::OutputHandle target_;
    output_system::ReplacementHandle replacement_; // none when written in place
    output_rule::Stance stance_;
    output_rule::OutputFacts facts_; // what the rule was told so far
    int descriptor_ = -1;            // what the image is written to
    bool owns_descriptor_ = false;   // written in place
    bool committed_ = false;
    BlockWriter writer_;
    output_rule::Outcome outcome_ = output_rule::Outcome::write_failed;
};

} // namespace orvantis
