// The memory left to the process: a limit set on it shows, and the limits
// of its control groups are read from the right files.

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
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

// Two tests ask how much memory is left, one against a real limit and one against made-up files.
// The first runs a child process that sets the limit before it calls available_memory(), then
// reports the outcome by its exit code. The second writes a small tree of files for each case,
// passes the tree's folder to control_group_headroom() as the root, and compares the answer with
// an exact number. The first is built on Windows and Linux only, the second everywhere. The
// constant here, 256 MiB, is both the room the limit leaves and the most the child may then
// report.
constexpr std::uint64_t kLimitHeadroom = std::uint64_t{256} << 20;

#if defined(_WIN32) || defined(__linux__)
// Puts the process under a limit that leaves it kLimitHeadroom bytes more
// than it has, which it cannot lift again (the tests run it in a child);
// false if the system refuses.
bool limit_memory() {
#if defined(_WIN32)
  PROCESS_MEMORY_COUNTERS_EX counters{};
  // The size tells the system which structure it was given: PrivateUsage exists in the EX form and
  // not in the plain one that the call is declared with.
  counters.cb = sizeof counters;
  if (GetProcessMemoryInfo(GetCurrentProcess(),
                           reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                           sizeof counters) == 0) {
    return false;
  }
  const HANDLE job = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  // A job applies a limit only if its flag is set; the number in ProcessMemoryLimit alone would do
  // nothing.
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_PROCESS_MEMORY;
  // The limit counts memory the process has committed already, so that is added in: with 100 MiB
  // in use, the limit becomes 356 MiB.
  limits.ProcessMemoryLimit = counters.PrivateUsage + kLimitHeadroom;
  // The order matters: the job gets its limit first and the process joins last, so a refused limit
  // leaves the process outside the job.
  return job != nullptr &&
         SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) !=
             0 &&
         AssignProcessToJobObject(job, GetCurrentProcess()) != 0;
#else
  // What the process maps now, from /proc/self/statm (in pages): a limit
  // on the address space counts it.
  std::ifstream statm("/proc/self/statm");
  // The first number in statm is the whole mapped size, so one read is enough.
  std::uint64_t pages = 0;
  rlimit limit{};
  // getrlimit fills in the hard limit, which setrlimit below hands back unchanged. Without this
  // call it would be set to the 0 that limit starts with.
  if (!(statm >> pages) || getrlimit(RLIMIT_AS, &limit) != 0) return false;
  // For example, 25,600 pages of 4,096 bytes are 100 MiB, which makes the limit 356 MiB. Without
  // the mapped part, a process already larger than the headroom could map nothing more.
  limit.rlim_cur = static_cast<rlim_t>(pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) +
                                       kLimitHeadroom);
  // This fails, and the child reports it, if the hard limit is lower than the new soft one.
  return setrlimit(RLIMIT_AS, &limit) == 0;
#endif
}

#if defined(_WIN32)
// Whether a job object keeps the memory limit it is given: Wine (8.0) takes
// it and forgets it.
bool job_limits_kept() {
  // The probe sets a limit on a job that no process joins and reads it back, so the test process
  // itself stays unlimited.
  const HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return false;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_PROCESS_MEMORY;
  limits.ProcessMemoryLimit = kLimitHeadroom;
  // Zeroed, so that a flag found in it afterwards can only have come from the query.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION kept{};
  // The flag alone decides: a system that accepts the limit and then forgets it passes the first
  // call and fails the last comparison.
  const bool ok = SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                          sizeof limits) != 0 &&
                  QueryInformationJobObject(job, JobObjectExtendedLimitInformation, &kept,
                                            sizeof kept, nullptr) != 0 &&
                  (kept.BasicLimitInformation.LimitFlags & JOB_OBJECT_LIMIT_PROCESS_MEMORY) != 0;
  CloseHandle(job);
  return ok;
}
#endif

