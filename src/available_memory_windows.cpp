#include "available_memory.h"

#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include <algorithm>
#include <cstdint>

namespace {

constexpr std::uint64_t kUnknown = UINT64_MAX;

std::uint64_t headroom(std::uint64_t limit, std::uint64_t used) {
  return limit > used ? limit - used : 0;
}

// What the memory limits of the job object that holds the process leave
// (a job object is how Windows caps the memory of a process or a group of
// them, as a service or a build system may). A limit on the whole job
// counts this process's memory only: Windows does not tell what the job's
// other processes use, and an allocation past the limit fails, as it
// would with no limit, with 'out of memory'.
std::uint64_t job_headroom() {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION job{};
  if (QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &job, sizeof job,
                                nullptr) == 0) {
    return kUnknown;
  }
  const DWORD flags = job.BasicLimitInformation.LimitFlags;
  if ((flags & (JOB_OBJECT_LIMIT_PROCESS_MEMORY | JOB_OBJECT_LIMIT_JOB_MEMORY)) == 0) {
    return kUnknown;
  }
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof counters;
  if (GetProcessMemoryInfo(GetCurrentProcess(),
                           reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                           sizeof counters) == 0) {
    return kUnknown;
  }
  // The memory that a job's limits count: what the process has committed.
  const std::uint64_t used = counters.PrivateUsage;
  std::uint64_t available = kUnknown;
  if ((flags & JOB_OBJECT_LIMIT_PROCESS_MEMORY) != 0) {
    available = std::min(available, headroom(job.ProcessMemoryLimit, used));
  }
  if ((flags & JOB_OBJECT_LIMIT_JOB_MEMORY) != 0) {
    available = std::min(available, headroom(job.JobMemoryLimit, used));
  }
  return available;
}

}  // namespace

std::uint64_t available_memory() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  const std::uint64_t physical =
      GlobalMemoryStatusEx(&status) != 0 ? status.ullAvailPhys : kUnknown;
  return std::min(physical, job_headroom());
}
