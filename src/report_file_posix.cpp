#include "report_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/xattr.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "report_file_system.h"
#include "report_policy.h"
#include "signals.h"

namespace {

// Linux follows as many links on the way to a file.
constexpr int kMaxLinks = 40;
// The extended attribute that holds a file's POSIX ACL. The new report
// must have it where the old one did, or the group bits of its mode (the
// ACL's mask) would hand the mask's rights to the owning group.
constexpr const char* kAclAttribute = "system.posix_acl_access";

std::system_error os_error(int error_number) {
  return std::system_error(error_number, std::generic_category());
}

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string temporary_path(const std::string& target) {
  return folder_of(target) + "/" +
         temporary_name(name_of(target), static_cast<std::uint64_t>(getpid()));
}

bool read_link(const std::string& path, std::string& text) {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t length = readlink(path.c_str(), buffer.data(), buffer.size());
    if (length < 0) return false;
    if (static_cast<std::size_t>(length) < buffer.size()) {
      text.assign(buffer.data(), static_cast<std::size_t>(length));
      return true;
    }
    buffer.resize(buffer.size() * 2);
  }
}

// Follows the symbolic links at the end of `path`, as opening it does, to
// the name of the file they lead to, which need not exist. False for a chain
// too long to follow, and for a link in /proc (Linux): /dev/stdout and
// /dev/fd/N lead there, to an open descriptor, and whoever holds that
// descriptor expects the report in the file it has open, not in a new one
// under the same name.
bool follow_links(const std::string& path, std::string& target) {
  struct stat proc;
  const bool have_proc = lstat("/proc/self", &proc) == 0;
  target = path;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat info;
    if (lstat(target.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return true;
    if (have_proc && info.st_dev == proc.st_dev) return false;
    std::string text;
    if (!read_link(target, text) || text.empty()) return false;
    if (text[0] == '/') {
      target = std::move(text);
    } else {
      target = folder_of(target).append("/").append(text);
    }
  }
  return false;
}

// Whether a rename in the folder of `target` may put a new file in place of
// the file `info` describes. In a shared folder with the sticky bit only the
// file's owner, the folder's owner and root may do it, and nobody may over a
// file mounted in place of another (as a file bound into a container is).
bool may_rename_over(const std::string& target, const struct stat& info) {
  const std::string folder = folder_of(target);
  struct stat folder_info;
  if (stat(folder.c_str(), &folder_info) != 0) return true;
  if (folder_info.st_dev != info.st_dev) return false;
  if ((folder_info.st_mode & S_ISVTX) != 0) {
    const uid_t user = geteuid();
    if (user != 0 && user != info.st_uid && user != folder_info.st_uid) return false;
  }
#ifdef STATX_MNT_ID
  // A file bound in place of another in the same file system shows only in
  // its mount.
  struct statx file_mount;
  struct statx folder_mount;
  if (statx(AT_FDCWD, target.c_str(), 0, STATX_MNT_ID, &file_mount) == 0 &&
      statx(AT_FDCWD, folder.c_str(), 0, STATX_MNT_ID, &folder_mount) == 0 &&
      (file_mount.stx_mask & folder_mount.stx_mask & STATX_MNT_ID) != 0 &&
      file_mount.stx_mnt_id != folder_mount.stx_mnt_id) {
    return false;
  }
#endif
  return true;
}

// ---------------------------------------------------------------------------
// Temporary files left by killed runs
//
// A run holds an exclusive flock(2) on its temporary file from before the
// file can be seen under a name until it has been renamed over the report,
// so a file with a temporary name of the report's that nobody holds is one
// that a killed run left (SIGKILL and a power cut leave the file they catch
// between its naming and its rename; a named temporary file, the whole of
// a run). A named temporary file is made with no permission bits and gets
// them only once it is locked: one without any is never taken for a
// leftover, as it may be one that another run has just made.

// Removes the temporary file `name` in `folder` if it is a leftover.
void remove_if_left_over(const std::string& folder, const char* name) {
  const std::string path = folder + "/" + name;
  struct stat named;
  // Nothing but a regular file is opened: opening a device may do things.
  if (lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return;
  const int file = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (file < 0) return;
  struct stat held;
  // Once the lock is had, its holder is gone or done: what the name still
  // stands for is then no longer anybody's.
  if (fstat(file, &held) == 0 && S_ISREG(held.st_mode) && held.st_nlink == 1 &&
      (held.st_mode & 07777) != 0 && flock(file, LOCK_EX | LOCK_NB) == 0 &&
      lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
      named.st_ino == held.st_ino) {
    unlink(path.c_str());
  }
  close(file);
}

void remove_leftovers(const std::string& target) {
  const std::string folder = folder_of(target);
  const std::string report_name = name_of(target);
  DIR* entries = opendir(folder.c_str());
  if (entries == nullptr) return;
  while (const dirent* entry = readdir(entries)) {
    if (is_temporary_name(entry->d_name, report_name)) remove_if_left_over(folder, entry->d_name);
  }
  closedir(entries);
}

// ---------------------------------------------------------------------------
// A named temporary file and the signals that end a run

// The named temporary file to remove if a signal ends the run, or null. It
// changes only while the signals are blocked.
const char* volatile pending_removal = nullptr;

void remove_pending() {
  const char* name = pending_removal;
  if (name != nullptr) unlink(name);
}

// Call with the signals blocked.
void remove_on_signals(const char* name) {
  pending_removal = name;
  set_signal_cleanup(SignalCleanup::kReport, remove_pending);
}

// Call with the signals blocked.
void stop_removing_on_signals() {
  set_signal_cleanup(SignalCleanup::kReport, nullptr);
  pending_removal = nullptr;
}

// ---------------------------------------------------------------------------
// Extended attributes

#if defined(__linux__)
// The names of the extended attributes of the file open on `descriptor`
// that this process can see, or an empty list.
std::vector<std::string> attribute_names(ReportFileSystem& system, int descriptor) {
  std::vector<char> names(1024);
  for (;;) {
    const ssize_t length = system.list_attributes(descriptor, names.data(), names.size());
    if (length >= 0) {
      names.resize(static_cast<std::size_t>(length));
      break;
    }
    if (errno != ERANGE) return {};
    names.resize(names.size() * 4);
  }
  std::vector<std::string> list;
  for (std::size_t start = 0; start < names.size();) {
    const std::size_t length = std::strlen(names.data() + start);
    if (length > 0) list.emplace_back(names.data() + start, length);
    start += length + 1;
  }
  return list;
}

bool read_attribute(ReportFileSystem& system, int descriptor, const std::string& name,
                    std::vector<char>& value) {
  value.resize(256);
  for (;;) {
    const ssize_t length =
        system.get_attribute(descriptor, name.c_str(), value.data(), value.size());
    if (length >= 0) {
      value.resize(static_cast<std::size_t>(length));
      return true;
    }
    if (errno != ERANGE || value.size() > (1U << 24)) return false;
    value.resize(value.size() * 4);
  }
}
#endif

// Gives the file open on `to` the extended attributes of the one open on
// `from` that this process may set: the ACL, a security label, the user's
// own. False only if an ACL could not be carried over: the new file would
// then let others in where the old did not, and the other way round.
bool carry_attributes([[maybe_unused]] ReportFileSystem& system, [[maybe_unused]] int from,
                      [[maybe_unused]] int to) {
#if defined(__linux__)
  std::vector<char> value;
  for (const std::string& name : attribute_names(system, from)) {
    const bool is_acl = name == kAclAttribute;
    if (!read_attribute(system, from, name, value) ||
        system.set_attribute(to, name.c_str(), value.data(), value.size()) != 0) {
      // Others need a privilege the process lacks (trusted.*, a label it
      // may not give); the report is written without them.
      if (is_acl) return false;
    }
  }
#endif
  return true;
}

// Gives the unnamed file open on `descriptor` the name `name`; 0 or errno.
int link_descriptor([[maybe_unused]] ReportFileSystem& system, [[maybe_unused]] int descriptor,
                    [[maybe_unused]] const std::string& name) {
#ifdef O_TMPFILE
  if (system.linkat(descriptor, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  if (errno == EEXIST) return EEXIST;
  // AT_EMPTY_PATH needs a capability that few processes have before Linux
  // 6.10; the descriptor's entry in /proc links the file all the same.
  char proc_path[40];
  std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", descriptor);
  return system.linkat(AT_FDCWD, proc_path, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0
                                                                                            : errno;
#else
  return ENOTSUP;
#endif
}

// Links the unnamed file under a fresh temporary name beside `target`, which
// goes to `name`; 0 or the errno of the failure.
int link_under_temporary_name(ReportFileSystem& system, int descriptor, const std::string& target,
                              std::string& name) {
  int error = EEXIST;
  for (int tries = 0; tries < kTemporaryNameTries && error == EEXIST; ++tries) {
    name = temporary_path(target);
    error = link_descriptor(system, descriptor, name);
  }
  return error;
}

// Whether an unnamed file in the folder of `target` can be linked in, as
// the report must be at the end. That is tried now, on a file of its own,
// before anything is written (a file once linked and unlinked again cannot
// be linked a second time): a kernel that allows no AT_EMPTY_PATH without a
// capability, in a chroot or container without /proc, cannot.
bool can_link_unnamed_files(ReportFileSystem& system, const std::string& target) {
#ifdef O_TMPFILE
  const int trial =
      system.open(folder_of(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (trial < 0) return false;
  flock(trial, LOCK_EX);
  std::string name;
  int error;
  {
    // The name lives only between these two calls, which no signal parts.
    EndingSignalsBlocked blocked;
    error = link_under_temporary_name(system, trial, target, name);
    if (error == 0) system.unlink(name.c_str());
  }
  system.close(trial);
  return error == 0;
#else
  (void)system;
  (void)target;
  return false;
#endif
}

// Syncs the folder of `target`, so that the rename in it survives a power
// cut as well. The report is in place by then, whatever this gives: a folder
// that cannot be opened or synced (some file systems refuse) is left to the
// system to write back.
void sync_folder(ReportFileSystem& system, const std::string& target) {
  const int folder = system.open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (folder < 0) return;
  system.fsync(folder);
  system.close(folder);
}

// Syncs the report's data; EINVAL says that the file cannot be synced (it
// is not on a disk), which leaves nothing to wait for.
bool sync_data(ReportFileSystem& system, int descriptor) {
  return system.fsync(descriptor) == 0 || errno == EINVAL;
}

// The facts that decide how the report at `path` is written; `existing` is
// its status if it exists (else null). `target` gets the name of the file
// its links lead to.
ReportFacts examine(const std::string& path, const struct stat* existing, std::string& target) {
  ReportFacts facts;
  facts.exists = existing != nullptr;
  facts.regular = facts.exists && S_ISREG(existing->st_mode);
  if (facts.exists && !facts.regular) return facts;
  // A path ending in '/' names no file to replace; opening it in place
  // gives the reason.
  facts.has_name = !name_of(path).empty();
  facts.hard_linked = facts.exists && existing->st_nlink > 1;
  facts.links_followed = follow_links(path, target);
  if (facts.links_followed && facts.exists) {
    // The links may lead elsewhere than the open did, if they changed since;
    // and some files may be written but not renamed over.
    struct stat info;
    facts.links_followed = stat(target.c_str(), &info) == 0 && info.st_dev == existing->st_dev &&
                           info.st_ino == existing->st_ino;
    facts.may_rename_over = facts.links_followed && may_rename_over(target, info);
  }
  return facts;
}

}  // namespace

ReportFile::ReportFile(const std::string& path, std::size_t buffer_size, TempFile temp_file)
    : buffer_(buffer_size), stream_(&buffer_) {
  ReportFileSystem& system = report_file_system();
  // The report is opened without truncation first: that it opens at all
  // says that it may be written, and what it is decides how.
  struct stat existing {};
  descriptor_ = system.open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC, 0);
  if (descriptor_ < 0 && errno != ENOENT) throw os_error(errno);
  if (descriptor_ >= 0 && fstat(descriptor_, &existing) != 0) {
    const int error = errno;
    system.close(descriptor_);
    descriptor_ = -1;
    throw os_error(error);
  }
  const bool exists = descriptor_ >= 0;
  mode_ = choose_mode(examine(path, exists ? &existing : nullptr, target_));
  if (mode_ == Mode::kReplace && !start_replacement(exists ? &existing : nullptr, temp_file)) {
    mode_ = Mode::kInPlace;
  }
  if (mode_ == Mode::kInPlace) open_in_place(path);
  buffer_.set_descriptor(descriptor_);
  if (mode_ != Mode::kDirect) buffer_.start_write_back_every(kWriteBackBytes);
}

bool ReportFile::start_replacement(const struct stat* existing, TempFile temp_file) {
  ReportFileSystem& system = report_file_system();
  const int opened = descriptor_;
  descriptor_ = -1;
  remove_leftovers(target_);
  if (!open_temporary(temp_file)) {
    const int error = errno;
    if (writes_in_place_after(error)) {
      descriptor_ = opened;
      return false;
    }
    if (opened >= 0) system.close(opened);
    throw os_error(error);
  }
  if (existing != nullptr && !carry_attributes(system, opened, descriptor_)) {
    // An ACL that cannot be carried over: the report keeps it by being
    // written in place.
    discard();
    descriptor_ = opened;
    return false;
  }
  if (opened >= 0) system.close(opened);
  keeps_owner_ = existing != nullptr;
  if (existing != nullptr) {
    owner_ = existing->st_uid;
    group_ = existing->st_gid;
    permissions_ = existing->st_mode & 07777;
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    permissions_ = 0666 & ~mask;
  }
  return true;
}

void ReportFile::open_in_place(const std::string& path) {
  ReportFileSystem& system = report_file_system();
  if (descriptor_ < 0) {
    descriptor_ =
        system.open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666);
    if (descriptor_ < 0) throw os_error(errno);
  } else if (system.ftruncate(descriptor_, 0) != 0) {
    const int error = errno;
    system.close(descriptor_);
    descriptor_ = -1;
    throw os_error(error);
  }
}

ReportFile::~ReportFile() { discard(); }

bool ReportFile::open_temporary(TempFile temp_file) {
  ReportFileSystem& system = report_file_system();
#ifdef O_TMPFILE
  if (temp_file == TempFile::kUnnamedWhereSupported) {
    descriptor_ = system.open(folder_of(target_).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC,
                              S_IRUSR | S_IWUSR);
    if (descriptor_ >= 0) {
      // Locked before it ever has a name (see remove_leftovers).
      flock(descriptor_, LOCK_EX);
      if (can_link_unnamed_files(system, target_)) return true;
      system.close(descriptor_);
      descriptor_ = -1;
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      // How a kernel or a file system without unnamed files refuses one;
      // anything else is the folder's.
      return false;
    }
  }
#else
  (void)temp_file;
#endif
  EndingSignalsBlocked blocked;
  for (int tries = 0; tries < kTemporaryNameTries; ++tries) {
    std::string name = temporary_path(target_);
    // No permission bits until it is locked (see remove_leftovers).
    descriptor_ = system.open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0);
    if (descriptor_ >= 0) {
      temp_name_ = std::move(name);
      remove_on_signals(temp_name_.c_str());
      flock(descriptor_, LOCK_EX);
      if (system.fchmod(descriptor_, S_IRUSR | S_IWUSR) != 0) {
        const int error = errno;
        discard();
        errno = error;
        return false;
      }
      return true;
    }
    if (errno != EEXIST) return false;
  }
  errno = EEXIST;
  return false;
}

void ReportFile::commit() {
  ReportFileSystem& system = report_file_system();
  if (!buffer_.flush()) throw os_error(buffer_.error());
  if (mode_ == Mode::kReplace) {
    finish_replacement();
    return;
  }
  const int descriptor = descriptor_;
  descriptor_ = -1;
  if (mode_ == Mode::kInPlace && !sync_data(system, descriptor)) {
    const int error = errno;
    system.close(descriptor);
    throw os_error(error);
  }
  if (system.close(descriptor) != 0) throw os_error(errno);
}

void ReportFile::finish_replacement() {
  ReportFileSystem& system = report_file_system();
  // The owner first: changing it clears the set-user-ID and set-group-ID
  // bits. Only a privileged process gives a file away, but the group may
  // still be one of the process's own.
  if (keeps_owner_ && system.fchown(descriptor_, owner_, group_) != 0) {
    if (errno != EPERM) throw os_error(errno);
    if (system.fchown(descriptor_, static_cast<uid_t>(-1), group_) != 0 && errno != EPERM) {
      throw os_error(errno);
    }
  }
  // After the last write, which would clear those bits again.
  if (system.fchmod(descriptor_, permissions_) != 0) throw os_error(errno);
  // The data reaches the disk before the name does: a power cut after the
  // rename must not find an empty report in the old one's place.
  if (!sync_data(system, descriptor_)) throw os_error(errno);

  EndingSignalsBlocked blocked;
  int error = 0;
  // The unnamed file gets a name of its own first, since no call links a
  // file over an existing name; the signals are blocked until the name is
  // renamed away or removed.
  if (temp_name_.empty()) {
    error = link_under_temporary_name(system, descriptor_, target_, temp_name_);
    if (error != 0) {
      temp_name_.clear();
      throw os_error(error);
    }
  }
  // The file stays open, and locked, until it has its place: another run
  // would take it for a leftover otherwise.
  if (system.rename(temp_name_.c_str(), target_.c_str()) != 0) {
    error = errno;
    system.unlink(temp_name_.c_str());
  } else {
    sync_folder(system, target_);
  }
  stop_removing_on_signals();
  temp_name_.clear();
  const int descriptor = descriptor_;
  descriptor_ = -1;
  if (system.close(descriptor) != 0 && error == 0 && errno != EINTR) error = errno;
  if (error != 0) throw os_error(error);
}

void ReportFile::discard() noexcept {
  ReportFileSystem& system = report_file_system();
  if (descriptor_ >= 0) {
    if (mode_ != Mode::kReplace) buffer_.flush();
    system.close(descriptor_);
    descriptor_ = -1;
  }
  if (!temp_name_.empty()) {
    EndingSignalsBlocked blocked;
    system.unlink(temp_name_.c_str());
    stop_removing_on_signals();
    temp_name_.clear();
  }
}

// ---------------------------------------------------------------------------
// Standard descriptors

namespace {
bool started_closed[3];
}  // namespace

void fill_closed_standard_descriptors() {
  for (int descriptor = 0; descriptor <= 2; ++descriptor) {
    if (fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) continue;
    started_closed[descriptor] = true;
    // The lowest free descriptor is this one.
    const int null = open("/dev/null", descriptor == 0 ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != descriptor) close(null);
  }
}

std::string closed_standard_stream(const std::string& path) {
  std::string target;
  if (follow_links(path, target)) return "";
  const std::size_t fd = target.rfind("/fd/");
  if (fd == std::string::npos || target.size() != fd + 5) return "";
  const std::string holder = target.substr(0, fd);
  if (holder != "/dev" && holder != "/proc/self" && holder != "/proc/thread-self" &&
      holder != "/proc/" + std::to_string(getpid())) {
    return "";
  }
  static const char* const kNames[] = {"standard input", "standard output", "standard error"};
  const int descriptor = target[fd + 4] - '0';
  if (descriptor < 0 || descriptor > 2 || !started_closed[descriptor]) return "";
  return kNames[descriptor];
}

// ---------------------------------------------------------------------------
// The system calls

int ReportFileSystem::open(const char* path, int flags, mode_t mode) {
  return ::open(path, flags, mode);
}
int ReportFileSystem::close(int descriptor) { return ::close(descriptor); }
int ReportFileSystem::linkat(int from_folder, const char* from, int to_folder, const char* to,
                             int flags) {
  return ::linkat(from_folder, from, to_folder, to, flags);
}
int ReportFileSystem::rename(const char* from, const char* to) { return ::rename(from, to); }
int ReportFileSystem::unlink(const char* path) { return ::unlink(path); }
int ReportFileSystem::fsync(int descriptor) { return ::fsync(descriptor); }
int ReportFileSystem::ftruncate(int descriptor, off_t length) {
  return ::ftruncate(descriptor, length);
}
int ReportFileSystem::fchown(int descriptor, uid_t owner, gid_t group) {
  return ::fchown(descriptor, owner, group);
}
int ReportFileSystem::fchmod(int descriptor, mode_t mode) { return ::fchmod(descriptor, mode); }

ssize_t ReportFileSystem::list_attributes([[maybe_unused]] int descriptor,
                                          [[maybe_unused]] char* names,
                                          [[maybe_unused]] std::size_t size) {
#if defined(__linux__)
  return ::flistxattr(descriptor, names, size);
#else
  return 0;
#endif
}
ssize_t ReportFileSystem::get_attribute([[maybe_unused]] int descriptor,
                                        [[maybe_unused]] const char* name,
                                        [[maybe_unused]] void* value,
                                        [[maybe_unused]] std::size_t size) {
#if defined(__linux__)
  return ::fgetxattr(descriptor, name, value, size);
#else
  errno = ENOTSUP;
  return -1;
#endif
}
int ReportFileSystem::set_attribute([[maybe_unused]] int descriptor,
                                    [[maybe_unused]] const char* name,
                                    [[maybe_unused]] const void* value,
                                    [[maybe_unused]] std::size_t size) {
#if defined(__linux__)
  return ::fsetxattr(descriptor, name, value, size, 0);
#else
  errno = ENOTSUP;
  return -1;
#endif
}
namespace {
ReportFileSystem real_system;
ReportFileSystem* test_system = nullptr;
}  // namespace

ReportFileSystem& report_file_system() {
  return test_system != nullptr ? *test_system : real_system;
}

void set_report_file_system_for_tests(ReportFileSystem* system) { test_system = system; }
