// What the converter's output step did before it replaced files: the C
// library's "wb" and a plain write. The tests run it beside the converter on
// twin set-ups and hold the converter to what it leaves behind.
//
//   orvantis_wb_reference <image file> <output>
//
// It prints the converter's banner, reads the whole image before it opens
// the output (so the output may be the image file itself), and fails with
// the converter's messages and status. On Windows it takes its arguments as
// UTF-16 and opens them with the C library's wide calls, as a program that
// can open any name does.

#include <csignal>
#include <cstdio>
#include <vector>

#ifdef _WIN32
#include <wchar.h>
using Name = wchar_t*;
#define ORVANTIS_MODE(mode) L##mode
#define ORVANTIS_OPEN _wfopen
#define ORVANTIS_MAIN wmain
#else
using Name = char*;
#define ORVANTIS_MODE(mode) mode
#define ORVANTIS_OPEN std::fopen
#define ORVANTIS_MAIN main
#endif

namespace {

int fail(const char* message) {
    std::fputs(message, stderr);
    return 255;
}

} // namespace

int ORVANTIS_MAIN(int argc, Name argv[]) {
#ifdef SIGXFSZ
    // As the converter does: a file-size limit fails the write, which is
    // reported, instead of killing the run.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    std::fputs("Orvantis\t\t\t\t  Version 1.0\n"
               "\t\t\t\t20 December 2026, by the Orvantis developers\n\n",
               stdout);
    std::fflush(stdout);
    if (argc != 3) {
        return fail("Usage: orvantis_wb_reference image output\n");
    }
    std::FILE* in = ORVANTIS_OPEN(argv[1], ORVANTIS_MODE("rb"));
    if (in == nullptr) {
        return fail("File open failed\n");
    }
    std::vector<char> image;
    char piece[65536];
    for (std::size_t got; (got = std::fread(piece, 1, sizeof piece, in)) > 0;) {
        image.insert(image.end(), piece, piece + got);
    }
    std::fclose(in);
    std::FILE* out = ORVANTIS_OPEN(argv[2], ORVANTIS_MODE("wb"));
    if (out == nullptr) {
        return fail("File open failed\n");
    }
    const bool written = std::fwrite(image.data(), 1, image.size(), out) == image.size();
    if (std::fclose(out) != 0 || !written) {
        return fail("File write failed\n");
    }
    return 0;
}
