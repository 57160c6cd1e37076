// A whole job on streams: the job file's framing, the report's framing, and
// what stops a job.

#include "job.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

#include "join.h"

namespace {

using namespace std::string_literals;

std::string report_of(const std::string& job_text, const JobLimits& limits = JobLimits()) {
  std::istringstream job(job_text);
  std::ostringstream report;
  run_job(job, report, limits);
  return report.str();
}

TEST(RunJob, FramesTheReport) {
  struct Case {
    const char *name, *job, *report;
  };
  const Case cases[] = {
      {"worked example",
       "R, S, T\nR(A int, B char(10))\n1,x\n2,y\n\nS(B char(10), C int)\nx,5\n"
       "x,6\nz,7\n\nT(D int)\n8\n",
       "R, S, T\n\nR(A int, B char(10))\n1 x \n2 y \n\nS(B char(10), C int)\n"
       "x 5 \nx 6 \nz 7 \n\nT(D int)\n8 \n\n"
       "result(A int, B char(10), C int, D int)\n1 x 5 8 \n1 x 6 8 \n\n"},
      {"one table is printed twice under its name", "R\nR(A int)\n1\n",
       "R\n\nR(A int)\n1 \n\nR(A int)\n1 \n\n"},
      {"job line without spaces", "R,S\nR(A int)\n1\n\nS(B int)\n2\n3\n",
       "R,S\n\nR(A int)\n1 \n\nS(B int)\n2 \n3 \n\n"
       "result(A int, B int)\n1 2 \n1 3 \n\n"},
      {"third table shares an attribute with the first only",
       "R, S, T\nR(A int, B int)\n1,2\n7,8\n\nS(C int)\n3\n\nT(A int, D int)\n"
       "1,4\n9,5\n",
       "R, S, T\n\nR(A int, B int)\n1 2 \n7 8 \n\nS(C int)\n3 \n\n"
       "T(A int, D int)\n1 4 \n9 5 \n\nresult(A int, B int, C int, D int)\n"
       "1 2 3 4 \n\n"},
      {"a block without an empty line before it joins the previous one",
       "R, S\nR(A int)\n1\nS(B int)\n\nT(C int)\n5\n",
       "R, S\n\nR(A int)\n1 \nS(B int) \n\nT(C int)\n5 \n\n"
       "result(A int, C int)\n1 5 \nS(B int) 5 \n\n"},
      {"many empty lines between blocks", "R, S\n\n\nR(A int)\n1\n\n\n\nS(A int)\n1\n",
       "R, S\n\nR(A int)\n1 \n\nS(A int)\n1 \n\nresult(A int)\n1 \n\n"},
      {"no final line break", "R\nR(A int)\n1\n2", "R\n\nR(A int)\n1 \n2 \n\nR(A int)\n1 \n2 \n\n"},
      {"blocks after the announced ones are not read",
       "R, S\nR(A int)\n1\n\nS(B int)\n2\n\nT(C int)\n3\n\n\xFF\xFE garbage",
       "R, S\n\nR(A int)\n1 \n\nS(B int)\n2 \n\nresult(A int, B int)\n1 2 \n\n"},
      {"CRLF lines", "R, S\r\nR(A int)\r\n1\r\n\r\nS(A int, B int)\r\n1,x\r\n",
       "R, S\n\nR(A int)\n1 \n\nS(A int, B int)\n1 x \n\n"
       "result(A int, B int)\n1 x \n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(report_of(c.job), c.report);
  }
}

TEST(RunJob, StopsWhenTheJobHasFewerTablesThanAnnounced) {
  struct Case {
    const char* name;
    std::string job;
    const char* message;
    std::string report;
  };
  const std::string commas(1000, ',');
  const Case cases[] = {
      {"empty file", "", "the job line names 1 table, the file holds 0", "\n\n"},
      {"only empty lines", "\n\n\n\n", "the job line names 1 table, the file holds 0", "\n\n"},
      {"one block short", "R, S, T\nR(A int)\n1\n\nS(B int)\n\n\n",
       "the job line names 3 tables, the file holds 2", "R, S, T\n\nR(A int)\n1 \n\nS(B int)\n\n"},
      {"a thousand commas", commas + "\nR(A int)\n1\n",
       "the job line names 1001 tables, the file holds 1 (the last block starts at line 2 and "
       "runs to the end of the file; blocks are separated by an empty line)",
       commas + "\n\nR(A int)\n1 \n\n"},
      {"a header straight after a data line", "R, S\nR(A int)\n1\nS(B int)\n2\n",
       "the job line names 2 tables, the file holds 1 (line 4 looks like a header but was read as "
       "a row of the block that starts at line 2; blocks are separated by an empty line)",
       "R, S\n\nR(A int)\n1 \nS(B int) \n2 \n\n"},
      {"the missing empty line is not before the last block",
       "R, S, T\nR(A int)\n1\nS(A int)\n1\n\nT(B int)\n2\n",
       "the job line names 3 tables, the file holds 2 (line 4 looks like a header but was read as "
       "a row of the block that starts at line 2; blocks are separated by an empty line)",
       "R, S, T\n\nR(A int)\n1 \nS(A int) \n1 \n\nT(B int)\n2 \n\n"},
      {"the block starts after the last of many empty lines, and CRLF lines read the same",
       "R, S, T\r\n\r\n\r\nR(A int)\r\n1\r\n\r\n\r\nS(A int)\r\n1\r\nT(B int)\r\n2",
       "the job line names 3 tables, the file holds 2 (line 10 looks like a header but was read "
       "as a row of the block that starts at line 8; blocks are separated by an empty line)",
       "R, S, T\n\nR(A int)\n1 \n\nS(A int)\n1 \nT(B int) \n2 \n\n"},
      {"a header shape in the last line of the file, without a line break",
       "R, S\nR(A int)\nS(A int)",
       "the job line names 2 tables, the file holds 1 (line 3 looks "
       "like a header but was read as a row of the block that starts at line 2; blocks are "
       "separated by an empty line)",
       "R, S\n\nR(A int)\nS(A int) \n\n"},
      {"values with parentheses after a comma, or before none, are not header-shaped",
       "R, S\nR(A int, B char(5))\n1,f(x)\n(2)\nS\n",
       "the job line names 2 tables, the file holds 1 (the last block starts at line 2 and runs "
       "to the end of the file; blocks are separated by an empty line)",
       "R, S\n\nR(A int, B char(5))\n1 f(x) \n(2)  \nS  \n\n"},
      {"a line of spaces between blocks", "R, S\n\nR(A int)\n1\n  \nS(B int)\n2",
       "the job line names 2 tables, the file holds 1 (line 6 looks like a header but was read as "
       "a row of the block that starts at line 3; blocks are separated by an empty line; line 5 "
       "holds only spaces or tabs, which is not an empty line)",
       "R, S\n\nR(A int)\n1 \n   \nS(B int) \n2 \n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream job(c.job);
    std::ostringstream report;
    try {
      run_job(job, report);
      ADD_FAILURE() << "the job ran to the end";
    } catch (const JobError& error) {
      EXPECT_EQ(error.stream(), JobError::Stream::kJob);
      EXPECT_STREQ(error.what(), c.message);
    }
    EXPECT_EQ(report.str(), c.report);
  }
}

// text, ASCII, as a UTF-16 file holds it: little-endian unless big, after a
// byte-order mark if asked.
std::string utf16(const std::string& text, bool big_endian, bool mark) {
  std::string bytes = mark ? (big_endian ? "\xFE\xFF" : "\xFF\xFE") : "";
  for (const char c : text) {
    if (big_endian) bytes += '\0';
    bytes += c;
    if (!big_endian) bytes += '\0';
  }
  return bytes;
}

// A job saved as UTF-16 holds no empty line, and seems to hold one block
// or none; the message says what it really is. It is only a message: such a
// job that does satisfy its job line runs.
TEST(RunJob, SaysThatAShortJobLooksLikeUtf16) {
  const std::string utf16_message =
      "the file looks like UTF-16 text; it must be saved as UTF-8 or ANSI";
  const std::string job = "R, S, T\r\nR(A int)\r\n1\r\n\r\nS(B int)\r\n2\r\n\r\nT(C int)\r\n3\r\n";
  struct Case {
    const char* name;
    std::string job;
    std::string message;
  };
  const Case cases[] = {
      {"little-endian with a byte-order mark", utf16(job, false, true), utf16_message},
      {"big-endian with a byte-order mark", utf16(job, true, true), utf16_message},
      {"little-endian without one", utf16(job, false, false), utf16_message},
      {"big-endian without one", utf16(job, true, false), utf16_message},
      {"a job line only", utf16("R, S", false, false), utf16_message},
      {"NUL bytes that are not every other byte", "R\0, S\nR(A\0 int)\n1\n"s,
       "the job line names 2 tables, the file holds 1 (the last block starts at line 2 and runs "
       "to the end of the file; blocks are separated by an empty line)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.job);
    std::ostringstream report;
    try {
      run_job(in, report);
      ADD_FAILURE() << "the job ran to the end";
    } catch (const JobError& error) {
      EXPECT_EQ(error.what(), c.message);
    }
  }
  const std::string one_table = utf16("R\r\nR(A int)\r\n1\r\n", false, true);
  EXPECT_EQ(report_of(one_table).substr(0, 8), "\xFF\xFER\0\r\0\n\n"s);
}

// A stream buffer that takes a given number of bytes and refuses the rest,
// like a disk that fills up.
class FullAfter : public std::streambuf {
 public:
  explicit FullAfter(std::size_t room) : room_(room) {}

 protected:
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    if (room_ == 0) return traits_type::eof();
    --room_;
    return ch;
  }

 private:
  std::size_t room_;
};

TEST(RunJob, StopsAtTheFirstFailedWrite) {
  const std::string job_text = "R, S\nR(A int)\n1\n2\n\nS(A int, B int)\n1,x\n2,y\n";
  const std::string full_report = report_of(job_text);
  // Fail in the job line, inside the first table, and in the last byte.
  for (std::size_t room : {std::size_t{0}, std::size_t{12}, full_report.size() - 1}) {
    SCOPED_TRACE(room);
    std::istringstream job(job_text);
    FullAfter buffer(room);
    std::ostream report(&buffer);
    try {
      run_job(job, report);
      ADD_FAILURE() << "the failed write went unnoticed";
    } catch (const JobError& error) {
      EXPECT_EQ(error.stream(), JobError::Stream::kReport);
    }
  }
}

TEST(RunJob, HonoursTheResultLimit) {
  std::istringstream job("R, S\nR(A int)\n1\n2\n\nS(B int)\n1\n2\n");
  std::ostringstream report;
  JobLimits limits;
  limits.max_result_values = 7;
  EXPECT_THROW(run_job(job, report, limits), LimitError);
}

// A result that must be held is measured before it is built; the final
// table needs no memory of its own.
TEST(RunJob, RefusesAHeldResultThatWouldNeedMoreMemoryThanIsAvailable) {
  JobLimits limits;
  limits.available_memory = [] { return std::uint64_t{10}; };
  const std::string two = "R, S\nR(A int)\n1\n2\n\nS(B int)\n3\n4\n";
  EXPECT_EQ(report_of(two, limits),
            "R, S\n\nR(A int)\n1 \n2 \n\nS(B int)\n3 \n4 \n\n"
            "result(A int, B int)\n1 3 \n1 4 \n2 3 \n2 4 \n\n");
  try {
    report_of("R, S, T\nR(A int)\n1\n2\n\nS(B int)\n3\n4\n\nT(C int)\n5\n", limits);
    ADD_FAILURE() << "a held result over the memory went through";
  } catch (const LimitError& error) {
    // 4 rows of 2 one-byte values, each with an offset, and 2 row numbers.
    EXPECT_STREQ(error.what(),
                 "the join of R and S would need 0.1 kB of memory, 0.0 kB are available");
  }
  limits.available_memory = [] { return std::uint64_t{1000}; };
  EXPECT_NO_THROW(report_of("R, S, T\nR(A int)\n1\n2\n\nS(B int)\n3\n4\n\nT(C int)\n5\n", limits));
}

// The system is asked for its memory at the first held result, and again
// only once the results since its last answer would take a sizeable part of
// it: a job of many small joins asks once, a large result always.
TEST(RunJob, AsksForTheMemoryOnlyAsOftenAsTheResultsAreLarge) {
  static int asked;
  static std::uint64_t answer;
  JobLimits limits;
  limits.available_memory = [] {
    ++asked;
    return answer;
  };
  // A thousand tables of nine rows, each joined with the result so far.
  std::string job = "T";
  for (int k = 1; k < 1000; ++k) job += ", T";
  job += "\n";
  for (int k = 0; k < 1000; ++k) job += "T(A int)\n1\n2\n3\n4\n5\n6\n7\n8\n9\n\n";
  const std::string tail = "result(A int)\n1 \n2 \n3 \n4 \n5 \n6 \n7 \n8 \n9 \n\n";

  answer = std::uint64_t{1} << 40;
  asked = 0;
  std::string report = report_of(job, limits);
  EXPECT_EQ(report.substr(report.size() - tail.size()), tail);
  EXPECT_EQ(asked, 1);

  // Where every result is a sizeable part of the answer, it is asked again
  // as they add up.
  answer = 4096;
  asked = 0;
  report = report_of(job, limits);
  EXPECT_EQ(report.substr(report.size() - tail.size()), tail);
  EXPECT_GT(asked, 100);
}

// The final table is written as it is found, so only the results that must
// be held are limited to the rows a table can count.
TEST(RunJob, LimitsTheRowsOfHeldResultsOnly) {
  JobLimits limits;
  limits.max_held_rows = 3;
  // R x S has 4 rows: as the final table it is written.
  EXPECT_EQ(report_of("R, S\nR(A int)\n1\n2\n\nS(B int)\n3\n4\n", limits),
            "R, S\n\nR(A int)\n1 \n2 \n\nS(B int)\n3 \n4 \n\n"
            "result(A int, B int)\n1 3 \n1 4 \n2 3 \n2 4 \n\n");
  // Joined with T, it must be held first.
  try {
    report_of("R, S, T\nR(A int)\n1\n2\n\nS(B int)\n3\n4\n\nT(C int)\n5\n", limits);
    ADD_FAILURE() << "a held result over the limit went through";
  } catch (const LimitError& error) {
    EXPECT_STREQ(error.what(), "the join result would have 4 rows, more than a table holds");
  }
}

}  // namespace