// The first check needs no limit and so runs even where the rest is skipped.
TEST(AvailableMemory, StaysWithinALimitOnTheProcess) {
  EXPECT_GT(available_memory(), 0U);
#if defined(_WIN32)
  if (!job_limits_kept()) GTEST_SKIP() << "this system keeps no memory limit on a job object";
#endif
  // The limit is set in a child process because it would otherwise stay on the tests that follow.
  // The child exits with 2 if the limit was refused, 1 if the answer is zero or above the
  // headroom, and 0 if it fits. The headroom is a ceiling, not an exact value, since the process
  // may take more memory between setting the limit and asking.
  EXPECT_EXIT(
      {
        if (!limit_memory()) std::exit(2);
        const std::uint64_t available = available_memory();
        std::exit(available > 0 && available <= kLimitHeadroom ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

// A tree of files that mimics /proc and /sys, made afresh for each case.
class FakeRoot {
 public:
  using Files = std::vector<std::pair<std::string, std::string>>;
  explicit FakeRoot(const Files& files) {
    // Two random numbers in the name keep apart the trees of cases and of test runs that share the
    // temporary folder.
    std::random_device random;
    folder_ = std::filesystem::path(::testing::TempDir()) /
              ("control_groups_" + std::to_string(random()) + std::to_string(random()));
    for (const auto& [path, text] : files) {
      // The leading slash must go: joining an absolute path to folder_ would replace folder_, and
      // the write would aim at the real /proc or /sys. "/proc/self/cgroup" becomes
      // "proc/self/cgroup" below the folder.
      const std::filesystem::path file = folder_ / std::filesystem::path(path).relative_path();
      // The stream creates no folders itself; folders that an earlier file made are no error.
      std::filesystem::create_directories(file.parent_path());
      // Binary mode keeps each LF a single byte on Windows. The temporary stream closes at the end
      // of the statement, so the text is on disk before anything reads it.
      std::ofstream(file, std::ios::binary) << text;
    }
  }
  // One object owns the folder: a copy would delete the tree while the other still used it.
  FakeRoot(const FakeRoot&) = delete;
  FakeRoot& operator=(const FakeRoot&) = delete;
  ~FakeRoot() {
    // With an error code, remove_all reports a failed removal instead of throwing, which would end
    // the program if it left the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  // Forward slashes on Windows too, and no slash at the end, so a path such as "/proc/self/cgroup"
  // can follow directly.
  std::string path() const { return folder_.generic_string(); }

 private:
  std::filesystem::path folder_;
};

// The answer expected where no readable limit applies to the process's group or its parents.
constexpr std::uint64_t kNoLimit = UINT64_MAX;
// What version 1 shows for a group without a limit.
constexpr std::uint64_t kV1Unlimited = 9223372036854771712U;

// An ordinary disk's mount, which must be passed over. It has no optional field before the lone
// dash, while the mounts below have one ("shared:4"), so the file system's type can't be found by
// counting fields from the start.
const char kRootMount[] = "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw,errors=remount-ro\n";
const char kV2Mount[] =
    "30 22 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
    "rw,nsdelegate,memory_recursiveprot\n";
// Both lines have the type cgroup; the options at the end tell which hierarchy has the memory
// controller, here the second.
const char kV1Mounts[] =
    "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
    "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime shared:12 - cgroup cgroup rw,memory\n";

TEST(ControlGroupHeadroom, ReadsTheProcesssGroupsUpTheTree) {
  // A path missing from `files` is a file that does not exist in the tree, and several cases
  // depend on that.
  struct Case {
    const char* name;
    FakeRoot::Files files;
    // The least that the group or a parent leaves, each being limit - (use - inactive file pages).
    std::uint64_t headroom;
  };
  const std::string v2 = std::string(kRootMount) + kV2Mount;
  const std::string v1 = std::string(kRootMount) + kV1Mounts;
  // Some answers, traced. First case: 1000 - (600 - 200) = 600. Parent's limit: 1000 - (900 - 50)
  // = 150, less than the child's 5000 - 100. Version 1: 2000 - (1500 - 300) = 800, from
  // total_inactive_file; the plain inactive_file would give 500. In the container, "/docker/c1" is
  // taken off the group's path, so job leaves 2000 and the mount point 1500. "/docker/c10" is not
  // below "/docker/c1", though the text begins alike.
  const Case cases[] = {
      {"v2: the limit less what the group uses, its inactive file pages left out",
       {{"/proc/self/mountinfo", v2},
        {"/proc/self/cgroup", "0::/app.slice/run\n"},
        {"/sys/fs/cgroup/app.slice/run/memory.max", "1000\n"},
        {"/sys/fs/cgroup/app.slice/run/memory.current", "600\n"},
        {"/sys/fs/cgroup/app.slice/run/memory.stat",
         "anon 300\nfile 300\nactive_file 100\ninactive_file 200\nshmem 0\n"}},
       600},
      {"v2: a parent's limit, shared with other groups, leaves less",
       {{"/proc/self/mountinfo", v2},
        {"/proc/self/cgroup", "0::/user.slice/run\n"},
        {"/sys/fs/cgroup/user.slice/run/memory.max", "5000\n"},
        {"/sys/fs/cgroup/user.slice/run/memory.current", "100\n"},
        {"/sys/fs/cgroup/user.slice/memory.max", "1000\n"},
        {"/sys/fs/cgroup/user.slice/memory.current", "900\n"},
        {"/sys/fs/cgroup/user.slice/memory.stat", "inactive_file 50\n"}},
       150},
      {"v2: max everywhere, and the root group has no files",
       {{"/proc/self/mountinfo", v2},
        {"/proc/self/cgroup", "0::/a/b\n"},
        {"/sys/fs/cgroup/a/b/memory.max", "max\n"},
        {"/sys/fs/cgroup/a/b/memory.current", "100\n"},
        {"/sys/fs/cgroup/a/memory.max", "max\n"},
        {"/sys/fs/cgroup/a/memory.current", "100\n"}},
       kNoLimit},
      {"v2 in a container: the mount shows the container's group, read from the mount point up",
       {{"/proc/self/mountinfo",
         "40 35 0:26 /docker/c1 /sys/fs/cgroup ro,nosuid - cgroup2 cgroup rw\n"},
        {"/proc/self/cgroup", "0::/docker/c1/job\n"},
        {"/sys/fs/cgroup/job/memory.max", "3000\n"},
        {"/sys/fs/cgroup/job/memory.current", "1000\n"},
        {"/sys/fs/cgroup/memory.max", "2500\n"},
        {"/sys/fs/cgroup/memory.current", "1000\n"},
        // Where a path taken whole would lead: never read.
        {"/sys/fs/cgroup/docker/c1/job/memory.max", "10\n"},
        {"/sys/fs/cgroup/docker/c1/job/memory.current", "0\n"}},
       1500},
      {"v2 in a group namespace: the process's group is the one at the mount point",
       {{"/proc/self/mountinfo", v2},
        {"/proc/self/cgroup", "0::/\n"},
        {"/sys/fs/cgroup/memory.max", "800\n"},
        {"/sys/fs/cgroup/memory.current", "300\n"}},
       500},
      {"v2: a mount point with a space, escaped in mountinfo",
       {{"/proc/self/mountinfo", "30 22 0:26 / /mnt/control\\040groups rw - cgroup2 none rw\n"},
        {"/proc/self/cgroup", "0::/run\n"},
        {"/mnt/control groups/run/memory.max", "700\n"},
        {"/mnt/control groups/run/memory.current", "200\n"}},
       500},
      {"v1: the memory hierarchy's group and its parents, not the other controllers'",
       {{"/proc/self/mountinfo", v1},
        {"/proc/self/cgroup", "5:memory:/a/b\n3:cpu,cpuacct:/a/b\n"},
        {"/sys/fs/cgroup/memory/a/b/memory.limit_in_bytes", std::to_string(kV1Unlimited) + "\n"},
        {"/sys/fs/cgroup/memory/a/b/memory.usage_in_bytes", "500\n"},
        {"/sys/fs/cgroup/memory/a/b/memory.stat", "inactive_file 100\ntotal_inactive_file 100\n"},
        {"/sys/fs/cgroup/memory/a/memory.limit_in_bytes", "2000\n"},
        {"/sys/fs/cgroup/memory/a/memory.usage_in_bytes", "1500\n"},
        {"/sys/fs/cgroup/memory/a/memory.stat", "inactive_file 0\ntotal_inactive_file 300\n"},
        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", std::to_string(kV1Unlimited) + "\n"},
        {"/sys/fs/cgroup/memory/memory.usage_in_bytes", "90000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/a/b/memory.limit_in_bytes", "1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/a/b/memory.usage_in_bytes", "1\n"}},
       800},
      {"v1: a parent that does not count its children's memory limits nothing",
       {{"/proc/self/mountinfo", v1},
        {"/proc/self/cgroup", "5:memory:/a/b\n"},
        {"/sys/fs/cgroup/memory/a/b/memory.limit_in_bytes", "10000\n"},
        {"/sys/fs/cgroup/memory/a/b/memory.usage_in_bytes", "500\n"},
        {"/sys/fs/cgroup/memory/a/memory.use_hierarchy", "0\n"},
        {"/sys/fs/cgroup/memory/a/memory.limit_in_bytes", "2000\n"},
        {"/sys/fs/cgroup/memory/a/memory.usage_in_bytes", "1500\n"}},
       9500},
      {"hybrid: memory is in version 1, version 2 holds no memory files",
       {{"/proc/self/mountinfo",
         v1 + "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n"},
        {"/proc/self/cgroup", "12:pids:/user.slice\n5:memory:/user.slice\n0::/user.slice\n"},
        {"/sys/fs/cgroup/unified/user.slice/cgroup.procs", "1\n"},
        {"/sys/fs/cgroup/memory/user.slice/memory.limit_in_bytes", "4000\n"},
        {"/sys/fs/cgroup/memory/user.slice/memory.usage_in_bytes", "1000\n"}},
       3000},
      {"no /proc/self/cgroup", {{"/proc/self/mountinfo", v2}}, kNoLimit},
      {"no /proc/self/mountinfo",
       {{"/proc/self/cgroup", "0::/run\n"},
        {"/sys/fs/cgroup/run/memory.max", "1000\n"},
        {"/sys/fs/cgroup/run/memory.current", "0\n"}},
       kNoLimit},
      {"a group of another part of the hierarchy than the one mounted",
       {{"/proc/self/mountinfo", "40 35 0:26 /docker/c1 /sys/fs/cgroup rw - cgroup2 cgroup rw\n"},
        {"/proc/self/cgroup", "0::/docker/c10\n"},
        {"/sys/fs/cgroup/memory.max", "1000\n"},
        {"/sys/fs/cgroup/memory.current", "0\n"}},
       kNoLimit},
      {"a group without memory.current, or memory.stat, tells what it can",
       {{"/proc/self/mountinfo", v2},
        {"/proc/self/cgroup", "0::/a/b\n"},
        {"/sys/fs/cgroup/a/b/memory.max", "10\n"},
        {"/sys/fs/cgroup/a/memory.max", "5000\n"},
        {"/sys/fs/cgroup/a/memory.current", "1000\n"}},
       4000},
      {"garbage in the files is passed over, and garbage in memory.stat frees nothing",
       {{"/proc/self/mountinfo", "garbage\n\n1 2 3\n" + v2},
        {"/proc/self/cgroup", "garbage\n0:\n1:memory\n0::/a/b\n"},
        {"/sys/fs/cgroup/a/b/memory.max", "12abc\n"},
        {"/sys/fs/cgroup/a/b/memory.current", "100\n"},
        {"/sys/fs/cgroup/a/memory.max", "1000\n"},
        {"/sys/fs/cgroup/a/memory.current", "700\n"},
        {"/sys/fs/cgroup/a/memory.stat", "inactive_file lots\n"},
        {"/sys/fs/cgroup/memory.max", "-5\n"},
        {"/sys/fs/cgroup/memory.current", "0\n"}},
       300},
      {"a number past 64 bits is garbage too",
       {{"/proc/self/mountinfo", v2},
        {"/proc/self/cgroup", "0::/run\n"},
        {"/sys/fs/cgroup/run/memory.max", "18446744073709551616\n"},
        {"/sys/fs/cgroup/run/memory.current", "0\n"}},
       kNoLimit},
      {"a group over its limit leaves nothing",
       {{"/proc/self/mountinfo", v2},
        {"/proc/self/cgroup", "0::/run\n"},
        {"/sys/fs/cgroup/run/memory.max", "1000\n"},
        {"/sys/fs/cgroup/run/memory.current", "1200\n"}},
       0},
      {"more inactive file pages than the count of use leaves the whole limit",
       {{"/proc/self/mountinfo", v2},
        {"/proc/self/cgroup", "0::/run\n"},
        {"/sys/fs/cgroup/run/memory.max", "1000\n"},
        {"/sys/fs/cgroup/run/memory.current", "100\n"},
        {"/sys/fs/cgroup/run/memory.stat", "inactive_file 500\n"}},
       1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tree lives until the end of this pass, so it is there while the call reads it and gone
    // before the next case.
    const FakeRoot root(c.files);
    // Neither subtraction may wrap: use of 1200 against a limit of 1000 gives 0, and 500 inactive
    // bytes against a use of 100 count as no use, which gives the whole 1000.
    EXPECT_EQ(control_group_headroom(root.path()), c.headroom);
  }
}

}  // namespace
