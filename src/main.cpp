// natjoin JOB REPORT: folds the tables of a job file with natural joins and
// writes the report. Exit status 0 after a complete run, 1 for a wrong number
// of arguments (nothing is touched then), 2 for any other failure, with one
// line on standard error.

#include <cstdio>
#include <fstream>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

// The standard headers above define __GLIBC__ where the C library is glibc.
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "available_memory.h"
#include "file_identity.h"
#include "job.h"
#include "job_file.h"
#include "paths.h"
#include "pause.h"
#include "report_file.h"

namespace {

constexpr int kUsageStatus = 1;
constexpr int kFailureStatus = 2;
constexpr std::size_t kStreamBuffer = 1 << 18;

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
  // A large stream buffer: big jobs are read in few system calls.
  std::vector<char> job_buffer(kStreamBuffer);
  std::ifstream job;
  job.rdbuf()->pubsetbuf(job_buffer.data(), kStreamBuffer);

  try {
    open_job_file(job, job_path);
  } catch (const JobFileError& error) {
    throw CliError(error.what());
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
  } catch (const std::bad_alloc&) {
    throw CliError(job_path + ": out of memory" + left);
  } catch (const std::length_error& error) {
    throw CliError(job_path + ": " + error.what() + left);
  }
  try {
    report->commit();
  } catch (const std::system_error& error) {
    throw CliError("cannot write report " + quoted(report_path) + ": " +
                   error_text(error.code().value()) + left);
  }
}

// Every page of memory that a process takes from the system costs a page
// fault on first use. The largest buffers are mappings that take huge pages
// (see buffers.h); for the rest, glibc would give blocks of more than 128
// KiB pages of their own and hand them back when they are freed. natjoin
// frees its working lists and a table's columns just before it fills as
// much memory again, so it has the heap serve those blocks and keep what
// is freed for reuse.
void keep_freed_memory() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
#endif
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments = program_arguments(argc, argv);
  if (arguments.size() != 2) return kUsageStatus;
  keep_freed_memory();
  try {
    run(arguments[0], arguments[1]);
  } catch (const CliError& error) {
    std::fprintf(stderr, "natjoin: %s\n", error.what());
    return kFailureStatus;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "natjoin: out of memory\n");
    return kFailureStatus;
  }
  pause_console();
  return 0;
}
