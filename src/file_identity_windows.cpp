#include "file_identity.h"

#include <windows.h>

#include "paths.h"

namespace {

struct Identity {
  DWORD volume = 0;
  DWORD index_high = 0;
  DWORD index_low = 0;
};

// The identity of the regular file at path, following symbolic links, or
// false.
bool identify(const std::string& path, Identity& identity) {
  // Opening for attributes only, shared every way, neither disturbs a file
  // that is in use nor changes it.
  const HANDLE file = CreateFileW(file_path(path).c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const bool regular = GetFileType(file) == FILE_TYPE_DISK &&
                       GetFileInformationByHandle(file, &info) != 0 &&
                       (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  CloseHandle(file);
  if (!regular) return false;
  identity.volume = info.dwVolumeSerialNumber;
  identity.index_high = info.nFileIndexHigh;
  identity.index_low = info.nFileIndexLow;
  return true;
}

}  // namespace

bool same_regular_file(const std::string& first, const std::string& second) {
  Identity first_identity;
  Identity second_identity;
  return identify(first, first_identity) && identify(second, second_identity) &&
         first_identity.volume == second_identity.volume &&
         first_identity.index_high == second_identity.index_high &&
         first_identity.index_low == second_identity.index_low;
}
