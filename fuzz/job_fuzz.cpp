// Feeds arbitrary bytes through a whole job, exactly as natjoin runs one,
// with memory streams in place of the files. Each input runs three times:
// from a buffer holding it whole; from a buffer that hands it out a few
// bytes at a time, as a file read in pieces would; and whole again with one
// hash forced on every hashed key, so that the join must tell all such keys
// apart by their values, the way it does when hashes collide. All three
// runs must end alike.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <utility>

#include "job.h"
#include "join.h"
#include "row_matcher.h"
#include "trickle_buffer.h"

namespace {

// A job of many tables without common attributes multiplies their sizes;
// this keeps each input's work small so the fuzzer keeps exploring.
constexpr long long kMaxResultValues = 200000;
constexpr std::uint64_t kMemoryBudget = 1 << 20;

// The report, followed by how the run ended.
std::string outcome(std::istream& job) {
  std::ostringstream report;
  JobLimits limits;
  limits.max_result_values = kMaxResultValues;
  // A small budget, so that the measuring of results to be held is run, and
  // some of them are refused.
  limits.available_memory = [] { return kMemoryBudget; };
  std::string ending = "\ncompleted";
  try {
    run_job(job, report, limits);
  } catch (const JobError& error) {
    ending = std::string("\nstopped: ") + error.what();
  } catch (const LimitError& error) {
    ending = std::string("\ntoo large: ") + error.what();
  }
  return report.str() + ending;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::istringstream whole(text);
  const std::string expected = outcome(whole);

  // Whatever happened, the report opens with the job line and an empty line.
  std::string job_line = text.substr(0, text.find('\n'));
  if (job_line.size() < text.size() && !job_line.empty() && job_line.back() == '\r') {
    job_line.pop_back();
  }
  if (expected.compare(0, job_line.size() + 2, job_line + "\n\n") != 0) __builtin_trap();

  // Refills of 1 to 16 bytes, picked by the input itself.
  TrickleBuffer buffer(text, 1 + size % 16);
  std::istream trickled(&buffer);
  if (outcome(trickled) != expected) __builtin_trap();

  std::istringstream again(text);
  set_hash_for_tests(0x0123456789abcdefu);
  const std::string with_one_hash = outcome(again);
  set_hash_for_tests(std::nullopt);
  if (with_one_hash != expected) __builtin_trap();
  return 0;
}
