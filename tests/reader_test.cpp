#include "reading/reader.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"

namespace orvantis {
namespace {

using testing::Bytes;
using testing::bytes_of;
using testing::TempDir;

std::vector<int> read_all(Reader& in) {
    std::vector<int> got;
    for (int byte = in.read_byte(); byte != end_of_file; byte = in.read_byte()) {
        got.push_back(byte);
    }
    return got;
}

std::vector<int> ints_of(const std::string& text) {
    return std::vector<int>(text.begin(), text.end());
}

// The same reading from memory and from a file, so both paths are covered.
class Source : public ::testing::TestWithParam<bool> {
  protected:
    Reader open(const Bytes& bytes, ReadMode mode) {
        if (!GetParam()) {
            return Reader::from_bytes(bytes, mode);
        }
        const auto path = dir_ / ("input" + std::to_string(count_++));
        testing::write_file(path, bytes);
        auto reader = Reader::open(path.c_str(), mode);
        EXPECT_TRUE(reader.has_value());
        return std::move(*reader);
    }

  private:
    TempDir dir_;
    int count_ = 0;
};

std::string source_name(const ::testing::TestParamInfo<bool>& param_info) {
    return param_info.param ? "file" : "memory";
}

INSTANTIATE_TEST_SUITE_P(MemoryAndFile, Source, ::testing::Bool(), source_name);

TEST_P(Source, TextModeTranslatesLikeAWindowsTextStream) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"a\r\nb\r\n", "a\nb\n"},
        {"a\rb", "a\rb"},   // a lone CR stays
        {"a\r", "a\r"},     // also at the very end
        {"\r\r\n", "\r\n"}, // only the CR before the LF goes
        {"ab\x1a"
         "cd\n",
         "ab"}, // Ctrl-Z ends the file
        {"\x1a", ""},
        {"x\r\x1a\n", "x\r"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        Reader in = open(bytes_of(c.input), ReadMode::text);
        EXPECT_EQ(read_all(in), ints_of(c.expected))
            << "input " << ::testing::PrintToString(c.input);
        EXPECT_EQ(in.read_byte(), end_of_file) << "end of file stays";
    }
}

TEST_P(Source, BinaryModeKeepsEveryByte) {
    const std::string input = "a\r\n\x1a\xff\r";
    Reader in = open(bytes_of(input), ReadMode::binary);
    std::vector<int> expected;
    for (char c : input) {
        expected.push_back(static_cast<unsigned char>(c));
    }
    EXPECT_EQ(read_all(in), expected);
}

TEST_P(Source, CrLfSplitAcrossTheBufferReadsAsOneLineFeed) {
    std::string input(65535, 'x');
    input += "\r\ny";
    Reader in = open(bytes_of(input), ReadMode::text);
    const std::vector<int> got = read_all(in);
    ASSERT_EQ(got.size(), 65537U);
    EXPECT_EQ(got[65534], 'x');
    EXPECT_EQ(got[65535], '\n');
    EXPECT_EQ(got[65536], 'y');
}

TEST_P(Source, ReadLineStopsAfterLineFeedOrCapacity) {
    Reader in = open(bytes_of("0123456789abcdefgh\nxy\n\nlast"), ReadMode::text);
    char line[16];
    ASSERT_TRUE(in.read_line(line, sizeof line));
    EXPECT_STREQ(line, "0123456789abcde");
    ASSERT_TRUE(in.read_line(line, sizeof line));
    EXPECT_STREQ(line, "fgh\n");
    ASSERT_TRUE(in.read_line(line, sizeof line));
    EXPECT_STREQ(line, "xy\n");
    ASSERT_TRUE(in.read_line(line, sizeof line));
    EXPECT_STREQ(line, "\n");
    ASSERT_TRUE(in.read_line(line, sizeof line));
    EXPECT_STREQ(line, "last");
    // At end of file the line is left exactly as it was.
    std::string before(line, sizeof line);
    EXPECT_FALSE(in.read_line(line, sizeof line));
    EXPECT_EQ(std::string(line, sizeof line), before);
}

