// The headroom left by Linux control groups. Nothing here calls the system
// but to read files, so it builds everywhere and its tests run on any
// system, against a tree of files made to look like /proc and /sys.

#include "available_memory.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <ios>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::uint64_t kUnknown = UINT64_MAX;
// A limit this high limits nothing: version 1 writes "no limit" as the
// largest multiple of the page size below 2^63, and version 2 has "max".
// Such a group's other files are not read.
constexpr std::uint64_t kBeyondAnyMemory = std::uint64_t{1} << 62;

enum class Version { kOne, kTwo };

// A mount of a control-group hierarchy: the group shown at the mount point
// (the hierarchy's root, or in a container often the container's group)
// and the mount point, both as absolute paths.
struct Mount {
  std::string group;
  std::string point;
};

// A small file whole; "" if it cannot be read, which tells as little as an
// empty file.
std::string file_text(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  if (file) text << file.rdbuf();
  return text.str();
}

// A decimal number alone but for white space around it, as the kernel
// writes one; false for "max", for nothing and for anything else, and for
// a number past 64 bits.
bool parse_number(std::string_view text, std::uint64_t& number) {
  constexpr std::string_view kSpace = " \t\r\n";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return false;
  text = text.substr(first, text.find_last_not_of(kSpace) + 1 - first);
  number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (number > (UINT64_MAX - digit) / 10) return false;
    number = number * 10 + digit;
  }
  return true;
}

// The value of `key` on a "key value" line of a memory.stat file; 0 if there
// is no such line or it holds no number, so that nothing counts as
// reclaimable.
std::uint64_t stat_value(const std::string& path, std::string_view key) {
  std::ifstream file(path, std::ios::binary);
  std::string line;
  while (std::getline(file, line)) {
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
        line[key.size()] == ' ') {
      std::uint64_t value = 0;
      return parse_number(std::string_view(line).substr(key.size() + 1), value) ? value : 0;
    }
  }
  return 0;
}

// Whether a comma-separated list such as "rw,memory" holds `item`.
bool list_holds(std::string_view list, std::string_view item) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    if (list.substr(0, comma) == item) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// A path from mountinfo, where a space, a tab, a line feed and a backslash
// are written as an octal escape (\040 for a space).
std::string unescaped(std::string_view field) {
  std::string path;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && field.size() - i > 3 && is_octal(field[i + 1]) &&
        is_octal(field[i + 2]) && is_octal(field[i + 3])) {
      path += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                (field[i + 3] - '0'));
      i += 3;
    } else {
      path += field[i];
    }
  }
  return path;
}

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    const std::size_t space = line.find(' ');
    if (space != 0) fields.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  return fields;
}

// The lines of a small file.
std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream file(path, std::ios::binary);
  std::string line;
  while (std::getline(file, line)) lines.push_back(line);
  return lines;
}

// The mounts of the hierarchy of `version` (for version 1, the one that
// holds the memory controller), in the order of /proc/self/mountinfo. A
// line of it reads: id, parent id, device, the group shown, the mount
// point, options, optional fields, "-", file system type, source, super
// options.
std::vector<Mount> hierarchy_mounts(const std::vector<std::string>& mountinfo, Version version) {
  std::vector<Mount> mounts;
  for (const std::string& line : mountinfo) {
    const std::vector<std::string_view> fields = fields_of(line);
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 1 >= fields.size()) continue;
    const std::string_view type = fields[dash + 1];
    const bool wanted = version == Version::kTwo ? type == "cgroup2"
                                                 : type == "cgroup" && dash + 3 < fields.size() &&
                                                       list_holds(fields[dash + 3], "memory");
    if (wanted) mounts.push_back({unescaped(fields[3]), unescaped(fields[4])});
  }
  return mounts;
}

// The process's group in the hierarchy of `version`, as /proc/self/cgroup
// names it ("0::/path" for version 2, "N:memory:/path" for version 1);
// "" if it names none.
std::string own_group(const std::vector<std::string>& cgroup, Version version) {
  for (const std::string& line : cgroup) {
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos || second + 1 >= line.size() || line[second + 1] != '/') {
      continue;
    }
    const std::string_view id = std::string_view(line).substr(0, first);
    const std::string_view controllers =
        std::string_view(line).substr(first + 1, second - first - 1);
    const bool wanted = version == Version::kTwo ? id == "0" && controllers.empty()
                                                 : list_holds(controllers, "memory");
    if (wanted) return line.substr(second + 1);
  }
  return std::string();
}

// What one group's limit leaves; kUnknown where it has none or its files
// do not tell. `above` says that the group is a parent of the process's:
// under version 1 its limit then counts only if its memory.use_hierarchy is
// not 0, as the kernel otherwise charges it nothing of its children (nor
// any group above it, which cannot count children where it does not).
std::uint64_t group_headroom(const std::string& folder, Version version, bool above) {
  const bool two = version == Version::kTwo;
  std::uint64_t limit = 0;
  if (!parse_number(file_text(folder + (two ? "/memory.max" : "/memory.limit_in_bytes")), limit) ||
      limit >= kBeyondAnyMemory) {
    return kUnknown;
  }
  std::uint64_t hierarchical = 1;
  if (!two && above && parse_number(file_text(folder + "/memory.use_hierarchy"), hierarchical) &&
      hierarchical == 0) {
    return kUnknown;
  }
  std::uint64_t used = 0;
  if (!parse_number(file_text(folder + (two ? "/memory.current" : "/memory.usage_in_bytes")),
                    used)) {
    return kUnknown;
  }
  used -= std::min(
      used, stat_value(folder + "/memory.stat", two ? "inactive_file" : "total_inactive_file"));
  return limit > used ? limit - used : 0;
}

std::uint64_t hierarchy_headroom(const std::string& root, const std::vector<std::string>& cgroup,
                                 const std::vector<std::string>& mountinfo, Version version) {
  const std::string group = own_group(cgroup, version);
  if (group.empty()) return kUnknown;
  for (const Mount& mount : hierarchy_mounts(mountinfo, version)) {
    // The group's path below the mount point: "" for the group shown there.
    std::string below;
    if (mount.group == "/") {
      below = group == "/" ? "" : group;
    } else if (group.compare(0, mount.group.size(), mount.group) == 0 &&
               (group.size() == mount.group.size() || group[mount.group.size()] == '/')) {
      below = group.substr(mount.group.size());
    } else {
      continue;  // a mount of another part of the hierarchy
    }
    while (!below.empty() && below.back() == '/') below.pop_back();
    const std::string top = root + mount.point;
    std::uint64_t least = kUnknown;
    for (bool above = false;; above = true) {
      least = std::min(least, group_headroom(top + below, version, above));
      if (below.empty()) break;
      below.erase(below.rfind('/'));
    }
    return least;
  }
  return kUnknown;
}

}  // namespace

std::uint64_t control_group_headroom(const std::string& root) {
  const std::vector<std::string> cgroup = lines_of(root + "/proc/self/cgroup");
  if (cgroup.empty()) return kUnknown;
  const std::vector<std::string> mountinfo = lines_of(root + "/proc/self/mountinfo");
  return std::min(hierarchy_headroom(root, cgroup, mountinfo, Version::kTwo),
                  hierarchy_headroom(root, cgroup, mountinfo, Version::kOne));
}
