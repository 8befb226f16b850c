#pragma once

// The output file: replaced whole where nothing else can tell, written in
// place as the C mode "wb" does everywhere else. It keeps the run's
// progress, one step of the output rule, takes each step through its
// backend and hands what came of it back to the rule; the step the run
// ends at is its outcome.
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
    // Takes the steps that the rule gives, through the backend, up to one
    // that the caller takes, a write, or an end.
    void follow_rule();
    output_rule::Answer take(output_rule::Step step);
    // The progress moves on, only where what each step needs is there.
    void advance(output_rule::Answer answer);

    output_system::OutputHandle target_;
    const output_system::ReplacingSteps* replacing_ = nullptr;
    output_system::ReplacementHandle replacement_; // none when written in place
    output_rule::Stance stance_;
    output_rule::Observed observed_; // last observed of the output
    output_rule::Step step_ = output_rule::Step::observe;
    int descriptor_ = -1; // what the image is written to, the run's own in place
    bool committed_ = false;
    BlockWriter writer_;
};

} // namespace orvantis
