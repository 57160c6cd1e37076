#ifndef NATJOIN_AVAILABLE_MEMORY_H_
#define NATJOIN_AVAILABLE_MEMORY_H_

#include <cstdint>

// The bytes of memory that this process can still take, as far as the
// system tells: on Linux the least of the memory available on the machine,
// what its control group's limit leaves, and what the limits on its address
// space and data segment leave; on Windows the least of the physical memory
// available and what the memory limits of the process's job object leave.
// UINT64_MAX where the system tells nothing (the other POSIX systems, for
// now).
std::uint64_t available_memory();

#endif  // NATJOIN_AVAILABLE_MEMORY_H_
