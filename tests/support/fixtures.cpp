#include "support/fixtures.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/capability.h>
#endif

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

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

#ifdef __linux__
// Leaves the capabilities that let root ignore file permissions. Dropped
// from the bounding set, since running a program as root gives back every
// capability that the set still holds.
void drop_file_privileges() {
    for (int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
        if (prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0 && errno != EPERM) {
            _exit(126);
        }
    }
}
#endif

std::vector<char*> argument_vector(const std::string& program,
                                   const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    return argv;
}

std::string drain(int descriptor) {
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t got = read(descriptor, chunk, sizeof chunk);
        if (got > 0) {
            text.append(chunk, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    close(descriptor);
    return text;
}

} // namespace

RunResult run_orvantis(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                       const RunOptions& options) {
    const std::string program = orvantis_path();
    std::vector<char*> argv = argument_vector(program, args);
    // Pipes, not files, so that a file-size limit on the run does not
    // reach what it prints.
    int out_pipe[2];
    int err_pipe[2];
    int in_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0 || pipe(in_pipe) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        int out = out_pipe[1];
        if (!options.output_file.empty()) {
            out = open(options.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        }
        const int err = options.merge_output ? out : err_pipe[1];
        const int in = options.input ? in_pipe[0] : open("/dev/null", O_RDONLY);
        if (out < 0 || in < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || dup2(in, 0) < 0 ||
            chdir(cwd.c_str()) != 0) {
            _exit(127);
        }
        for (int descriptor :
             {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], in_pipe[0], in_pipe[1]}) {
            close(descriptor);
        }
        if (options.address_space_limit != 0) {
            const rlimit limit{options.address_space_limit, options.address_space_limit};
            setrlimit(RLIMIT_AS, &limit);
        }
        if (options.file_size_limit != 0) {
            const rlimit limit{options.file_size_limit, options.file_size_limit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
#ifdef __linux__
        if (options.unprivileged) {
            drop_file_privileges();
        }
#endif
        if (options.time_limit_seconds != 0) {
            alarm(options.time_limit_seconds); // kept across execv
        }
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    close(in_pipe[0]);
    // A converter that stops reading its input must not end the tests.
    std::signal(SIGPIPE, SIG_IGN);
    std::thread feeder([&] {
        if (options.input) {
            // The converter may stop reading early; the rest is not wanted.
            const Bytes& bytes = *options.input;
            const std::size_t piece = options.input_piece != 0 ? options.input_piece : bytes.size();
            std::size_t done = 0;
            while (done < bytes.size()) {
                const std::size_t ask = std::min(piece, bytes.size() - done);
                const ssize_t put = write(in_pipe[1], bytes.data() + done, ask);
                if (put <= 0) {
                    break;
                }
                done += static_cast<std::size_t>(put);
                if (options.input_piece != 0) {
                    std::this_thread::sleep_for(options.input_pause);
                }
            }
        }
        close(in_pipe[1]);
    });
    std::thread error_reader;
    RunResult result;
    error_reader = std::thread([&] { result.err = drain(err_pipe[0]); });
    result.out = drain(out_pipe[0]);
    error_reader.join();
    feeder.join();
    result.status = wait_for(child);
    return result;
}

int start_orvantis(const std::filesystem::path& cwd, const std::vector<std::string>& args) {
    const std::string program = orvantis_path();
    std::vector<char*> argv = argument_vector(program, args);
    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        const int null = open("/dev/null", O_RDWR);
        if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0 ||
            chdir(cwd.c_str()) != 0) {
            _exit(127);
        }
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    return child;
}

int wait_for(int process) {
    int wait_status = 0;
    while (waitpid(process, &wait_status, 0) != process) {
        if (errno != EINTR) {
            throw std::runtime_error("waitpid failed");
        }
    }
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

} // namespace orvantis::testing
