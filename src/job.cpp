#include "job.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "line_reader.h"
#include "tabla.h"

std::string error_text(int error_number) {
  return error_number != 0 ? std::strerror(error_number) : "unknown error";
}

namespace {

std::string tables(int count) {
  return std::to_string(count) + (count == 1 ? " table" : " tables");
}

void check_report(const std::ostream& report) {
  if (!report) {
    // The failed write has just set errno; keep it before anything else does.
    const int error = errno;
    throw JobError(JobError::Stream::kReport, error_text(error));
  }
}

void check_job(const LineReader& lines) {
  if (lines.failed()) {
    throw JobError(JobError::Stream::kJob, "read failed: " + error_text(lines.error_number()));
  }
}

// Loads the next block of the job into table and returns its header's line,
// or explains why there is none. found blocks were loaded so far;
// last_block_to_end is the line where the last of them began if it ran to
// the end of the file, else 0.
std::size_t load(Tabla& table, LineReader& lines, int announced, int found,
                 std::size_t& last_block_to_end) {
  const std::size_t header = table.Feltolt(lines);
  check_job(lines);
  if (header != 0) {
    last_block_to_end = lines.at_end() ? header : 0;
    return header;
  }
  std::string message =
      "the job line names " + tables(announced) + ", the file holds " + std::to_string(found);
  // The usual cause: a block written straight after the one before, which
  // then takes it in as data lines.
  std::string cause;
  if (last_block_to_end != 0) {
    cause = "the last block starts at line " + std::to_string(last_block_to_end) +
            " and runs to the end of the file; blocks are separated by an empty line";
  }
  if (lines.first_blank_line() != 0) {
    cause += (cause.empty() ? "" : "; ") + std::string("line ") +
             std::to_string(lines.first_blank_line()) +
             " holds only spaces or tabs, which is not an empty line";
  }
  if (!cause.empty()) message += " (" + cause + ")";
  throw JobError(JobError::Stream::kJob, message);
}

std::streambuf& buffer_of(std::istream& job) {
  if (job.rdbuf() == nullptr) throw JobError(JobError::Stream::kJob, "read failed: no input");
  return *job.rdbuf();
}

}  // namespace

JobReader::JobReader(std::istream& job) : lines_(buffer_of(job)) {
  std::string_view first_line;
  if (lines_.next(first_line)) job_line_ = std::string(first_line);
  check_job(lines_);
  announced_ = arg_count(job_line_);
}

std::size_t JobReader::load(Tabla& table) {
  const std::size_t header = ::load(table, lines_, announced_, loaded_, last_block_to_end_);
  ++loaded_;
  return header;
}

void run_job(std::istream& job, std::ostream& report, const JobLimits& limits) {
  Tabla accumulator(50);
  Tabla operand(50);
  // One reader takes the whole job, job line and blocks, from the stream.
  JobReader reader(job);
  report << reader.job_line() << "\n\n";
  const int announced = reader.announced();

  reader.load(accumulator);
  report << accumulator;
  check_report(report);
  if (announced == 1) {
    report << accumulator;
    check_report(report);
    return;
  }
  JoinLimits held;
  held.max_values = limits.max_result_values;
  held.max_rows = limits.max_held_rows;
  held.available_memory = limits.available_memory;
  // The result of each join lands in the operand, and the two tables trade
  // places: the accumulator gave up its columns while the result was built,
  // and is loaded afresh as the next operand.
  Tabla* left = &accumulator;
  Tabla* right = &operand;
  for (int loaded = 1;; ++loaded) {
    reader.load(*right);
    report << *right;
    check_report(report);
    if (loaded + 1 == announced) break;
    left->join_releasing(*right, held);
    std::swap(left, right);
  }
  // The final table goes to the report as its rows are found.
  left->write_join(report, *right, limits.max_result_values);
  check_report(report);
}
