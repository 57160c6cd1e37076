#ifndef NATJOIN_REPORT_FILE_SYSTEM_H_
#define NATJOIN_REPORT_FILE_SYSTEM_H_

// POSIX systems: the system calls that the report file (report_file.h)
// opens, writes, syncs and puts in place its files with, behind one class,
// so that a test can make any of them fail on purpose and see what a run
// does then. Each call does what the system call of its name does and
// returns what it returns, errno set on failure; the base class makes the
// real calls, and a test overrides the ones it wants to fail.

#include <sys/types.h>

#include <cstddef>

class ReportFileSystem {
 public:
  ReportFileSystem() = default;
  virtual ~ReportFileSystem() = default;
  ReportFileSystem(const ReportFileSystem&) = delete;
  ReportFileSystem& operator=(const ReportFileSystem&) = delete;

  // open(2); the unnamed temporary file too (O_TMPFILE on a folder).
  virtual int open(const char* path, int flags, mode_t mode);
  virtual int close(int descriptor);
  // linkat(2), which names the unnamed temporary file.
  virtual int linkat(int from_folder, const char* from, int to_folder, const char* to, int flags);
  virtual int rename(const char* from, const char* to);
  virtual int unlink(const char* path);
  virtual int fsync(int descriptor);
  virtual int ftruncate(int descriptor, off_t length);
  virtual int fchown(int descriptor, uid_t owner, gid_t group);
  virtual int fchmod(int descriptor, mode_t mode);
  // flistxattr(2), fgetxattr(2), fsetxattr(2): the extended attributes
  // that carry an ACL and a security label. Where the system has none,
  // listing gives an empty list.
  virtual ssize_t list_attributes(int descriptor, char* names, std::size_t size);
  virtual ssize_t get_attribute(int descriptor, const char* name, void* value, std::size_t size);
  virtual int set_attribute(int descriptor, const char* name, const void* value, std::size_t size);
};

// The calls in use: the real ones, or those a test has set.
ReportFileSystem& report_file_system();
// A test hook: `system` is used from now on, until nullptr brings the real
// calls back. The caller keeps it alive meanwhile.
void set_report_file_system_for_tests(ReportFileSystem* system);

#endif  // NATJOIN_REPORT_FILE_SYSTEM_H_
