#ifndef NATJOIN_JOB_H_
#define NATJOIN_JOB_H_

#include <climits>
#include <cstdint>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "line_reader.h"
#include "rows.h"

// What stops a job before its report is complete, and which of the two
// streams it concerns. The message names no file: the caller knows the names.
class JobError : public std::runtime_error {
 public:
  enum class Stream { kJob, kReport };
  JobError(Stream stream, const std::string& message)
      : std::runtime_error(message), stream_(stream) {}
  Stream stream() const { return stream_; }

 private:
  Stream stream_;
};

// strerror's text for an errno value, or "unknown error" for 0.
std::string error_text(int error_number);

class Tabla;

// A job read as run_job reads it: the job line, then one block after the
// other through one LineReader, with the checks and messages that stop a
// job. Whatever else reads a job reads it through this, so that it refuses
// what run_job refuses, in the same words.
class JobReader {
 public:
  // Reads the job line. Throws JobError (kJob) when reading fails or the
  // stream has no buffer.
  explicit JobReader(std::istream& job);
  JobReader(const JobReader&) = delete;
  JobReader& operator=(const JobReader&) = delete;

  // The job line as read, and the tables it names: its commas plus one.
  const std::string& job_line() const { return job_line_; }
  int announced() const { return announced_; }
  // Blocks loaded so far.
  int loaded() const { return loaded_; }

  // Loads the next block into table; returns the line its header is on.
  // Throws JobError (kJob) when the job ends before that block (saying
  // where the last block began when it ran to the end of the file), or
  // when reading fails.
  std::size_t load(Tabla& table);

  // The lines themselves, for a look at what follows the last block.
  LineReader& lines() { return lines_; }

 private:
  LineReader lines_;
  std::string job_line_;
  int announced_ = 1;
  int loaded_ = 0;
  // The line where the last block loaded began if it ran to the end of the
  // file, else 0.
  std::size_t last_block_to_end_ = 0;
};

// Throws JobError (kJob) with the reason when reading the job failed.
void check_job(const LineReader& lines);

// The error of a job that ends before its block number found + 1, said as
// natjoin says it: a job line that looks like UTF-16 text says so alone;
// otherwise it gives the likely cause, the first data line shaped like a
// header and its block, or else where the last block began when it ran to
// the end of the file (last_block_to_end, 0 if none), and the first line of
// spaces or tabs. For every program that reads jobs.
JobError short_job_error(const LineReader& lines, std::string_view job_line, int announced,
                         int found, std::size_t last_block_to_end);

struct JobLimits {
  // A join whose result would hold more values than this stops the job with
  // LimitError. The program sets no limit; the fuzzer does.
  long long max_result_values = LLONG_MAX;
  // A result that must be held, as every one but the last is, may have no
  // more rows than this (a table counts its rows in an int), and, when
  // available_memory is set, need no more memory than it gives just before
  // the result is built. The final table is written as it is found and has
  // neither limit. Tests lower them; the program gives available_memory,
  // which is asked at the first held result and then only as often as the
  // results are large against its last answer (see MemoryGauge in join.h).
  int max_held_rows = static_cast<int>(kMaxRows);
  std::uint64_t (*available_memory)() = nullptr;
};

// Runs one join job from `job` to `report`: the job line, echoed and followed
// by an empty line; each table block as loaded; and last the final table,
// that is the left-to-right fold of natural joins, named "result" (a job of
// one table prints that table again under its own name). The job line's
// commas plus one give the number of tables. The whole job is read through
// one LineReader; the final table is written as its rows are found, and
// every result before it is held.
//
// Throws JobError (kJob) when the job ends before every announced table was
// found, or when reading it fails; what was written so far stays in the
// stream. The message of a short job gives the likely cause: a job line
// that looks like UTF-16 text says so alone; otherwise it names the first
// data line shaped like a header and its block, or else where the last
// block began when it ran to the end of the file, and the first line of
// spaces or tabs. Throws JobError (kReport) as soon as a write to the
// report fails. Throws LimitError (join.h) for a result over one of the
// limits and std::bad_alloc when memory runs out.
void run_job(std::istream& job, std::ostream& report, const JobLimits& limits = JobLimits());

#endif  // NATJOIN_JOB_H_
