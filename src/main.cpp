// natjoin JOB REPORT: folds the tables of a job file with natural joins and
// writes the report. Exit status 0 after a complete run, 1 for a wrong number
// of arguments (nothing is touched then), 2 for any other failure, with one
// line on standard error.

#include <cstddef>
#include <fstream>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "available_memory.h"
#include "error_output.h"
#include "file_identity.h"
#include "job.h"
#include "job_file.h"
#include "join.h"
#include "paths.h"
#include "pause.h"
#include "report_file.h"
#include "signals.h"

namespace {

constexpr int kUsageStatus = 1;
constexpr int kFailureStatus = 2;
constexpr std::size_t kStreamBuffer = 1 << 18;
// The job's reader takes its large fills straight from the file, past the
// stream buffer, which then serves only the first small ones.
constexpr std::size_t kJobBuffer = 1 << 16;

// A failure to report on standard error, message complete but for the
// program's name.
class CliError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string quoted(const std::string& path) { return "'" + path + "'"; }

// Replacing the report would put the report in the job file's place, and
// writing it in place would truncate the job, so a report that is the job
// file itself, by the same name or through a link, is refused.
void refuse_job_as_report(const std::string& job_path, const std::string& report_path) {
  if (same_regular_file(job_path, report_path)) {
    throw CliError("cannot write report " + quoted(report_path) + ": it is the job file " +
                   quoted(job_path));
  }
}

// What a failed run leaves of the report, for the end of its message.
std::string report_left(const ReportFile& report, const std::string& path) {
  switch (report.mode()) {
    case ReportFile::Mode::kReplace:
      return " (" + path + " is unchanged)";
    case ReportFile::Mode::kInPlace:
      return " (" + path + " is incomplete)";
    case ReportFile::Mode::kDirect:
      break;
  }
  return "";
}

void run(const std::string& job_path, const std::string& report_path) {
  std::vector<char> job_buffer(kJobBuffer);
  std::ifstream job;
  job.rdbuf()->pubsetbuf(job_buffer.data(), kJobBuffer);

  try {
    open_job_file(job, job_path);
  } catch (const JobFileError& error) {
    throw CliError(error.what());
  }
  // The report would be written to what stands in for the closed stream.
  const std::string closed = closed_standard_stream(report_path);
  if (!closed.empty()) {
    throw CliError("cannot open report " + quoted(report_path) + ": it leads to " + closed +
                   ", which is closed");
  }
  refuse_job_as_report(job_path, report_path);
  std::optional<ReportFile> report;
  try {
    report.emplace(report_path, kStreamBuffer);
  } catch (const std::system_error& error) {
    throw CliError("cannot open report " + quoted(report_path) + ": " +
                   error_text(error.code().value()));
  }
  const std::string left = report_left(*report, report_path);
  try {
    JobLimits limits;
    limits.available_memory = available_memory;
    run_job(job, report->stream(), limits);
  } catch (const JobError& error) {
    if (error.stream() == JobError::Stream::kReport) {
      const int write_error = report->write_error();
      throw CliError("cannot write report " + quoted(report_path) + ": " +
                     (write_error != 0 ? error_text(write_error) : error.what()) + left);
    }
    throw CliError(job_path + ": " + error.what() + left);
  } catch (const LimitError& error) {
    throw CliError(job_path + ": " + error.what() + left);
  } catch (const std::bad_alloc&) {
    throw CliError(job_path + ": out of memory" + left);
  } catch (const std::length_error&) {
    // A request past what the library can allocate at all.
    throw CliError(job_path + ": out of memory" + left);
  }
  try {
    report->commit();
  } catch (const std::system_error& error) {
    throw CliError("cannot write report " + quoted(report_path) + ": " +
                   error_text(error.code().value()) + left);
  }
}

}  // namespace

int main(int argc, char** argv) {
  fill_closed_standard_descriptors();
  set_up_signals();
  const std::vector<std::string> arguments = program_arguments(argc, argv);
  if (arguments.size() != 2) return kUsageStatus;
  // The allocator keeps its defaults: large blocks freed by one join go
  // back to the system instead of staying resident while the next join maps
  // its own buffers (see buffers.h).
  try {
    run(arguments[0], arguments[1]);
  } catch (const CliError& error) {
    write_error_message(error.what());
    return kFailureStatus;
  } catch (const std::bad_alloc&) {
    write_error_message("out of memory");
    return kFailureStatus;
  }
  pause_console();
  return 0;
}
