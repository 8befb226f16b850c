#include "driver/driver.h"

#include <cstdint>
#include <new>

#include "expand/expand.h"
#include "palette/palette.h"
#include "stream/stream.h"
#include "tga_writer/tga_writer.h"
#include "wal_header/wal_header.h"

namespace orvantis {

namespace {

constexpr const char* palette_path = "q2.pal";

enum class Failure {
    usage,
    texture_open,
    palette_open,
    too_large,
    allocation,
    output_open,
    output_write,
};

const char* message(Failure failure) {
    switch (failure) {
    case Failure::usage:
        return "Usage: %s input.wal output.tga\n";
    case Failure::texture_open:
    case Failure::output_open:
        return "File open failed\n";
    case Failure::palette_open:
        return "File open q2.pal failed\n";
    case Failure::too_large:
        return "Texture too large\n";
    case Failure::allocation:
        return nullptr;
    case Failure::output_write:
        return "File write failed\n";
    }
    return nullptr;
}

// The image header holds 16-bit sizes, and the pixel data must be countable
// in 32 bits; anything larger would contradict its own header or overflow.
bool fits_image(const WalHeader& header) {
    constexpr std::uint64_t max_side = 0xFFFF;
    constexpr std::uint64_t max_bytes = 0xFFFFFFFF;
    return header.width <= max_side && header.height <= max_side &&
           std::uint64_t{header.width} * header.height * 3 <= max_bytes;
}

class Run {
  public:
    Run(int argc, char* argv[], std::FILE* out, std::FILE* err)
        : argc_(argc), argv_(argv), out_(out), err_(err) {}

    int convert() {
        if (argc_ != 3) {
            return fail(Failure::usage);
        }
        auto texture = Stream::open(argv_[1], Mode::read_binary);
        if (!texture) {
            return fail(Failure::texture_open);
        }
        auto palette_stream = Stream::open(palette_path, Mode::read_text);
        if (!palette_stream) {
            return fail(Failure::palette_open);
        }
        Palette palette;
        load_palette(*palette_stream, palette);

        const WalHeader header = read_wal_header(*texture);
        if (!fits_image(header)) {
            return fail(Failure::too_large);
        }
        const TgaHeader tga = make_tga_header(header.width, header.height);
        const std::uint64_t pixel_count = std::uint64_t{header.width} * header.height;
        const std::uint64_t byte_count = pixel_count * 3;
        auto pixels = allocate_pixels(byte_count);
        if (!pixels) {
            return fail(Failure::allocation);
        }
        // Offsets past the end, 2 GiB and beyond included, leave every pixel
        // at end of file.
        texture->seek(header.mip_offsets[0]);
        expand_pixels(*texture, static_cast<std::size_t>(pixel_count), palette, *pixels);
        // Closed before the output opens, so that the output may be the
        // texture itself.
        texture->close();

        auto output = Stream::open(argv_[2], Mode::write_binary);
        if (!output) {
            return fail(Failure::output_open);
        }
        bool written = write_tga_header(*output, tga) &&
                       write_pixels(*output, *pixels, static_cast<std::size_t>(byte_count));
        written = output->close() && written;
        if (!written) {
            return fail(Failure::output_write);
        }
        return success_status;
    }

    int fail(Failure failure) {
        const char* text = message(failure);
        if (text != nullptr) {
            // The banner comes first even when both streams share one file.
            std::fflush(out_);
            if (failure == Failure::usage) {
                const char* program = argc_ > 0 && argv_[0] != nullptr ? argv_[0] : "orvantis";
                std::fprintf(err_, text, program);
            } else {
                std::fputs(text, err_);
            }
            std::fflush(err_);
        }
        return failure_status;
    }

  private:
    int argc_;
    char** argv_;
    std::FILE* out_;
    std::FILE* err_;
};

} // namespace

void print_banner(std::FILE* out) {
    std::fputs("Orvantis\t\t\t\t  Version 1.0\n"
               "\t\t\t\t20 December 2026, by the Orvantis developers\n\n",
               out);
}

int run_conversion(int argc, char* argv[], std::FILE* out, std::FILE* err) {
    print_banner(out);
    Run run(argc, argv, out, err);
    try {
        return run.convert();
    } catch (const std::bad_alloc&) {
        // The stream buffers are small, but a failed allocation anywhere
        // ends the run the same way: silently, with the failure status.
        return run.fail(Failure::allocation);
    }
}

int run_conversion(int argc, char* argv[]) { return run_conversion(argc, argv, stdout, stderr); }

} // namespace orvantis
