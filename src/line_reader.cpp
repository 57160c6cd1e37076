#include "line_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ios>
#include <new>
#include <string>

#include "available_memory.h"

namespace {

// Chunks start small and double up to this, so that a small block costs
// little to give back and a large one takes few fills.
constexpr std::streamsize kLargestChunk = 1 << 20;

bool is_eof(std::char_traits<char>::int_type c) {
  return std::char_traits<char>::eq_int_type(c, std::char_traits<char>::eof());
}

}  // namespace

bool LineReader::fill() {
  if (failed_) return false;
  try {
    if (is_eof(source_.sgetc())) return false;
    std::memmove(chunk_.data(), chunk_.data() + position_, end_ - position_);
    end_ -= position_;
    searched_ -= position_;
    position_ = 0;
    // Never more than the stream buffer holds: taking more would refill it
    // and lose what give_back needs.
    const std::streamsize held = source_.in_avail();
    const std::streamsize take = std::max<std::streamsize>(1, std::min(held, wanted_));
    wanted_ = std::min<std::streamsize>(wanted_ * 2, kLargestChunk);
    const std::size_t room = end_ + static_cast<std::size_t>(take) + kValuePadding;
    if (chunk_.size() < room) grow_chunk(room);
    const std::streamsize got = source_.sgetn(chunk_.data() + end_, take);
    end_ += static_cast<std::size_t>(std::max<std::streamsize>(got, 0));
    return got > 0;
  } catch (const std::ios_base::failure&) {
    failed_ = true;
    error_number_ = errno;
    return false;
  }
}

void LineReader::grow_chunk(std::size_t size) {
  // Only a line of hundreds of megabytes makes the chunk large, and a line
  // that never ends (a job read from /dev/zero, say) would make it grow
  // until the system kills the process; a growth that cannot fit in the
  // memory left fails as every other exhaustion does.
  constexpr std::size_t kCheckedSize = std::size_t{64} << 20;
  if (size > chunk_.capacity() && size >= kCheckedSize) {
    const std::size_t new_capacity = std::max(size, 2 * chunk_.capacity());
    if (new_capacity + chunk_.capacity() > available_memory()) throw std::bad_alloc();
  }
  chunk_.resize(size);
}

bool LineReader::last_line(std::string_view& line) {
  if (failed_) return false;
  if (position_ == end_) {
    at_end_ = true;
    return false;
  }
  line = std::string_view(chunk_.data() + position_, end_ - position_);
  position_ = searched_ = end_;
  ++line_number_;
  note_blank(line);
  if (line.back() == ')') note_header_shape(line);
  return true;
}

void LineReader::note_blank(std::string_view line) {
  if (line.empty()) {
    last_empty_line_ = line_number_;
    return;
  }
  if (first_blank_line_ == 0 && line.find_first_not_of(" \t") == std::string_view::npos) {
    first_blank_line_ = line_number_;
  }
}

void LineReader::note_header_shape(std::string_view line) {
  if (first_header_shaped_data_line_ != 0 || line_number_ <= last_empty_line_ + 1) return;
  const std::size_t parenthesis = line.find('(');
  if (parenthesis == 0 || parenthesis == std::string_view::npos ||
      line.substr(0, parenthesis).find(',') != std::string_view::npos) {
    return;
  }
  first_header_shaped_data_line_ = line_number_;
  header_shaped_line_block_ = last_empty_line_ + 1;
}

bool LineReader::give_back() {
  // Every byte not handed out comes from the last fill (what came before it
  // ended before a line feed that was handed out), which took no more than
  // the stream buffer held, so the buffer still has them.
  for (std::size_t end = end_; end > position_; --end) {
    if (is_eof(source_.sputbackc(chunk_[end - 1]))) return false;
  }
  end_ = position_ = searched_ = 0;
  return true;
}
