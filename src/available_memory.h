#ifndef NATJOIN_AVAILABLE_MEMORY_H_
#define NATJOIN_AVAILABLE_MEMORY_H_

#include <cstdint>
#include <string>

// The bytes of memory that this process can still take, as far as the
// system tells: on Linux the least of the memory available on the machine,
// what the limits of its control groups leave (control_group_headroom), and
// what the limits on its address space and data segment leave; on Windows
// the least of the physical memory available and what the memory limits of
// the process's job object leave. UINT64_MAX where the system tells nothing
// (the other POSIX systems, for now).
std::uint64_t available_memory();

// What the memory limits of the Linux control groups that hold the process
// leave it, read from the files under `root`, which stands for the file
// system's root ("" for the real one; tests give a folder that mimics /proc
// and /sys). The process's groups come from /proc/self/cgroup and where
// their hierarchies are mounted from /proc/self/mountinfo; version 2
// (cgroup2) and version 1 (cgroup, the memory controller) are both read,
// and the lesser headroom is taken.
//
// For each group, from the process's own up to the root of what is mounted,
// the headroom is the group's limit less what it uses, and the least of
// them all is the answer: a parent's limit covers its children together.
// Version 2 reads memory.max ("max": no limit) and memory.current; version
// 1 memory.limit_in_bytes (2^62 and more: no limit, as version 1 writes
// none as about 2^63) and memory.usage_in_bytes, and passes over a parent
// whose memory.use_hierarchy is 0, as the kernel charges it nothing of its
// children. What a group uses is counted without
// its inactive file pages (memory.stat's inactive_file, in version 1
// total_inactive_file, which covers the children too): page cache that the
// kernel drops first when the group reaches its limit, such as that of a
// job file read once.
//
// A group whose files are missing or do not hold a number tells nothing
// and is passed over; UINT64_MAX when no group tells a limit.
std::uint64_t control_group_headroom(const std::string& root);

#endif  // NATJOIN_AVAILABLE_MEMORY_H_
