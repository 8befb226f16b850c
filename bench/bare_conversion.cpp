// The floor of a small conversion, for bench/run_benchmarks.py: one process
// that converts a texture as plainly as it can be done, with none of the
// converter's checks. It reads the texture whole, takes the first 255 lines
// of q2.pal in the working directory, expands the indices into blue, green
// and red through a table and writes the 18-byte header and the pixels, in
// 1 MiB writes. With --replace it writes them to a new file beside OUTPUT,
// forces its data to the disk and renames it over OUTPUT; otherwise it
// creates or empties OUTPUT and writes into it, as "wb" does. No size is
// checked, no metadata copied, no short read or failed write handled beyond
// a status: it is a floor, not a converter.
//
//     bare_conversion [--replace] TEXTURE OUTPUT

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

std::uint32_t u32(const unsigned char* bytes) {
    return bytes[0] | bytes[1] << 8U | bytes[2] << 16U |
           static_cast<std::uint32_t>(bytes[3]) << 24U;
}

bool write_all(int descriptor, const unsigned char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t done = write(descriptor, bytes, size);
        if (done <= 0) {
            return false;
        }
        bytes += done;
        size -= static_cast<std::size_t>(done);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    const bool replace = argc == 4 && std::strcmp(argv[1], "--replace") == 0;
    if (argc != (replace ? 4 : 3)) {
        std::fprintf(stderr, "usage: bare_conversion [--replace] TEXTURE OUTPUT\n");
        return 2;
    }
    const char* texture_path = argv[replace ? 2 : 1];
    const std::string output = argv[replace ? 3 : 2];

    const int texture = open(texture_path, O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (texture < 0 || fstat(texture, &info) != 0) {
        return 1;
    }
    // Neither buffer is zeroed: the floor touches no memory it does not fill.
    const auto texture_size = static_cast<std::size_t>(info.st_size);
    const std::unique_ptr<unsigned char[]> bytes(new unsigned char[texture_size]);
    for (std::size_t have = 0; have < texture_size;) {
        const ssize_t got = read(texture, bytes.get() + have, texture_size - have);
        if (got <= 0) {
            return 1;
        }
        have += static_cast<std::size_t>(got);
    }
    close(texture);
    const std::uint32_t width = u32(bytes.get() + 32);
    const std::uint32_t height = u32(bytes.get() + 36);
    const std::uint32_t offset = u32(bytes.get() + 40);
    const std::size_t pixels = std::size_t{width} * height;

    unsigned char table[256][3] = {};
    if (std::FILE* palette = std::fopen("q2.pal", "r")) {
        char line[16];
        for (int entry = 0; entry < 255 && std::fgets(line, sizeof line, palette); ++entry) {
            int red = 0;
            int green = 0;
            int blue = 0;
            std::sscanf(line, "%d %d %d", &red, &green, &blue);
            table[entry][0] = static_cast<unsigned char>(blue);
            table[entry][1] = static_cast<unsigned char>(green);
            table[entry][2] = static_cast<unsigned char>(red);
        }
        std::fclose(palette);
    }

    const std::string written = replace ? output + ".bare-tmp" : output;
    if (replace) {
        unlink(written.c_str()); // left by a killed run
    }
    const int out =
        open(written.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (replace ? O_EXCL : O_TRUNC), 0666);
    if (out < 0) {
        return 1;
    }
    const std::size_t chunk_size = std::min<std::size_t>(18 + 3 * pixels, 1 << 20);
    const std::unique_ptr<unsigned char[]> chunk(new unsigned char[chunk_size]);
    const unsigned char header[18] = {0,
                                      0,
                                      2,
                                      0,
                                      0,
                                      0,
                                      0,
                                      24,
                                      0,
                                      0,
                                      0,
                                      0,
                                      static_cast<unsigned char>(width),
                                      static_cast<unsigned char>(width >> 8U),
                                      static_cast<unsigned char>(height),
                                      static_cast<unsigned char>(height >> 8U),
                                      24,
                                      0x20};
    std::memcpy(chunk.get(), header, sizeof header);
    std::size_t used = sizeof header;
    const unsigned char* index = bytes.get() + offset;
    for (std::size_t p = 0; p < pixels; ++p) {
        if (used + 3 > chunk_size) {
            if (!write_all(out, chunk.get(), used)) {
                return 1;
            }
            used = 0;
        }
        std::memcpy(&chunk[used], table[index[p]], 3);
        used += 3;
    }
    if (!write_all(out, chunk.get(), used)) {
        return 1;
    }
    if (replace && fdatasync(out) != 0) {
        return 1;
    }
    if (close(out) != 0) {
        return 1;
    }
    if (replace && rename(written.c_str(), output.c_str()) != 0) {
        return 1;
    }
    return 0;
}
