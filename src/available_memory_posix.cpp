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
  available = std::min(available, control_group_headroom(""));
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
