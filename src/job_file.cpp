/*
 * Examines the path before opening it, so that a path without a status or a folder ends in
 * JobFileError with the stream untouched.
 */
#include "job_file.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "job.h"
#include "paths.h"

void open_job_file(std::ifstream& job, const std::string& path) {
  const std::string quoted = "'" + path + "'";
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(file_path(path), error);
  if (error) {
    throw JobFileError("cannot open job file " + quoted + ": " + error_text(error.value()));
  }
  // A directory opens like a file on some systems and fails only on reading.
  if (std::filesystem::is_directory(status)) {
    throw JobFileError("cannot read job file " + quoted + ": " + error_text(EISDIR));
  }
  // Cleared so that an open that fails without setting errno reads "unknown error", not an earlier
  // call's leftover code.
  errno = 0;
  job.open(file_path(path), std::ios::in | std::ios::binary);
  if (!job.is_open()) {
    throw JobFileError("cannot open job file " + quoted + ": " + error_text(errno));
  }
}
