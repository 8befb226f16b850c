#pragma once

// Builders for the small textures and palettes the tests use, and a runner
// that starts the built converter the way a user's shell would.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvantis::testing {

using Bytes = std::vector<std::uint8_t>;

// The backend of systems without one of their own writes every output in
// place, as "wb" does, and the tests then hold it to that.
#ifdef ORVANTIS_OUTPUT_IN_PLACE
inline constexpr bool output_in_place = true;
#else
inline constexpr bool output_in_place = false;
#endif

// Whether part is the start of whole.
bool is_prefix(const Bytes& part, const Bytes& whole);

struct TextureSpec {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t first_offset = 100;
    Bytes indices{};     // written at first_offset
    Bytes after_image{}; // written after the indices: the smaller mip levels
};

// A 100-byte header, a named texture, the indices at first_offset (zero
// filled from the header up to it) and the bytes after.
Bytes make_texture(const TextureSpec& spec);

// Indices drawn at random from a fixed seed, the same on every run.
Bytes random_indices(std::size_t count, unsigned seed);

// Little-endian 32-bit value at offset, growing the bytes as needed.
void put_u32(Bytes& bytes, std::size_t offset, std::uint32_t value);

// The test palette: every index its own colour, with red, green and blue all
// different, so that a swapped channel or a wrong index shows.
std::uint8_t test_red(unsigned index);
std::uint8_t test_green(unsigned index);
std::uint8_t test_blue(unsigned index);
std::string test_palette_text();

// Lines "i i+1 i+2" for i from 0, so every line shows where it landed.
std::string numbered_palette(unsigned count);

// The TGA bytes a correct conversion gives for these indices under the test
// palette (entry 255 black).
Bytes expected_tga(std::uint16_t width, std::uint16_t height, const Bytes& indices);

// The names in an open directory, "." and ".." left out, in sorted order;
// listed, where given, says whether the directory could be read at all.
std::vector<std::string> entry_names(int directory, bool* listed = nullptr);
// The same of the directory at a path; "(none)" where it cannot be opened,
// so that a directory gone does not pass for an empty one.
std::vector<std::string> names_in(const std::filesystem::path& directory);

Bytes bytes_of(std::string_view text);

// A device node made in dir as a copy of the system's node (such as
// "/dev/full"), so that a test may write to a device, and a fault may do its
// worst there, without touching the machine's own. Empty where it cannot be
// made or opened here: mknod needs root, and a nodev mount refuses it.
std::filesystem::path copy_of_device(const std::filesystem::path& dir, const std::string& name,
                                     const char* system_node);

// Writes bytes into a pipe, whose writing end descriptor is, piece bytes at
// a time (all at once for 0), each only once the pipe is empty: each read at
// the other end then takes at most the one piece waiting, however fast either
// side runs. Stops early once the other end is closed.
void feed_in_pieces(int descriptor, const Bytes& bytes, std::size_t piece);

Bytes read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const Bytes& bytes);
void write_file(const std::filesystem::path& path, const std::string& text);

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes: immutable and append-only
// attributes are cleared first, and paths longer than PATH_MAX are removed
// piece by piece.
class TempDir {
  public:
    TempDir();
    // In parent, with mode 0755 less the umask, where chmod may be refused.
    explicit TempDir(const std::filesystem::path& parent);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// A user and group to run as, with no supplementary groups.
struct Identity {
    unsigned uid = 0;
    unsigned gid = 0;
};

// A descriptor the run gets besides its standard streams: the test's own
// descriptor `from`, seen by the program as `number`.
struct ExtraDescriptor {
    int number = -1;
    int from = -1;
};

struct RunOptions {
    bool merge_output = false;             // standard error into standard output
    std::uint64_t address_space_limit = 0; // bytes, 0 for none
    std::uint64_t file_size_limit = 0;     // bytes, 0 for none
    // Standard input carries these bytes through a pipe; otherwise it is
    // /dev/null.
    std::optional<Bytes> input{};
    // With a piece size, the input is written that many bytes at a time with
    // a pause after each, so that the converter finds the pipe empty and its
    // reads come back short.
    std::size_t input_piece = 0;
    std::chrono::milliseconds input_pause{0};
    // Instead of the pause, each piece waits until the converter has taken
    // the last (feed_in_pieces); with no piece size the input goes at once.
    bool input_when_drained = false;
    // Seconds after which SIGALRM ends the run, 0 for none: a converter that
    // hangs fails its test instead of stopping the suite.
    unsigned time_limit_seconds = 0;
    // Standard output goes to this file, opened as a shell's ">" does,
    // instead of being captured.
    std::filesystem::path output_file{};
    // Standard error goes to this file, opened as a shell's "2>" does.
    std::filesystem::path error_file{};
    // Runs as this user and group (the tests must run as root for that).
    std::optional<Identity> user{};
    std::vector<ExtraDescriptor> descriptors{};
    // A library put in front of the C library with LD_PRELOAD (in a build
    // with the sanitizers, in front of their run-time library too), and
    // variables added to the environment ("NAME=value"), each in place of
    // one of the same name.
    std::filesystem::path preload{};
    std::vector<std::string> environment{};
    // The root directory of the run (root only); the working directory and
    // the program are then paths inside it.
    std::filesystem::path root{};
    // The program to run instead of the converter.
    std::string program{};
    // The mask for the files the run creates; the test's own if unset.
    std::optional<unsigned> umask{};
    // Called on a thread of its own with the process id while it runs,
    // before it is waited for; it must return once the process has ended
    // (see has_ended).
    std::function<void(int)> while_running{};
};

struct RunResult {
    int status = -1; // the exit status, 0 to 255; -1 if the process did not exit
    std::string out;
    std::string err;
};

// Runs the converter with argv[0] as its program path, in directory cwd.
RunResult run_orvantis(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                       const RunOptions& options = {});

// Starts the converter with its output streams on /dev/null and returns at
// once; wait_for then gives its exit status, or -1 if a signal ended it.
int start_orvantis(const std::filesystem::path& cwd, const std::vector<std::string>& args);
int wait_for(int process);
// Whether a started process has ended, without waiting for it.
bool has_ended(int process);

// The program path the runner passes as argv[0].
std::string orvantis_path();
// The program that writes a given image with "wb" (tests/support/wb_reference.cpp).
std::string wb_reference_path();

// The banner every run prints first.
std::string banner();

} // namespace orvantis::testing
