#include "report_file.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "error_number.h"
#include "paths.h"
#include "report_policy.h"

namespace {

// The report and the temporary file are shared as a plain open shares a
// file, and may be deleted while open: the console handler below removes
// the temporary file while the run still writes to it.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::system_error os_error(int error_number) {
  return std::system_error(error_number, std::generic_category());
}

// Why `path` could not be opened. Windows refuses to open a folder for
// writing as it refuses a file it may not write; the C library tells the
// two apart.
std::system_error open_error(const std::wstring& path, DWORD error) {
  if (error == ERROR_ACCESS_DENIED) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return os_error(EISDIR);
    }
  }
  return os_error(error_number_of(error));
}

// Where the name in `path` starts: after its last separator, or after the
// drive of a path such as C:report.txt.
std::size_t name_start(const std::wstring& path) {
  const std::size_t separator = path.find_last_of(L"\\/");
  if (separator != std::wstring::npos) return separator + 1;
  return path.size() >= 2 && path[1] == L':' ? 2 : 0;
}

// The path of the file open on `file`, every link on the way to it followed,
// or false.
bool final_path(HANDLE file, std::wstring& path) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetFinalPathNameByHandleW(file, buffer.data(), static_cast<DWORD>(buffer.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return false;
    // Too small a buffer: the length asked for counts the terminating NUL.
    if (length < buffer.size()) {
      buffer.resize(length);
      path = std::move(buffer);
      return true;
    }
    buffer.resize(length);
  }
}

// A fresh temporary name beside `target` (see report_policy.h).
std::wstring temporary_path(const std::wstring& target) {
  const std::size_t start = name_start(target);
  const std::string name = std::filesystem::path(target.substr(start)).u8string();
  return target.substr(0, start) + file_path(temporary_name(name, GetCurrentProcessId())).wstring();
}

// A C runtime descriptor that owns `file`, for the stream buffer; -1, with
// the file closed, if the runtime has no descriptor left.
int descriptor_of(HANDLE file) {
  const int descriptor = _open_osfhandle(reinterpret_cast<std::intptr_t>(file), _O_BINARY);
  if (descriptor < 0) {
    CloseHandle(file);
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
  }
  return descriptor;
}

// Writes what the system holds of the file open on `descriptor` to the
// disk; 0 or the errno of the failure.
int flush_to_disk(int descriptor) {
  // The runtime holds the handle as an integer.
  const auto file = reinterpret_cast<HANDLE>(  // NOLINT(performance-no-int-to-ptr)
      _get_osfhandle(descriptor));
  return FlushFileBuffers(file) != 0 ? 0 : error_number_of(GetLastError());
}

// Puts the closed temporary file in the place of `target`: ReplaceFileW
// over a report that existed, so that the new one keeps its attributes and
// security, MoveFileExW where there was none.
bool put_in_place(const std::wstring& temp, const std::wstring& target, bool replaces_existing) {
  if (replaces_existing) {
    if (ReplaceFileW(target.c_str(), temp.c_str(), nullptr,
                     REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS, nullptr,
                     nullptr) != 0) {
      return true;
    }
    // The old report went away since it was opened (another run may have
    // replaced it just now), or ReplaceFileW took it away and then could not
    // give the new one its name: a rename finishes the work. Any other
    // failure leaves both files as they were.
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_UNABLE_TO_MOVE_REPLACEMENT &&
        error != ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
      return false;
    }
  }
  return MoveFileExW(temp.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

// How put_in_place fails while another program has the old report open.
bool is_in_use(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
         error == ERROR_UNABLE_TO_REMOVE_REPLACED;
}

// ---------------------------------------------------------------------------
// A temporary file and the console events that end a run

// The temporary file to remove if Ctrl-C, Ctrl-Break or the closing of the
// console ends the run, or null. The console handler runs on a thread of
// its own, so the name is made, removed and put in place only under the
// lock.
SRWLOCK removal_lock = SRWLOCK_INIT;
const wchar_t* pending_removal = nullptr;

// Holds the lock for its lifetime.
class RemovalLocked {
 public:
  RemovalLocked() noexcept { AcquireSRWLockExclusive(&removal_lock); }
  ~RemovalLocked() { ReleaseSRWLockExclusive(&removal_lock); }
  RemovalLocked(const RemovalLocked&) = delete;
  RemovalLocked& operator=(const RemovalLocked&) = delete;
};

// The file is deleted while the run may still write to it (it is shared for
// deletion), and goes once the process ends; FALSE passes the event on, to
// the system's handler at last, which ends the process as it would have.
BOOL WINAPI remove_on_console_event(DWORD /*event*/) {
  RemovalLocked locked;
  if (pending_removal != nullptr) DeleteFileW(pending_removal);
  pending_removal = nullptr;
  return FALSE;
}

// The handler is added and removed outside the lock: the system calls
// handlers with its own lock held, which SetConsoleCtrlHandler takes too.
void handle_console_events(bool handle) { SetConsoleCtrlHandler(remove_on_console_event, handle); }

}  // namespace

