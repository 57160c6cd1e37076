#include "descriptor_buffer.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// From this size on a write goes out at once instead of being copied into
// the buffer first: a system call then costs less than the copy it saves.
constexpr std::streamsize kDirectBytes = 1 << 14;

}  // namespace

DescriptorBuffer::DescriptorBuffer(std::size_t size, int descriptor)
    : descriptor_(descriptor), buffer_(size > 0 ? size : 1) {
  setp(buffer_.data(), buffer_.data() + buffer_.size());
}

bool DescriptorBuffer::flush() { return write_out(nullptr, 0); }

DescriptorBuffer::int_type DescriptorBuffer::overflow(int_type ch) {
  if (!write_out(nullptr, 0)) return traits_type::eof();
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  *pptr() = traits_type::to_char_type(ch);
  pbump(1);
  return ch;
}

std::streamsize DescriptorBuffer::xsputn(const char* text, std::streamsize count) {
  if (count <= 0) return 0;
  if (count < kDirectBytes && count <= epptr() - pptr()) {
    std::memcpy(pptr(), text, static_cast<std::size_t>(count));
    pbump(static_cast<int>(count));
    return count;
  }
  return write_out(text, static_cast<std::size_t>(count)) ? count : 0;
}

int DescriptorBuffer::sync() { return write_out(nullptr, 0) ? 0 : -1; }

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
