#include "driver/driver.h"

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>

#include "expand/expand.h"
#include "output/output_file.h"
#include "palette/palette.h"
#include "reading/reader.h"
#include "tga_writer/tga_writer.h"
#include "wal_header/wal_header.h"

namespace orvantis {

namespace {

constexpr const char* palette_path = "q2.pal";

constexpr std::size_t pixel_size = 3;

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

// The header, the pixels the texture supplied, then the black of those it
// did not: entry 255 is always black, so their bytes are all 0 and need no
// memory.
bool write_image(OutputFile& out, const TgaHeader& tga, const IndexBuffer& indices,
                 const ColourTable& table) {
    const auto expand = [&](std::size_t first, std::span<std::uint8_t> pixels) {
        expand_pixels(table, {indices.bytes.get() + first, pixels.size() / pixel_size},
                      pixels.data());
    };
    return write_tga_header(out, tga) && out.write_items(indices.present, pixel_size, expand) &&
           out.write_zeros(pixel_size * std::uint64_t{indices.count - indices.present});
}

class Run {
  public:
    Run(int argc, char* argv[], std::FILE* out, std::FILE* err)
        : argc_(argc), argv_(argv), out_(out), err_(err) {}

    int convert() { return argc_ == 3 ? convert(argv_[1], argv_[2]) : fail(Failure::usage); }

    int convert(const char* texture_path, const char* output_path) {
        auto texture = Reader::open(texture_path, ReadMode::binary);
        if (!texture) {
            return fail(Failure::texture_open);
        }
        auto palette_file = Reader::open(palette_path, ReadMode::text);
        if (!palette_file) {
            return fail(Failure::palette_open);
        }
        Palette palette;
        load_palette(*palette_file, palette);
        // Every input is closed before the output opens: the output may be
        // one of them, and on Windows an open file cannot be replaced.
        palette_file->close();

        const WalHeader header = read_wal_header(*texture);
        if (!fits_image(header)) {
            return fail(Failure::too_large);
        }
        const TgaHeader tga = make_tga_header(static_cast<std::uint16_t>(header.width),
                                              static_cast<std::uint16_t>(header.height));
        auto indices = allocate_indices(std::uint64_t{header.width} * header.height);
        if (!indices) {
            return fail(Failure::allocation);
        }
        // Offsets past the end, 2 GiB and beyond included, leave every pixel
        // at end of file.
        texture->seek(header.mip_offsets[0]);
        read_indices(*texture, *indices);
        texture->close();
        const ColourTable table = make_colour_table(palette);

        output_rule::Outcome outcome{};
        auto output = OutputFile::open(output_path, outcome, indices->present, pixel_size);
        if (output) {
            // A failed write stops the image; the rule answers it at the commit.
            write_image(*output, tga, *indices, table);
            outcome = output->commit();
        }
        switch (outcome) {
        case output_rule::Outcome::written:
            break;
        case output_rule::Outcome::cannot_open:
            return fail(Failure::output_open);
        case output_rule::Outcome::write_failed:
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
#ifdef SIGXFSZ
    // A file-size limit then fails the write, which is reported, instead of
    // killing the run.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    print_banner(out);
    // Out before the output opens: standard output may be that very file.
    std::fflush(out);
    Run run(argc, argv, out, err);
    try {
        return run.convert();
    } catch (const std::bad_alloc&) {
        // The buffers beside the image are small, but a failed allocation
        // anywhere ends the run the same way: silently, with the failure
        // status.
        return run.fail(Failure::allocation);
    }
}

int run_conversion(int argc, char* argv[]) { return run_conversion(argc, argv, stdout, stderr); }

} // namespace orvantis