TEST_P(Source, RecordsAndSeeksGiveTheFileBytes) {
    Bytes data(200000);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    }
    Reader in = open(data, ReadMode::binary);
    Bytes head(100);
    ASSERT_EQ(in.read_record(head.data(), head.size()), 100U);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), data.begin()));

    // Backwards inside what was read, then a large record across buffers.
    ASSERT_TRUE(in.seek(10));
    Bytes big(150000);
    ASSERT_EQ(in.read_record(big.data(), big.size()), big.size());
    EXPECT_TRUE(std::equal(big.begin(), big.end(), data.begin() + 10));
    EXPECT_EQ(in.read_byte(), data[150010]);

    // A record that runs past the end gives what there is.
    ASSERT_TRUE(in.seek(199990));
    Bytes tail(50, 0xEE);
    EXPECT_EQ(in.read_record(tail.data(), tail.size()), 10U);
    EXPECT_TRUE(std::equal(tail.begin(), tail.begin() + 10, data.begin() + 199990));

    // Forwards and backwards far from the buffer.
    ASSERT_TRUE(in.seek(3));
    EXPECT_EQ(in.read_byte(), data[3]);
    ASSERT_TRUE(in.seek(180000));
    EXPECT_EQ(in.read_byte(), data[180000]);
}

// A record larger than the buffer goes past it: a seek back inside that
// record must read the file again, not the buffer.
TEST_P(Source, SeekBackInsideARecordLargerThanTheBuffer) {
    Bytes data(300000);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i * 11 + i / 512);
    }
    for (std::size_t back :
         {std::size_t{1000}, std::size_t{100000}, std::size_t{170000}, std::size_t{180099}}) {
        Reader in = open(data, ReadMode::binary);
        Bytes head(100);
        ASSERT_EQ(in.read_record(head.data(), head.size()), head.size());
        Bytes record(180000);
        ASSERT_EQ(in.read_record(record.data(), record.size()), record.size());
        EXPECT_TRUE(std::equal(record.begin(), record.end(), data.begin() + 100));
        EXPECT_EQ(in.read_byte(), data[180100]);
        ASSERT_TRUE(in.seek(back)) << back;
        Bytes again(500);
        ASSERT_EQ(in.read_record(again.data(), again.size()), again.size()) << back;
        EXPECT_TRUE(std::equal(again.begin(), again.end(), data.begin() + static_cast<long>(back)))
            << back;
    }
}

TEST_P(Source, SeekAtOrPastTheEndReadsEndOfFile) {
    const Bytes data = {1, 2, 3};
    for (std::uint64_t position : {std::uint64_t{3}, std::uint64_t{4}, std::uint64_t{0x80000000},
                                   std::uint64_t{0xFFFFFFFF}}) {
        Reader in = open(data, ReadMode::binary);
        in.seek(position);
        EXPECT_EQ(in.read_byte(), end_of_file) << position;
        std::uint8_t byte = 0;
        EXPECT_EQ(in.read_record(&byte, 1), 0U) << position;
    }
}

TEST(Reader, DirectoriesAndMissingFilesDoNotOpen) {
    TempDir dir;
    for (ReadMode mode : {ReadMode::binary, ReadMode::text}) {
        EXPECT_FALSE(Reader::open(dir.path().c_str(), mode).has_value());
    }
    EXPECT_FALSE(Reader::open((dir / "missing").c_str(), ReadMode::binary).has_value());
}

// A pipe cannot seek: a position ahead is reached by reading, one behind
// that the buffer still holds is found in it, and one behind that is gone.
TEST(Reader, PipeSeeksForwardByReading) {
    Bytes data(300000);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i * 13 + i / 1000);
    }
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    std::thread writer([&] {
        const ssize_t put = write(ends[1], data.data(), data.size());
        EXPECT_EQ(put, static_cast<ssize_t>(data.size()));
        close(ends[1]);
    });
    auto in = Reader::open(("/dev/fd/" + std::to_string(ends[0])).c_str(), ReadMode::binary);
    close(ends[0]);
    ASSERT_TRUE(in.has_value());
    EXPECT_EQ(in->read_byte(), data[0]);
    ASSERT_TRUE(in->seek(200000));
    EXPECT_EQ(in->read_byte(), data[200000]);
    ASSERT_TRUE(in->seek(200000 - 5));
    EXPECT_EQ(in->read_byte(), data[200000 - 5]);
    EXPECT_FALSE(in->seek(100));
    EXPECT_EQ(in->read_byte(), end_of_file);
    // The refusal leaves the pipe where it was: a position ahead, past what
    // the buffer holds, is still reached by reading, and read from there.
    ASSERT_TRUE(in->seek(270000));
    Bytes ahead(1000);
    ASSERT_EQ(in->read_record(ahead.data(), ahead.size()), ahead.size());
    EXPECT_TRUE(std::equal(ahead.begin(), ahead.end(), data.begin() + 270000));
    // Past the end of what the pipe carries: end of file, not a failure.
    EXPECT_TRUE(in->seek(400000));
    EXPECT_EQ(in->read_byte(), end_of_file);
    writer.join();
}