ReportFile::ReportFile(const std::string& path, std::size_t buffer_size, TempFile temp_file)
    : buffer_(buffer_size), stream_(&buffer_) {
  const std::wstring report = file_path(path).wstring();
  // The report is opened without truncation first: that it opens at all
  // says that it may be written, and what it is decides how.
  HANDLE opened = CreateFileW(report.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  BY_HANDLE_FILE_INFORMATION existing{};
  ReportFacts facts;
  facts.exists = opened != INVALID_HANDLE_VALUE;
  facts.has_name = name_start(report) < report.size();
  if (facts.exists) {
    facts.regular = GetFileType(opened) == FILE_TYPE_DISK;
    if (facts.regular && GetFileInformationByHandle(opened, &existing) == 0) {
      const DWORD error = GetLastError();
      CloseHandle(opened);
      throw os_error(error_number_of(error));
    }
    facts.hard_linked = existing.nNumberOfLinks > 1;
    facts.links_followed = facts.regular && final_path(opened, target_);
  } else {
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND) throw open_error(report, error);
    // A symbolic link that leads to no file: the name the file would have
    // is the link's to tell, and opening through it makes that file.
    const DWORD attributes = GetFileAttributesW(report.c_str());
    facts.links_followed =
        attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    target_ = report;
  }
  mode_ = choose_mode(facts);
  if (mode_ == Mode::kDirect) {
    descriptor_ = descriptor_of(opened);
    if (descriptor_ < 0) throw os_error(error_number_of(GetLastError()));
    buffer_.set_descriptor(descriptor_);
    return;
  }

  const bool exists = facts.exists;
  if (mode_ == Mode::kReplace) {
    if (open_temporary(temp_file)) {
      if (exists) CloseHandle(opened);
      replaces_existing_ = exists;
      buffer_.set_descriptor(descriptor_);
      return;
    }
    const int error = error_number_of(GetLastError());
    if (!writes_in_place_after(error)) {
      if (exists) CloseHandle(opened);
      throw os_error(error);
    }
    mode_ = Mode::kInPlace;
  }

  if (!exists) {
    opened = CreateFileW(report.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened == INVALID_HANDLE_VALUE) throw open_error(report, GetLastError());
  } else if (SetEndOfFile(opened) == 0) {
    // Just opened, the file is written from its start.
    const DWORD error = GetLastError();
    CloseHandle(opened);
    throw os_error(error_number_of(error));
  }
  descriptor_ = descriptor_of(opened);
  if (descriptor_ < 0) throw os_error(error_number_of(GetLastError()));
  buffer_.set_descriptor(descriptor_);
}

ReportFile::~ReportFile() { discard(); }

bool ReportFile::open_temporary([[maybe_unused]] TempFile temp_file) {
  handle_console_events(true);
  {
    RemovalLocked locked;
    for (int tries = 0; tries < kTemporaryNameTries; ++tries) {
      std::wstring name = temporary_path(target_);
      const HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
      if (file != INVALID_HANDLE_VALUE) {
        descriptor_ = descriptor_of(file);
        if (descriptor_ < 0) {
          DeleteFileW(name.c_str());
          SetLastError(ERROR_TOO_MANY_OPEN_FILES);
          break;
        }
        temp_name_ = std::move(name);
        pending_removal = temp_name_.c_str();
        return true;
      }
      const DWORD error = GetLastError();
      if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
    }
  }
  const DWORD error = GetLastError();
  handle_console_events(false);
  SetLastError(error);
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
  int error = mode_ == Mode::kInPlace ? flush_to_disk(descriptor) : 0;
  if (_close(descriptor) != 0 && error == 0) error = errno;
  if (error != 0) throw os_error(error);
}

void ReportFile::finish_replacement() {
  int error = 0;
  {
    RemovalLocked locked;
    const int descriptor = descriptor_;
    descriptor_ = -1;
    // The data reaches the disk before the name does: a power cut after
    // the rename must not find an empty report in the old one's place.
    error = flush_to_disk(descriptor);
    if (_close(descriptor) != 0 && error == 0) error = errno;
    for (int tries = 1; error == 0 && !put_in_place(temp_name_, target_, replaces_existing_);
         ++tries) {
      const DWORD failure = GetLastError();
      if (tries == kPlaceTries || !is_in_use(failure)) {
        error = error_number_of(failure);
      } else {
        Sleep(static_cast<DWORD>(kFirstPlaceWaitMs) << (tries - 1));
      }
    }
    if (error != 0) DeleteFileW(temp_name_.c_str());
    pending_removal = nullptr;
  }
  handle_console_events(false);
  temp_name_.clear();
  if (error != 0) throw os_error(error);
}

void ReportFile::discard() noexcept {
  if (descriptor_ >= 0) {
    if (mode_ != Mode::kReplace) buffer_.flush();
    _close(descriptor_);
    descriptor_ = -1;
  }
  if (!temp_name_.empty()) {
    {
      RemovalLocked locked;
      DeleteFileW(temp_name_.c_str());
      pending_removal = nullptr;
    }
    handle_console_events(false);
    temp_name_.clear();
  }
}

// A Windows program started without a standard handle has none to lose to
// a file, and no path leads to one.
void fill_closed_standard_descriptors() {}

std::string closed_standard_stream(const std::string& /*path*/) { return ""; }
