#include "descriptor_buffer.h"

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
