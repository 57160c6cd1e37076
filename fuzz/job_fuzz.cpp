// Feeds arbitrary bytes through a whole job, exactly as natjoin runs one,
// with memory streams in place of the files. Each input runs three times:
// from a buffer holding it whole; from a buffer that hands it out a few
// bytes at a time, as a file read in pieces would; and whole again with one
// hash forced on every hashed key, so that the join must tell all such keys
// apart by their values, the way it does when hashes collide. All three
// runs must end alike, and where the job is small enough for a plain
// nested loop, its report must be the one that tests/reference_join.h
// works out on its own.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <utility>

#include "job.h"
#include "join.h"
#include "reference_join.h"
#include "row_matcher.h"
#include "trickle_buffer.h"

namespace {

// A job of many tables without common attributes multiplies their sizes;
// a budget of values keeps each input's work small, so the fuzzer keeps
// exploring. It shrinks as the input grows, since a value can be as long as
// the input: the report of a result within it stays within about 16 MiB,
// and so the fuzzer can run with a memory limit that only a fault reaches.
constexpr long long kMaxResultValues = 200000;
constexpr long long kResultBytes = 16 << 20;
constexpr std::uint64_t kMemoryBudget = 1 << 20;
// The reference's nested loop looks at every pair of rows of each join,
// compares a value for each pair of equal attributes, and holds each value
// of a table as a string of its own: a job whose joins take more pairs or
// comparisons, or whose tables hold more values, is not checked against it
// (a header of a thousand commas over a thousand short lines would cost it
// some 50 MB; two headers of 600 commas over 150 lines each, whose hundreds
// of unnamed attributes all equal one another, some 300 million comparisons).
constexpr std::size_t kReferencePairs = 100000;
constexpr std::size_t kReferenceComparisons = 2000000;

long long value_budget(std::size_t input_size) {
  return std::min(kMaxResultValues, kResultBytes / static_cast<long long>(input_size + 1));
}

constexpr const char* kCompleted = "\ncompleted";
constexpr const char* kStopped = "\nstopped: ";

// The report, followed by how the run ended.
std::string outcome(std::istream& job, long long max_values) {
  std::ostringstream report;
  JobLimits limits;
  limits.max_result_values = max_values;
  // A small budget, so that the measuring of results to be held is run, and
  // some of them are refused.
  limits.available_memory = [] { return kMemoryBudget; };
  std::string ending = kCompleted;
  try {
    run_job(job, report, limits);
  } catch (const JobError& error) {
    ending = kStopped + std::string(error.what());
  } catch (const LimitError& error) {
    ending = std::string("\ntoo large: ") + error.what();
  }
  return report.str() + ending;
}

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// natjoin's outcome against the reference's report: a complete report
// must be the reference's; a job stopped for want of a block must be one
// that the reference finds short too, its report what the reference
// printed by then. Results over the budget, and joins too large for the
// nested loop, are not compared.
void check_against_reference(const std::string& text, const std::string& outcome,
                             long long max_values) {
  const std::optional<reference::Report> want = reference::job_report(
      text, kReferencePairs, kReferenceComparisons, static_cast<std::size_t>(max_values));
  if (!want) return;
  if (ends_with(outcome, kCompleted)) {
    if (!want->complete || outcome != want->text + kCompleted) __builtin_trap();
    return;
  }
  const std::size_t stopped = outcome.rfind(kStopped);
  if (stopped == std::string::npos) return;
  // A read or a write that failed cannot happen on these streams.
  if (want->complete || outcome.compare(0, stopped, want->text) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const long long max_values = value_budget(size);
  std::istringstream whole(text);
  const std::string expected = outcome(whole, max_values);

  // Whatever happened, the report opens with the job line and an empty line.
  std::string job_line = text.substr(0, text.find('\n'));
  if (job_line.size() < text.size() && !job_line.empty() && job_line.back() == '\r') {
    job_line.pop_back();
  }
  if (expected.compare(0, job_line.size() + 2, job_line + "\n\n") != 0) __builtin_trap();

  // Refills of 1 to 16 bytes, picked by the input itself.
  TrickleBuffer buffer(text, 1 + size % 16);
  std::istream trickled(&buffer);
  if (outcome(trickled, max_values) != expected) __builtin_trap();

  std::istringstream again(text);
  set_hash_for_tests(0x0123456789abcdefu);
  const std::string with_one_hash = outcome(again, max_values);
  set_hash_for_tests(std::nullopt);
  if (with_one_hash != expected) __builtin_trap();

  check_against_reference(text, expected, max_values);
  return 0;
}
