#include "report_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace {

// Linux follows as many links on the way to a file.
constexpr int kMaxLinks = 40;
// A fresh temporary name is taken when one is in use; past this many, the
// folder is not fit for temporary files.
constexpr int kNameTries = 100;
// A temporary name keeps this much of the report's name, so that it stays
// within what a file system allows in a name (255 bytes on most).
constexpr std::size_t kNameKept = 100;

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

// A name `.NAME.XXXXXX` in the report's folder, X being letters and digits
// that differ from call to call and from process to process.
std::string temp_name(const std::string& target) {
  static std::uint64_t state = [] {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::uint64_t>(now.tv_nsec) ^
           (static_cast<std::uint64_t>(now.tv_sec) << 30) ^
           (static_cast<std::uint64_t>(getpid()) << 40);
  }();
  // splitmix64: consecutive states give unrelated numbers.
  state += 0x9E3779B97F4A7C15U;
  std::uint64_t bits = state;
  bits = (bits ^ (bits >> 30U)) * 0xBF58476D1CE4E5B9U;
  bits = (bits ^ (bits >> 27U)) * 0x94D049BB133111EBU;
  bits ^= bits >> 31U;

  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  constexpr std::uint64_t kLetterCount = sizeof kLetters - 1;
  std::string name = folder_of(target) + "/." + name_of(target).substr(0, kNameKept) + ".";
  for (int i = 0; i < 6; ++i) {
    name += kLetters[bits % kLetterCount];
    bits /= kLetterCount;
  }
  return name;
}

// ---------------------------------------------------------------------------
// A named temporary file and the signals that end a run

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr std::size_t kCleanupSignalCount = sizeof kCleanupSignals / sizeof kCleanupSignals[0];

// The named temporary file to remove if a signal ends the run, or null. It
// changes only while the signals are blocked.
const char* volatile pending_removal = nullptr;
struct sigaction previous_actions[kCleanupSignalCount];
bool handled[kCleanupSignalCount];

