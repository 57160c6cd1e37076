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

// Loads the next block of the job into table, or explains why there is none.
void load(Tabla& table, LineReader& lines, int announced, int found) {
  const bool loaded = table.Feltolt(lines);
  check_job(lines);
  if (!loaded) {
    throw JobError(JobError::Stream::kJob, "the job line names " + tables(announced) +
                                               ", the file holds " + std::to_string(found));
  }
}

}  // namespace

void run_job(std::istream& job, std::ostream& report, const JobLimits& limits) {
  Tabla accumulator(50);
  Tabla operand(50);
  if (job.rdbuf() == nullptr) throw JobError(JobError::Stream::kJob, "read failed: no input");
  // One reader takes the whole job, job line and blocks, from the stream.
  LineReader lines(*job.rdbuf());

  std::string_view first_line;
  const std::string job_line(lines.next(first_line) ? first_line : std::string_view());
  check_job(lines);
  report << job_line << "\n\n";
  const int announced = arg_count(job_line);

  load(accumulator, lines, announced, 0);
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
    load(*right, lines, announced, loaded);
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
