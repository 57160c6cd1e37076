#include "descriptor_buffer.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

bool DescriptorBuffer::write_out(const char* text, std::size_t count) {
  if (error_ != 0) return false;
  iovec parts[2];
  parts[0].iov_base = pbase();
  parts[0].iov_len = static_cast<std::size_t>(pptr() - pbase());
  parts[1].iov_base = const_cast<char*>(text);
  parts[1].iov_len = count;
  iovec* next = parts[0].iov_len > 0 ? &parts[0] : &parts[1];
  iovec* const end = parts[1].iov_len > 0 ? &parts[2] : &parts[1];
  while (next != end) {
    const ssize_t written = writev(descriptor_, next, static_cast<int>(end - next));
    if (written < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      // Nothing more goes into the buffer: every later write reaches
      // overflow and fails there.
      setp(nullptr, nullptr);
      return false;
    }
    count_written(static_cast<std::size_t>(written));
    // A partial write: skip what went out and go on from there.
    auto done = static_cast<std::size_t>(written);
    while (next != end && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
    }
    if (next != end) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
  setp(buffer_.data(), buffer_.data() + buffer_.size());
  return true;
}

void DescriptorBuffer::count_written(std::size_t bytes) {
  if (write_back_every_ == 0) return;
  not_written_back_ += bytes;
  if (not_written_back_ < write_back_every_) return;
#if defined(__linux__)
  // Only a hint: a file that cannot take it is written back as before.
  sync_file_range(descriptor_, static_cast<off_t>(write_back_start_),
                  static_cast<off_t>(not_written_back_), SYNC_FILE_RANGE_WRITE);
#endif
  write_back_start_ += not_written_back_;
  not_written_back_ = 0;
}
