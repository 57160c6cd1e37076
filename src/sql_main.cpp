// natjoin-sql JOB DIR: writes into DIR what an SQL engine needs to compute
// the report natjoin would write for JOB (see sql_export.h). Exit status 0
// once every file is written, 1 for a wrong number of arguments (nothing is
// touched then), 2 for any other failure, with one line on standard error.

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "job.h"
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

// The job is opened as natjoin opens it: in binary mode, a directory
// refused before it is read.
void open_job(std::ifstream& job, const std::string& path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(file_path(path), error);
  if (error) {
    throw CliError("cannot open job file " + quoted(path) + ": " + error_text(error.value()));
  }
  if (std::filesystem::is_directory(status)) {
    throw CliError("cannot read job file " + quoted(path) + ": " + error_text(EISDIR));
  }
  errno = 0;
  job.open(file_path(path), std::ios::in | std::ios::binary);
  if (!job.is_open()) {
    throw CliError("cannot open job file " + quoted(path) + ": " + error_text(errno));
  }
}

void run(const std::string& job_path, const std::string& folder) {
  std::vector<char> job_buffer(kStreamBuffer);
  std::ifstream job;
  job.rdbuf()->pubsetbuf(job_buffer.data(), kStreamBuffer);
  open_job(job, job_path);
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
