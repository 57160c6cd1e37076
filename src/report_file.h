#ifndef NATJOIN_REPORT_FILE_H_
#define NATJOIN_REPORT_FILE_H_

#if !defined(_WIN32)
#include <sys/stat.h>
#include <sys/types.h>
#endif

#include <cstddef>
#include <ostream>
#include <string>

#include "descriptor_buffer.h"

// The report file of a run, written so that a run that fails leaves the
// previous report as it was.
//
// A regular file is written to a temporary file in its folder, which
// commit() syncs to the disk and renames over it (and then syncs the
// folder): the report is replaced whole or not at all, even by a power cut
// once commit() has returned, and of two runs writing the same report at
// once one wins whole. The temporary file is named `.REPORT.natjoin-XXXXXX`
// (report_policy.h). On Linux it has no name while it is written: it is
// named only for a moment before, to check that an unnamed file can be
// linked in there at all (the named file is taken where it cannot), and for
// a moment before the rename. Elsewhere, or on a file system without
// unnamed files, it is named all along, and removed on every failure and on
// the signals that end a run (signals.h). A run holds a lock (flock) on the
// file while it has a name; SIGKILL or a power cut then leaves it, and the
// next run into the same report removes it, taking only files that no live
// run holds. A report that is a symbolic link stays one: the file at the
// end of its links is replaced. The new file takes the old one's permission
// bits, its owner and group where the process may set them, and its
// extended attributes (a POSIX ACL, a security label) where the process may
// set them; a report made from nothing gets 0666 less the umask, as any new
// file. The system calls are made through ReportFileSystem
// (report_file_system.h), which tests may make fail.
//
// Some reports cannot be replaced and are written in place, truncated when
// they are opened, as a plain open would, and synced by commit(): a file
// with more than one hard link (replacing it would split the links), one
// in a folder where no temporary file may be made (or, as in /proc, none
// is), one whose ACL cannot be given to a new file, one that may not be
// renamed over (another user's file in a shared folder with the sticky bit;
// a file mounted in place of another), and one reached through a link that
// stands for an open descriptor (/dev/stdout, /dev/fd/N). A report that is not a
// regular file (a terminal, a pipe, a device) is written to directly.
//
// A report that exists but may not be written is refused, as a plain open
// would refuse it, even where its folder would take a new file. The signal
// handler knows one name: a process writes one report at a time.
//
// On Windows the report is text: every LF is written as CRLF. The
// temporary file is always named, and it is removed on every failure and
// on Ctrl-C, Ctrl-Break and the closing of the console, after which the
// process ends as it would have (nothing removes one that a killed run
// left). commit() flushes it to the disk (FlushFileBuffers) and puts it in
// place with ReplaceFileW, which keeps the old report's attributes and
// security, or, for a new report, with MoveFileExW; an old report that another program has open
// cannot be replaced, and is waited for, about a second at most, before
// commit() gives up. A report that is a symbolic link stays one: the
// file it finally leads to (GetFinalPathNameByHandleW) is replaced, and a
// link that leads to no file is written through, in place. A file with more
// than one hard link, and one in a folder where no temporary file may be
// made, are written in place; what is not a file on a disk (CON, NUL, a
// pipe, another device) is written to directly.
class ReportFile {
 public:
  enum class Mode {
    kReplace,  // a temporary file, renamed over the report by commit()
    kInPlace,  // the report itself, truncated
    kDirect,   // a terminal, pipe or device
  };
  // Which temporary file kReplace uses. kNamed is for systems or file
  // systems without unnamed files, and for tests.
  enum class TempFile { kUnnamedWhereSupported, kNamed };

  // Opens the report at `path` for writing through a buffer of
  // `buffer_size` bytes, and chooses its mode. A report that does not exist
  // is not created before commit(), unless it is written in place. Throws
  // std::system_error with the errno when the report cannot be opened
  // (the report is then untouched), std::bad_alloc.
  ReportFile(const std::string& path, std::size_t buffer_size,
             TempFile temp_file = TempFile::kUnnamedWhereSupported);
  // Without commit(): in kReplace mode the temporary file is removed and the
  // report stays as it was; otherwise what was written goes out as far as it
  // can, and the report is closed.
  ~ReportFile();
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;

  std::ostream& stream() { return stream_; }
  Mode mode() const { return mode_; }
  // The errno of the first write to the report that failed, or 0.
  int write_error() const { return buffer_.error(); }

  // Writes out the rest of the report, closes it and, in kReplace mode,
  // puts it in the report's place. Call it once, after the last write.
  // Throws std::system_error with the errno of what failed; in kReplace mode
  // the report is then as it was.
  void commit();

 private:
  // Makes the temporary file; false, with errno set (on Windows the last
  // Windows error), if none can be made.
  bool open_temporary(TempFile temp_file);
#if !defined(_WIN32)
  // kReplace with the report open on descriptor_ (or -1 for none), whose
  // status is `existing` (or null): makes the temporary file and gives it
  // the old one's attributes. False, with the report again on descriptor_,
  // if the report is to be written in place instead; throws
  // std::system_error with the errno of a folder unfit for the report.
  bool start_replacement(const struct stat* existing, TempFile temp_file);
  // kInPlace: the report opened (if it was not yet) and truncated.
  void open_in_place(const std::string& path);
#endif
  void finish_replacement();
  // Leaves the report as a failed run must: see the destructor.
  void discard() noexcept;

  DescriptorBuffer buffer_;
  std::ostream stream_;
  int descriptor_ = -1;
  Mode mode_ = Mode::kDirect;
#if defined(_WIN32)
  // kReplace: the file to replace (the end of the report's links), the
  // temporary file's name while it has one, and whether the report existed,
  // so that ReplaceFileW has its attributes and security to keep.
  std::wstring target_;
  std::wstring temp_name_;
  bool replaces_existing_ = false;
#else
  // kReplace: the file to replace (the end of the report's links), the
  // temporary file's name while it has one, and the old file's owner, group
  // and permissions, or the new file's permissions.
  std::string target_;
  std::string temp_name_;
  bool keeps_owner_ = false;
  uid_t owner_ = 0;
  gid_t group_ = 0;
  mode_t permissions_ = 0;
#endif
};

// POSIX systems: opens /dev/null on each of the standard descriptors (0, 1
// and 2) that the process was started without, so that no file natjoin
// opens takes that number (the job would be read as standard input, a
// message written into the report), and remembers which they were. Call
// once, at the start of main, before any file is opened. Nothing on Windows.
void fill_closed_standard_descriptors();

// "standard output" when `path` leads through its links to standard output
// (/dev/stdout, /dev/fd/1, /proc/self/fd/1) and the process was started
// with it closed; likewise for standard input and standard error. Empty
// otherwise, and always on Windows.
std::string closed_standard_stream(const std::string& path);

#endif  // NATJOIN_REPORT_FILE_H_
