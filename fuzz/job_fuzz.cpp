// Feeds arbitrary bytes through a whole job, exactly as natjoin runs one,
// with memory streams in place of the files.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

#include "job.h"

namespace {

// A job of many tables without common attributes multiplies their sizes;
// this keeps each input's work small so the fuzzer keeps exploring.
constexpr long long kMaxResultValues = 200000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream job(std::string(reinterpret_cast<const char*>(data), size));
  std::ostringstream report;
  JobLimits limits;
  limits.max_result_values = kMaxResultValues;
  try {
    run_job(job, report, limits);
  } catch (const JobError&) {
    // A short job is an expected outcome.
  } catch (const std::length_error&) {
    return 0;  // over the fuzzing limit
  }
  // Whatever happened, the report opens with the job line and an empty line.
  std::string job_line(reinterpret_cast<const char*>(data), size);
  const std::size_t line_feed = job_line.find('\n');
  if (line_feed != std::string::npos) {
    job_line.resize(line_feed);
    if (!job_line.empty() && job_line.back() == '\r') job_line.pop_back();
  }
  if (report.str().compare(0, job_line.size() + 2, job_line + "\n\n") != 0) {
    __builtin_trap();
  }
  return 0;
}
