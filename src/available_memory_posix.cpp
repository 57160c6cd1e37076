#include "available_memory.h"

#include <algorithm>
#include <cstdint>

#if defined(__linux__)

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr std::uint64_t kUnknown = UINT64_MAX;

// The number that follows `label` on a line of a file such as /proc/meminfo,
// times `unit`.
std::uint64_t labelled_number(const char* path, const std::string& label, std::uint64_t unit) {
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    if (line.compare(0, label.size(), label) != 0) continue;
    std::istringstream rest(line.substr(label.size()));
    std::uint64_t number = 0;
    if (rest >> number) return number * unit;
  }
  return kUnknown;
}

// The first number of a file, or kUnknown (for "max", say).
std::uint64_t file_number(const std::string& path) {
  std::ifstream file(path);
  std::uint64_t number = 0;
  return file >> number ? number : kUnknown;
}

// What the memory limit of the process's control group leaves (version 2,
// then version 1).
std::uint64_t cgroup_headroom() {
  std::ifstream groups("/proc/self/cgroup");
  std::string line;
  while (std::getline(groups, line)) {
    if (line.compare(0, 3, "0::") == 0) {
      const std::string folder = "/sys/fs/cgroup" + line.substr(3);
      const std::uint64_t limit = file_number(folder + "/memory.max");
      const std::uint64_t used = file_number(folder + "/memory.current");
      if (limit != kUnknown && used != kUnknown) return limit > used ? limit - used : 0;
    }
  }
  const std::uint64_t limit = file_number("/sys/fs/cgroup/memory/memory.limit_in_bytes");
  const std::uint64_t used = file_number("/sys/fs/cgroup/memory/memory.usage_in_bytes");
  if (limit != kUnknown && used != kUnknown) return limit > used ? limit - used : 0;
  return kUnknown;
}

// What a resource limit leaves of it, given what is in use.
std::uint64_t limit_headroom(int resource, std::uint64_t used) {
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kUnknown;
  const auto most = static_cast<std::uint64_t>(limit.rlim_cur);
  return most > used ? most - used : 0;
}

}  // namespace

std::uint64_t available_memory() {
  std::uint64_t available = labelled_number("/proc/meminfo", "MemAvailable:", 1024);
  available = std::min(available, cgroup_headroom());
  // /proc/self/statm: the address space's size, ..., the data segment's, in
  // pages.
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0, shared = 0, text = 0, library = 0, data = 0;
  if (statm >> size >> resident >> shared >> text >> library >> data) {
    const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    available = std::min(available, limit_headroom(RLIMIT_AS, size * page));
    available = std::min(available, limit_headroom(RLIMIT_DATA, data * page));
  }
  return available;
}

#else

// Other POSIX systems tell nothing, for now.
std::uint64_t available_memory() { return UINT64_MAX; }

#endif
