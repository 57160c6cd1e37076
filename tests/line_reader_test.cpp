// The line reader: the line rule whatever the buffering and however it
// takes bytes, handing unread bytes back to the stream, and a read that
// fails.

#include "line_reader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <ios>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "job.h"
#include "trickle_buffer.h"

namespace {

using namespace std::string_literals;

// Runs LineReader over small refills, a real file, lines of megabytes and a buffer that throws,
// and compares what it hands out with lines written down beforehand. The whole-input tests drain
// the reader through lines_of under both takings, then ask for its line count, end or failure
// state. The give-back tests share one buffer between a reader and an istream, so the reader must
// return its unread bytes before the stream reads on. The last test sends a failed read through
// run_job and expects a JobError.
constexpr LineReader::Taking kTakings[] = {LineReader::Taking::kGivingBack,
                                           LineReader::Taking::kToTheEnd};

std::string taking_name(LineReader::Taking taking) {
  return taking == LineReader::Taking::kGivingBack ? "giving back" : "to the end";
}

// Copies each view into a string of its own before the next call, so the result does not depend on
// how long a view stays good.
std::vector<std::string> lines_of(LineReader& reader) {
  std::vector<std::string> lines;
  std::string_view line;
  while (reader.next(line)) lines.emplace_back(line);
  return lines;
}

TEST(LineReader, AppliesTheLineRuleWhateverTheBuffering) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
  };
  // At 100000 bytes it is longer than the largest refill below, 1 << 16 = 65536.
  const std::string long_line(100000, 'x');
  // The s suffix in the NUL case keeps the bytes after the NUL; a plain literal turned into a
  // std::string would stop there.
  const Case cases[] = {
      {"empty input", "", {}},
      {"one line feed is one empty line", "\n", {""}},
      {"last line without a line feed", "a\nb", {"a", "b"}},
      {"one carriage return before a line feed is dropped", "a\r\n\r\nb\r\r\n", {"a", "", "b\r"}},
      {"a carriage return elsewhere is data", "a\rb\n\rc\n", {"a\rb", "\rc"}},
      {"a carriage return that ends the input is data", "a\r\nb\r", {"a", "b\r"}},
      {"NUL bytes and Ctrl-Z are data", "a\0b\n\x1a\n"s, {"a\0b"s, "\x1a"}},
      {"a line longer than any chunk", "x\n" + long_line + "\ny", {"x", long_line, "y"}},
  };
  for (const Case& c : cases) {
    for (std::size_t size :
         {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{1} << 16}) {
      for (LineReader::Taking taking : kTakings) {
        SCOPED_TRACE(c.name + " in refills of "s + std::to_string(size) + ", " +
                     taking_name(taking));
        TrickleBuffer buffer(c.text, size);
        LineReader reader(buffer, taking);
        EXPECT_EQ(lines_of(reader), c.lines);
        // Checked after lines_of has drained the reader, when the count must equal the lines
        // handed out: 0 for empty input.
        EXPECT_EQ(reader.line_number(), c.lines.size());
        EXPECT_FALSE(reader.failed());
      }
    }
  }
}

// A file buffer reads a request larger than its own buffer straight into
// the reader's chunk, after handing out what it held: the bytes on either
// side of that seam, and of every line that spans fills, must all arrive.
TEST(LineReader, ReadsAFileWholeThroughItsOwnBufferAndPastIt) {
  std::string text;
  std::vector<std::string> lines;
  for (int r = 0; r < 60000; ++r) {
    lines.push_back(std::string(static_cast<std::size_t>(r % 97), static_cast<char>('a' + r % 26)) +
                    std::to_string(r));
  }
  // 3 MiB, twelve times the largest file buffer tried (1 << 18 bytes).
  lines[30000] = std::string(3 << 20, 'x');
  for (std::size_t r = 0; r < lines.size(); ++r) text += lines[r] + (r % 3 == 0 ? "\r\n" : "\n");
  const std::string path = ::testing::TempDir() + "line_reader_whole_file.txt";
  {
    // The scope closes the file, so all of the text is written out before it is read back.
    std::ofstream out(path, std::ios::binary);
    out << text;
  }
  for (std::size_t buffer_size : {std::size_t{7}, std::size_t{1} << 16, std::size_t{1} << 18}) {
    for (LineReader::Taking taking : kTakings) {
      SCOPED_TRACE("a file buffer of " + std::to_string(buffer_size) + " bytes, " +
                   taking_name(taking));
      // Declared before the filebuf, which uses this memory until it is destroyed. The buffer is
      // set before open, as some libraries ignore it afterwards.
      std::vector<char> storage(buffer_size);
      std::filebuf file;
      file.pubsetbuf(storage.data(), static_cast<std::streamsize>(storage.size()));
      ASSERT_NE(file.open(path, std::ios::in | std::ios::binary), nullptr);
      LineReader reader(file, taking);
      const std::vector<std::string> got = lines_of(reader);
      // Must stop the test on a mismatch, because the loop below indexes got by the positions in
      // lines.
      ASSERT_EQ(got.size(), lines.size());
      for (std::size_t r = 0; r < lines.size(); ++r) {
        // Stops at the first difference and prints only its number, counted from 1, not a line
        // that may be megabytes long.
        if (got[r] != lines[r]) FAIL() << "line " << r + 1 << " differs";
      }
      EXPECT_TRUE(reader.at_end());
    }
  }
  std::remove(path.c_str());
}

