#ifndef NATJOIN_JOB_FILE_H_
#define NATJOIN_JOB_FILE_H_

#include <fstream>
#include <stdexcept>
#include <string>

// A job file that cannot be opened. The message is whole but for the
// program's name: "cannot open job file 'x.txt': No such file or directory".
class JobFileError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Opens the job file at path (held as paths.h says) for reading, in binary
// mode, so that the same bytes give the same job on every system: Windows'
// text mode would end the input at a Ctrl-Z byte. LineReader drops the
// carriage return of a CRLF itself. A folder is refused as unreadable.
// Throws JobFileError.
void open_job_file(std::ifstream& job, const std::string& path);

#endif  // NATJOIN_JOB_FILE_H_
