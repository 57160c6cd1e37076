// The memory left to the process: a limit set on it shows.

#include "available_memory.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <fstream>

namespace {

constexpr std::uint64_t kLimitHeadroom = std::uint64_t{256} << 20;

#if defined(_WIN32) || defined(__linux__)
// Puts the process under a limit that leaves it kLimitHeadroom bytes more
// than it has, which it cannot lift again (the tests run it in a child);
// false if the system refuses.
bool limit_memory() {
#if defined(_WIN32)
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof counters;
  if (GetProcessMemoryInfo(GetCurrentProcess(),
                           reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                           sizeof counters) == 0) {
    return false;
  }
  const HANDLE job = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_PROCESS_MEMORY;
  limits.ProcessMemoryLimit = counters.PrivateUsage + kLimitHeadroom;
  return job != nullptr &&
         SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) !=
             0 &&
         AssignProcessToJobObject(job, GetCurrentProcess()) != 0;
#else
  // What the process maps now, from /proc/self/statm (in pages): a limit
  // on the address space counts it.
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  rlimit limit{};
  if (!(statm >> pages) || getrlimit(RLIMIT_AS, &limit) != 0) return false;
  limit.rlim_cur = static_cast<rlim_t>(pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) +
                                       kLimitHeadroom);
  return setrlimit(RLIMIT_AS, &limit) == 0;
#endif
}

#if defined(_WIN32)
// Whether a job object keeps the memory limit it is given: Wine (8.0) takes
// it and forgets it.
bool job_limits_kept() {
  const HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return false;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_PROCESS_MEMORY;
  limits.ProcessMemoryLimit = kLimitHeadroom;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION kept{};
  const bool ok = SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                          sizeof limits) != 0 &&
                  QueryInformationJobObject(job, JobObjectExtendedLimitInformation, &kept,
                                            sizeof kept, nullptr) != 0 &&
                  (kept.BasicLimitInformation.LimitFlags & JOB_OBJECT_LIMIT_PROCESS_MEMORY) != 0;
  CloseHandle(job);
  return ok;
}
#endif

TEST(AvailableMemory, StaysWithinALimitOnTheProcess) {
  EXPECT_GT(available_memory(), 0U);
#if defined(_WIN32)
  if (!job_limits_kept()) GTEST_SKIP() << "this system keeps no memory limit on a job object";
#endif
  EXPECT_EXIT(
      {
        if (!limit_memory()) std::exit(2);
        const std::uint64_t available = available_memory();
        std::exit(available > 0 && available <= kLimitHeadroom ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
