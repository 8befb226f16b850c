#include "support/fixtures.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace orvantis::testing {

void put_u32(Bytes& bytes, std::size_t offset, std::uint32_t value) {
    if (bytes.size() < offset + 4) {
        bytes.resize(offset + 4);
    }
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

Bytes make_texture(const TextureSpec& spec) {
    Bytes bytes(100, 0);
    const std::string name = "test/tile";
    std::copy(name.begin(), name.end(), bytes.begin());
    put_u32(bytes, 32, spec.width);
    put_u32(bytes, 36, spec.height);
    const std::uint32_t pixels = spec.width * spec.height;
    put_u32(bytes, 40, spec.first_offset);
    put_u32(bytes, 44, spec.first_offset + pixels);
    put_u32(bytes, 48, spec.first_offset + pixels + pixels / 4);
    put_u32(bytes, 52, spec.first_offset + pixels + pixels / 4 + pixels / 16);
    const std::string anim = "test/next";
    std::copy(anim.begin(), anim.end(), bytes.begin() + 56);
    put_u32(bytes, 88, 0x11223344);
    put_u32(bytes, 92, 0x55667788);
    put_u32(bytes, 96, 0x99AABBCC);
    // An offset inside the header lays the indices over it.
    const std::size_t image_end = spec.first_offset + spec.indices.size();
    if (bytes.size() < image_end) {
        bytes.resize(image_end, 0);
    }
    std::copy(spec.indices.begin(), spec.indices.end(), bytes.begin() + spec.first_offset);
    bytes.insert(bytes.end(), spec.after_image.begin(), spec.after_image.end());
    return bytes;
}

std::uint8_t test_red(unsigned index) { return static_cast<std::uint8_t>(index); }
std::uint8_t test_green(unsigned index) { return static_cast<std::uint8_t>(255 - index); }
std::uint8_t test_blue(unsigned index) {
    return static_cast<std::uint8_t>((index * 37 + 11) % 256);
}

std::string test_palette_text() {
    std::ostringstream text;
    for (unsigned i = 0; i < 256; ++i) {
        text << unsigned{test_red(i)} << ' ' << unsigned{test_green(i)} << ' '
             << unsigned{test_blue(i)} << '\n';
    }
    return text.str();
}

std::string numbered_palette(unsigned count) {
    std::string text;
    for (unsigned i = 0; i < count; ++i) {
        text +=
            std::to_string(i) + " " + std::to_string(i + 1) + " " + std::to_string(i + 2) + "\n";
    }
    return text;
}

Bytes expected_tga(std::uint16_t width, std::uint16_t height, const Bytes& indices) {
    Bytes bytes = {0, 0, 2, 0, 0, 0, 0, 24, 0, 0, 0, 0};
    bytes.push_back(static_cast<std::uint8_t>(width & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(width >> 8));
    bytes.push_back(static_cast<std::uint8_t>(height & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(height >> 8));
    bytes.push_back(24);
    bytes.push_back(0x20);
    for (std::uint8_t index : indices) {
        if (index == 255) {
            bytes.insert(bytes.end(), {0, 0, 0});
        } else {
            bytes.insert(bytes.end(), {test_blue(index), test_green(index), test_red(index)});
        }
    }
    return bytes;
}

Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

void write_file(const std::filesystem::path& path, const std::string& text) {
    write_file(path, Bytes(text.begin(), text.end()));
}

TempDir::TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "orvantis-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a temporary directory");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string orvantis_path() { return ORVANTIS_EXECUTABLE; }

std::string banner() {
    return "Orvantis\t\t\t\t  Version 1.0\n"
           "\t\t\t\t20 December 2026, by the Orvantis developers\n\n";
}

namespace {

std::string slurp(const std::filesystem::path& path) {
    const Bytes bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

} // namespace

RunResult run_orvantis(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                       const RunOptions& options) {
    TempDir capture;
    const std::string out_path = (capture / "stdout").string();
    const std::string err_path = (capture / "stderr").string();
    const std::string program = orvantis_path();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err =
            options.merge_output ? out : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(cwd.c_str()) != 0) {
            _exit(127);
        }
        if (options.address_space_limit != 0) {
            const rlimit limit{options.address_space_limit, options.address_space_limit};
            setrlimit(RLIMIT_AS, &limit);
        }
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int wait_status = 0;
    if (waitpid(child, &wait_status, 0) != child) {
        throw std::runtime_error("waitpid failed");
    }
    RunResult result;
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    result.out = slurp(out_path);
    if (!options.merge_output) {
        result.err = slurp(err_path);
    }
    return result;
}

} // namespace orvantis::testing