// The signal, raised again with its default action, ends the process as it
// would have without the temporary file.
extern "C" void remove_and_reraise(int signal_number) {
  const char* name = pending_removal;
  if (name != nullptr) unlink(name);
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

// Blocks the signals above for its lifetime, so that a temporary file's
// name is never made, removed or renamed between a signal and its handler.
class CleanupSignalsBlocked {
 public:
  CleanupSignalsBlocked() noexcept {
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal_number : kCleanupSignals) sigaddset(&signals, signal_number);
    sigprocmask(SIG_BLOCK, &signals, &saved_);
  }
  ~CleanupSignalsBlocked() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
  CleanupSignalsBlocked(const CleanupSignalsBlocked&) = delete;
  CleanupSignalsBlocked& operator=(const CleanupSignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};

// Call with the signals blocked. A signal that is ignored stays ignored, as
// under nohup.
void remove_on_signals(const char* name) {
  pending_removal = name;
  for (std::size_t i = 0; i < kCleanupSignalCount; ++i) {
    sigaction(kCleanupSignals[i], nullptr, &previous_actions[i]);
    handled[i] = (previous_actions[i].sa_flags & SA_SIGINFO) != 0 ||
                 previous_actions[i].sa_handler != SIG_IGN;
    if (!handled[i]) continue;
    struct sigaction action {};
    action.sa_handler = remove_and_reraise;
    sigemptyset(&action.sa_mask);
    for (int signal_number : kCleanupSignals) sigaddset(&action.sa_mask, signal_number);
    action.sa_flags = 0;
    sigaction(kCleanupSignals[i], &action, nullptr);
  }
}

// Call with the signals blocked.
void stop_removing_on_signals() {
  for (std::size_t i = 0; i < kCleanupSignalCount; ++i) {
    if (handled[i]) sigaction(kCleanupSignals[i], &previous_actions[i], nullptr);
    handled[i] = false;
  }
  pending_removal = nullptr;
}

#ifdef O_TMPFILE
// Gives the unnamed file open on `descriptor` the name `name`; 0 or errno.
int link_descriptor(int descriptor, const std::string& name) {
  if (linkat(descriptor, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  if (errno == EEXIST) return EEXIST;
  // AT_EMPTY_PATH needs a capability that few processes have; the
  // descriptor's entry in /proc links the file all the same.
  char proc_path[40];
  std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", descriptor);
  return linkat(AT_FDCWD, proc_path, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}
#endif

}  // namespace

ReportFile::ReportFile(const std::string& path, std::size_t buffer_size, TempFile temp_file)
    : buffer_(buffer_size), stream_(&buffer_) {
  // The report is opened without truncation first: that it opens at all
  // says that it may be written, and what it is decides how.
  struct stat existing {};
  descriptor_ = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (descriptor_ >= 0) {
    if (fstat(descriptor_, &existing) != 0) {
      const int error = errno;
      close(descriptor_);
      descriptor_ = -1;
      throw os_error(error);
    }
    if (!S_ISREG(existing.st_mode)) {
      mode_ = Mode::kDirect;
      buffer_.set_descriptor(descriptor_);
      return;
    }
  } else if (errno != ENOENT) {
    throw os_error(errno);
  }

  const bool exists = descriptor_ >= 0;
  // A path ending in '/' names no file to replace; opening it in place
  // gives the reason.
  bool replaceable =
      !name_of(path).empty() && (!exists || existing.st_nlink == 1) && follow_links(path, target_);
  if (replaceable && exists) {
    // The links may lead elsewhere than the open did, if they changed since;
    // and some files may be written but not renamed over.
    struct stat info;
    replaceable = stat(target_.c_str(), &info) == 0 && info.st_dev == existing.st_dev &&
                  info.st_ino == existing.st_ino && may_rename_over(target_, info);
  }
  if (replaceable) {
    const int opened = descriptor_;
    descriptor_ = -1;
    if (open_temporary(temp_file)) {
      if (opened >= 0) close(opened);
      mode_ = Mode::kReplace;
      keeps_owner_ = exists;
      if (exists) {
        owner_ = existing.st_uid;
        group_ = existing.st_gid;
        permissions_ = existing.st_mode & 07777;
      } else {
        const mode_t mask = umask(0);
        umask(mask);
        permissions_ = 0666 & ~mask;
      }
      buffer_.set_descriptor(descriptor_);
      return;
    }
    const int error = errno;
    // A folder that takes no new file: the report is written in place,
    // where it may be.
    if (error != EACCES && error != EPERM && error != EROFS) {
      if (opened >= 0) close(opened);
      throw os_error(error);
    }
    descriptor_ = opened;
  }

  mode_ = Mode::kInPlace;
  if (descriptor_ < 0) {
    descriptor_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666);
    if (descriptor_ < 0) throw os_error(errno);
  } else if (ftruncate(descriptor_, 0) != 0) {
    const int error = errno;
    close(descriptor_);
    descriptor_ = -1;
    throw os_error(error);
  }
  buffer_.set_descriptor(descriptor_);
}

ReportFile::~ReportFile() { discard(); }

bool ReportFile::open_temporary([[maybe_unused]] TempFile temp_file) {
#ifdef O_TMPFILE
  if (temp_file == TempFile::kUnnamedWhereSupported) {
    descriptor_ =
        open(folder_of(target_).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (descriptor_ >= 0) return true;
    // How a kernel or a file system without unnamed files refuses one.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
  }
#endif
  CleanupSignalsBlocked blocked;
  for (int tries = 0; tries < kNameTries; ++tries) {
    std::string name = temp_name(target_);
    descriptor_ =
        open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (descriptor_ >= 0) {
      temp_name_ = std::move(name);
      remove_on_signals(temp_name_.c_str());
      return true;
    }
    if (errno != EEXIST) return false;
  }
  errno = EEXIST;
  return false;
}

void ReportFile::commit() {
  if (!buffer_.flush()) throw os_error(buffer_.error());
  if (mode_ == Mode::kReplace) {
    finish_replacement();
    return;
  }
  const int descriptor = descriptor_;
  descriptor_ = -1;
  if (close(descriptor) != 0) throw os_error(errno);
}

void ReportFile::finish_replacement() {
  // The owner first: changing it clears the set-user-ID and set-group-ID
  // bits. Only a privileged process gives a file away, but the group may
  // still be one of the process's own.
  if (keeps_owner_ && fchown(descriptor_, owner_, group_) != 0) {
    if (errno != EPERM) throw os_error(errno);
    if (fchown(descriptor_, static_cast<uid_t>(-1), group_) != 0 && errno != EPERM) {
      throw os_error(errno);
    }
  }
  // After the last write, which would clear those bits again.
  if (fchmod(descriptor_, permissions_) != 0) throw os_error(errno);

  CleanupSignalsBlocked blocked;
  int error = 0;
#ifdef O_TMPFILE
  // The unnamed file gets a name of its own first, since no call links a
  // file over an existing name; the signals are blocked until the name is
  // renamed away or removed.
  if (temp_name_.empty()) {
    for (int tries = 0; tries < kNameTries; ++tries) {
      std::string name = temp_name(target_);
      error = link_descriptor(descriptor_, name);
      if (error == 0) temp_name_ = std::move(name);
      if (error != EEXIST) break;
    }
    if (error != 0) throw os_error(error);
  }
#endif
  const int descriptor = descriptor_;
  descriptor_ = -1;
  if (close(descriptor) != 0 || rename(temp_name_.c_str(), target_.c_str()) != 0) error = errno;
  if (error != 0) unlink(temp_name_.c_str());
  stop_removing_on_signals();
  temp_name_.clear();
  if (error != 0) throw os_error(error);
}

void ReportFile::discard() noexcept {
  if (descriptor_ >= 0) {
    if (mode_ != Mode::kReplace) buffer_.flush();
    close(descriptor_);
    descriptor_ = -1;
  }
  if (!temp_name_.empty()) {
    CleanupSignalsBlocked blocked;
    unlink(temp_name_.c_str());
    stop_removing_on_signals();
    temp_name_.clear();
  }
}