TEST(LineReader, GivesBackWhatItDidNotHandOut) {
  std::string text = "first\r\nsecond\n";
  // The rows bring the text to 14 + 16890 = 16904 bytes, more than four refills of 4096, so plenty
  // is still unread after two lines.
  for (int r = 0; r < 2000; ++r) text += "row " + std::to_string(r) + "\n";
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    SCOPED_TRACE(size);
    TrickleBuffer buffer(text, size);
    std::istream in(&buffer);
    {
      LineReader reader(buffer);
      std::string_view line;
      ASSERT_TRUE(reader.next(line));
      EXPECT_EQ(line, "first");
      ASSERT_TRUE(reader.next(line));
      EXPECT_EQ(line, "second");
      // Has to come before the getline below: the stream reads from the same buffer and would
      // otherwise miss the bytes the reader had taken.
      ASSERT_TRUE(reader.give_back());
    }
    // The stream goes on right after the last line handed out.
    std::string rest;
    ASSERT_TRUE(std::getline(in, rest));
    EXPECT_EQ(rest, "row 0");
  }
}

// Lines of many megabytes make the chunk grow well past its usual size, and
// shrink back once the lines are short again; neither may lose or move a
// byte, nor what give_back returns after them.
TEST(LineReader, LinesOfMegabytesComeWholeAndTheShortOnesAfterThem) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string line_break;
  };
  const std::string long_a(12 << 20, 'a');
  std::string long_b(5 << 20, 'b');
  // A carriage return in mid-line is data, so it must come through, here at offset 2621440.
  long_b[long_b.size() / 2] = '\r';
  const Case cases[] = {
      {"a long line between short ones", {"x", long_a, "y", "z"}, "\n"},
      {"long lines back to back, the second shorter", {long_a, long_b, "y", "z"}, "\n"},
      {"long lines back to back, the second longer", {long_b, long_a, "y", "z"}, "\r\n"},
  };
  for (const Case& c : cases) {
    std::string text;
    for (const std::string& line : c.lines) text += line + c.line_break;
    // Stays unread by the reader, so that the stream can show where give_back left off.
    text += "rest\n";
    for (std::size_t size : {std::size_t{1} << 12, std::size_t{1} << 18}) {
      SCOPED_TRACE(c.name + " in refills of "s + std::to_string(size));
      TrickleBuffer buffer(text, size);
      std::istream in(&buffer);
      {
        LineReader reader(buffer);
        std::string_view line;
        for (const std::string& want : c.lines) {
          ASSERT_TRUE(reader.next(line));
          ASSERT_EQ(line.size(), want.size());
          // Compared as a bool, so that a failure does not print megabytes.
          EXPECT_TRUE(line == want);
        }
        ASSERT_TRUE(reader.give_back());
      }
      std::string rest;
      ASSERT_TRUE(std::getline(in, rest));
      EXPECT_EQ(rest, "rest");
    }
  }
}

// Hands out `text` and then fails, as a file buffer does on a read error.
class FailingBuffer : public std::streambuf {
 public:
  // The get area points into text_ itself, so the string must stay unchanged while the buffer is
  // read. It covers the whole text, so underflow runs only once every byte is consumed.
  explicit FailingBuffer(std::string text) : text_(std::move(text)) {
    setg(text_.data(), text_.data(), text_.data() + text_.size());
  }

 protected:
  // Sets errno before throwing, since the tests expect the reader to report EIO.
  int_type underflow() override {
    errno = EIO;
    throw std::ios_base::failure("read error");
  }

 private:
  std::string text_;
};

// "cut" lacks a line feed, but the input failed instead of ending, so it does not count as a last
// line the way "b" in "a\nb" does. The exception must not leave next(), which just returns false.
TEST(LineReader, ReportsAFailedReadAndHandsOutNoCutLine) {
  FailingBuffer buffer("whole\ncut");
  LineReader reader(buffer);
  EXPECT_EQ(lines_of(reader), std::vector<std::string>{"whole"});
  EXPECT_TRUE(reader.failed());
  EXPECT_EQ(reader.error_number(), EIO);
}

TEST(LineReader, AFailedReadStopsTheJob) {
  // The text holds a complete table and ends at a line feed, so only the failed read tells the job
  // that more might have followed.
  FailingBuffer buffer("R\nR(A int)\n1\n");
  std::istream job(&buffer);
  std::ostringstream report;
  try {
    run_job(job, report);
    FAIL() << "the job ran to the end";
  } catch (const JobError& error) {
    // The error must be laid to the job being read, not to the report being written.
    EXPECT_EQ(error.stream(), JobError::Stream::kJob);
    EXPECT_STREQ(error.what(), "read failed: Input/output error");
  }
}

}  // namespace
