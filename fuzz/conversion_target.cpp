// The whole conversion: the input is split into a palette and a texture,
// written to a scratch directory, and converted there by run_conversion.
//
// Input layout: a 16-bit little-endian palette length, the palette (cut to
// what is there), then the texture.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "driver/driver.h"
#include "fuzz/targets.h"
#include "reading/reader.h"
#include "wal_header/wal_header.h"

namespace {

constexpr std::uint64_t max_pixels = std::uint64_t{4} * 1024 * 1024;

std::FILE* null_stream() {
    static std::FILE* stream = std::fopen("/dev/null", "w");
    return stream;
}

std::string scratch;

void remove_scratch_directory() {
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
}

// A scratch directory, made once, used as the working directory and removed
// at exit.
void enter_scratch_directory() {
    static bool entered = false;
    if (entered) {
        return;
    }
    const char* shm = "/dev/shm";
    std::string pattern = (std::filesystem::exists(shm) ? std::filesystem::path(shm)
                                                        : std::filesystem::temp_directory_path()) /
                          "orvantis-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr || chdir(pattern.c_str()) != 0) {
        std::abort();
    }
    scratch = pattern;
    std::atexit(remove_scratch_directory);
    entered = true;
}

void write_all(const char* path, const std::uint8_t* data, std::size_t size) {
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    std::size_t palette_size = static_cast<std::size_t>(data[0] | data[1] << 8);
    data += 2;
    size -= 2;
    if (palette_size > size) {
        palette_size = size;
    }
    const std::uint8_t* texture = data + palette_size;
    const std::size_t texture_size = size - palette_size;

    orvantis::Reader header_bytes =
        orvantis::Reader::from_bytes(std::span(texture, texture_size), orvantis::ReadMode::binary);
    const orvantis::WalHeader header = orvantis::read_wal_header(header_bytes);
    const std::uint64_t width = header.width;
    const std::uint64_t height = header.height;
    const bool accepted = width <= 0xFFFF && height <= 0xFFFF && width * height * 3 <= 0xFFFFFFFF;
    if (accepted && width * height > max_pixels) {
        return 0;
    }

    enter_scratch_directory();
    write_all("q2.pal", data, palette_size);
    write_all("in.wal", texture, texture_size);
    std::remove("out.tga");

    char program[] = "orvantis";
    char input[] = "in.wal";
    char output[] = "out.tga";
    char* argv[] = {program, input, output, nullptr};
    const int status = orvantis::run_conversion(3, argv, null_stream(), null_stream());

    struct stat written {};
    const bool exists = stat("out.tga", &written) == 0;
    if (status == orvantis::success_status) {
        const auto expected = static_cast<off_t>(18 + width * height * 3);
        if (!exists || written.st_size != expected) {
            std::abort();
        }
    } else if (status != orvantis::failure_status || exists || accepted) {
        // In a scratch directory the only failure is a texture too large,
        // and a failed run leaves no output.
        std::abort();
    }
    return 0;
}
