// natjoin-sql JOB DIR: writes into DIR what an SQL engine needs to compute
// the report natjoin would write for JOB (see sql_export.h). Exit status 0
// once every file is written, 1 for a wrong number of arguments (nothing is
// touched then), 2 for any other failure, with one line on standard error.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "job.h"
#include "job_file.h"
#include "join.h"
#include "paths.h"
#include "sql_export.h"

namespace {

constexpr int kUsageStatus = 1;
constexpr int kFailureStatus = 2;
constexpr std::size_t kStreamBuffer = 1 << 18;

class CliError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string quoted(const std::string& path) { return "'" + path + "'"; }

void run(const std::string& job_path, const std::string& folder) {
  std::vector<char> job_buffer(kStreamBuffer);
  std::ifstream job;
  job.rdbuf()->pubsetbuf(job_buffer.data(), kStreamBuffer);
  try {
    open_job_file(job, job_path);
  } catch (const JobFileError& error) {
    throw CliError(error.what());
  }
  try {
    export_job(job, file_path(folder));
  } catch (const JobError& error) {
    throw CliError(job_path + ": " + error.what());
  } catch (const LimitError& error) {
    throw CliError(job_path + ": " + error.what());
  } catch (const ExportError& error) {
    throw CliError("cannot write " + quoted(error.path().u8string()) + ": " +
                   error_text(error.error_number()));
  } catch (const std::length_error&) {
    throw CliError(job_path + ": out of memory");
  }
}

void write_message(const std::string& message) {
  std::fputs(("natjoin-sql: " + message + "\n").c_str(), stderr);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments = program_arguments(argc, argv);
  if (arguments.size() != 2) return kUsageStatus;
  try {
    run(arguments[0], arguments[1]);
  } catch (const CliError& error) {
    write_message(error.what());
    return kFailureStatus;
  } catch (const std::bad_alloc&) {
    write_message("out of memory");
    return kFailureStatus;
  }
  return 0;
}
