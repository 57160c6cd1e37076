// natjoin-explain JOB: tells a person what natjoin would do with a job
// file, and what in it may surprise them, without writing a report. Exit
// status 0 when the job could be read, 1 for a wrong number of arguments,
// 2 when natjoin would refuse the job, with natjoin's message on standard
// error.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "available_memory.h"
#include "explain.h"
#include "job.h"
#include "job_file.h"
#include "paths.h"

namespace {

constexpr int kUsageStatus = 1;
constexpr int kFailureStatus = 2;
constexpr std::size_t kStreamBuffer = 1 << 18;

int fail(const std::string& message) {
  std::cout.flush();
  std::fprintf(stderr, "natjoin-explain: %s\n", message.c_str());
  return kFailureStatus;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments = program_arguments(argc, argv);
  if (arguments.size() != 1) {
    std::fprintf(stderr, "usage: natjoin-explain JOB\n");
    return kUsageStatus;
  }
  const std::string& path = arguments[0];
  std::vector<char> job_buffer(kStreamBuffer);
  std::ifstream job;
  job.rdbuf()->pubsetbuf(job_buffer.data(), kStreamBuffer);
  try {
    open_job_file(job, path);
    ExplainLimits limits;
    limits.available_memory = available_memory;
    explain_job(job, std::cout, limits);
  } catch (const JobFileError& error) {
    return fail(error.what());
  } catch (const JobError& error) {
    return fail(path + ": " + error.what());
  } catch (const std::length_error& error) {
    return fail(path + ": " + error.what());
  } catch (const std::bad_alloc&) {
    return fail(path + ": out of memory");
  }
  std::cout.flush();
  if (!std::cout) return fail("cannot write standard output");
  return 0;
}