// The reader over a pipe fed in pieces by a thread; whatever the test reads,
// the rest is read before the writer is joined, so that it never waits.
class PipeFeed {
  public:
    PipeFeed(const Bytes& bytes, std::size_t piece) {
        EXPECT_EQ(pipe(ends_), 0);
        writer_ = std::thread([this, &bytes, piece] {
            testing::feed_in_pieces(ends_[1], bytes, piece);
            close(ends_[1]);
        });
        auto opened =
            Reader::open(("/dev/fd/" + std::to_string(ends_[0])).c_str(), ReadMode::binary);
        close(ends_[0]);
        if (opened) {
            reader_.emplace(std::move(*opened));
        }
        EXPECT_TRUE(reader_.has_value());
    }
    ~PipeFeed() {
        if (reader_) {
            while (reader_->read_byte() != end_of_file) {
            }
        }
        // A reader that stopped early closes its end, and the writer stops.
        reader_.reset();
        writer_.join();
    }
    PipeFeed(const PipeFeed&) = delete;
    PipeFeed& operator=(const PipeFeed&) = delete;
    Reader& reader() { return *reader_; }

  private:
    int ends_[2] = {-1, -1};
    std::thread writer_;
    std::optional<Reader> reader_;
};

// As the converter reads a texture: the 100-byte header, a seek to the
// image, the image.
Bytes header_then_image(Reader& in, std::uint64_t offset, std::size_t size) {
    Bytes header(100);
    EXPECT_EQ(in.read_record(header.data(), header.size()), header.size());
    EXPECT_TRUE(in.seek(offset));
    Bytes image(size);
    image.resize(in.read_record(image.data(), image.size()));
    return image;
}

// Whatever pieces a pipe hands the bytes over in, a seek back into the
// header finds them: the image is the one the same file gives, and the one
// at that offset of the bytes.
TEST(Reader, PipeGivesTheImageTheFileGivesInEveryPieceSize) {
    Bytes data(190);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i * 29 + 3);
    }
    TempDir dir;
    testing::write_file(dir / "texture", data);
    constexpr std::size_t image_size = 84;
    for (std::uint64_t offset : {0U, 50U, 99U, 100U, 101U}) {
        const auto from = data.begin() + static_cast<std::ptrdiff_t>(offset);
        const Bytes expected(from, from + image_size);
        auto file = Reader::open((dir / "texture").c_str(), ReadMode::binary);
        ASSERT_TRUE(file.has_value());
        EXPECT_EQ(header_then_image(*file, offset, image_size), expected) << "file, " << offset;
        for (std::size_t piece : {0U, 1U, 7U, 50U, 99U}) {
            PipeFeed feed(data, piece);
            EXPECT_EQ(header_then_image(feed.reader(), offset, image_size), expected)
                << "offset " << offset << ", pieces of " << piece;
        }
    }
}

// The bytes stay for as long as the buffer has room: a record of all of it
// from a pipe is kept, not read past the buffer.
TEST(Reader, PipeKeepsItsFirst64KiB) {
    Bytes data(70000);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i * 31 + i / 700);
    }
    PipeFeed feed(data, 4093);
    Bytes record(65536);
    ASSERT_EQ(feed.reader().read_record(record.data(), record.size()), record.size());
    EXPECT_TRUE(std::equal(record.begin(), record.end(), data.begin()));
    ASSERT_TRUE(feed.reader().seek(1));
    Bytes again(100);
    ASSERT_EQ(feed.reader().read_record(again.data(), again.size()), again.size());
    EXPECT_TRUE(std::equal(again.begin(), again.end(), data.begin() + 1));
}

} // namespace
} // namespace orvantis
