#include "descriptor_buffer.h"

#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "error_number.h"

namespace {

// The CRLFs are made in a chunk of this size on the stack, which goes out
// whenever it is full.
constexpr std::size_t kChunkBytes = 1 << 14;

// The handle of a C runtime descriptor, or INVALID_HANDLE_VALUE.
HANDLE handle_of(int descriptor) {
  if (descriptor < 0) return INVALID_HANDLE_VALUE;
  // The runtime holds the handle as an integer.
  const std::intptr_t handle = _get_osfhandle(descriptor);
  return reinterpret_cast<HANDLE>(handle);  // NOLINT(performance-no-int-to-ptr)
}

// Writes all `size` bytes to `file`; 0 or the errno of the failure.
int write_all(HANDLE file, const char* data, std::size_t size) {
  if (file == INVALID_HANDLE_VALUE) return EBADF;
  while (size > 0) {
    const auto part = static_cast<DWORD>(std::min<std::size_t>(size, 1U << 30));
    DWORD written = 0;
    if (WriteFile(file, data, part, &written, nullptr) == 0) {
      return error_number_of(GetLastError());
    }
    // A pipe in non-blocking mode takes nothing while it is full.
    if (written == 0) return EAGAIN;
    data += written;
    size -= written;
  }
  return 0;
}

}  // namespace

bool DescriptorBuffer::write_out(const char* text, std::size_t count) {
  if (error_ != 0) return false;
  struct Part {
    const char* next;
    const char* end;
  };
  Part parts[] = {{pbase(), pptr()}, {text, text + count}};
  const HANDLE file = handle_of(descriptor_);
  char chunk[kChunkBytes];
  std::size_t used = 0;
  int error = 0;
  for (Part& part : parts) {
    while (error == 0 && part.next != part.end) {
      // A run of bytes up to the next LF, which takes two bytes: the chunk
      // keeps room for them.
      const std::size_t room = sizeof chunk - used;
      if (room < 2) {
        error = write_all(file, chunk, used);
        used = 0;
        continue;
      }
      const std::size_t take = std::min(static_cast<std::size_t>(part.end - part.next), room - 1);
      const auto* line_feed = static_cast<const char*>(std::memchr(part.next, '\n', take));
      const std::size_t run =
          line_feed != nullptr ? static_cast<std::size_t>(line_feed - part.next) : take;
      std::memcpy(chunk + used, part.next, run);
      used += run;
      part.next += run;
      if (line_feed != nullptr) {
        chunk[used++] = '\r';
        chunk[used++] = '\n';
        ++part.next;
      }
    }
  }
  if (error == 0 && used > 0) error = write_all(file, chunk, used);
  if (error != 0) {
    error_ = error;
    errno = error;
    // Nothing more goes into the buffer: every later write reaches overflow
    // and fails there.
    setp(nullptr, nullptr);
    return false;
  }
  setp(buffer_.data(), buffer_.data() + buffer_.size());
  return true;
}

// Windows writes the file back as it sees fit; FlushFileBuffers at the end
// waits for what is left.
void DescriptorBuffer::count_written(std::size_t /*bytes*/) {}
