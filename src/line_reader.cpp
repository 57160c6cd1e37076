#include "line_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ios>
#include <new>
#include <string>

#include "available_memory.h"
#include "buffers.h"

namespace {

// Fills start small and double up to this, so that a small block costs
// little to give back and a large one takes few fills; and a fill stays
// small enough for the processor's cache to hold it while its lines are
// cut into values.
constexpr std::streamsize kLargestChunk = 1 << 18;

bool is_eof(std::char_traits<char>::int_type c) {
  return std::char_traits<char>::eq_int_type(c, std::char_traits<char>::eof());
}

}  // namespace

LineReader::LineReader(std::streambuf& source, Taking taking) : source_(source), taking_(taking) {
  grow_chunk(kValuePadding);
  std::memset(chunk_, 0, kValuePadding);
}

LineReader::~LineReader() { free_buffer(chunk_, capacity_); }

bool LineReader::fill() {
  if (failed_) return false;
  try {
    const bool giving_back = taking_ == Taking::kGivingBack;
    if (giving_back && is_eof(source_.sgetc())) return false;
    // A long line is not moved again on each fill: it already starts the
    // chunk.
    if (position_ > 0) move_to_front();
    // Never more than the stream buffer holds, when bytes may be given
    // back: taking more would refill it and lose what give_back needs.
    // Otherwise a fill larger than the stream buffer is read straight into
    // the chunk, and the job's bytes are copied once less.
    const std::streamsize take =
        giving_back ? std::max<std::streamsize>(1, std::min(source_.in_avail(), wanted_)) : wanted_;
    wanted_ = std::min<std::streamsize>(wanted_ * 2, kLargestChunk);
    const std::size_t room = end_ + static_cast<std::size_t>(take) + kValuePadding;
    if (capacity_ < room) grow_chunk(room);
    const std::streamsize got = source_.sgetn(chunk_ + end_, take);
    end_ += static_cast<std::size_t>(std::max<std::streamsize>(got, 0));
    std::memset(chunk_ + end_, 0, kValuePadding);
    return got > 0;
  } catch (const std::ios_base::failure&) {
    failed_ = true;
    error_number_ = errno;
    return false;
  }
}

void LineReader::grow_chunk(std::size_t size) {
  // Doubling keeps the growths of a long line few; a chunk that is a
  // mapping grows in place, and the pages past what is read are never
  // touched.
  std::size_t wanted = std::max(size, 2 * capacity_);
  // Only a line of hundreds of megabytes makes the chunk large, and a line
  // that never ends (a job read from /dev/zero, say) would make it grow
  // until the system kills the process; a growth that cannot fit in the
  // memory left fails as every other exhaustion does.
  constexpr std::size_t kCheckedSize = std::size_t{64} << 20;
  if (wanted >= kCheckedSize && wanted - capacity_ > available_memory()) throw std::bad_alloc();
  chunk_ = static_cast<char*>(resize_buffer(chunk_, capacity_, wanted));
  capacity_ = wanted;
}

void LineReader::move_to_front() {
  std::memmove(chunk_, chunk_ + position_, end_ - position_ + kValuePadding);
  end_ -= position_;
  searched_ -= position_;
  position_ = 0;
}

void LineReader::shrink_chunk() {
  if (end_ - position_ + kValuePadding > kKeptChunk) return;
  move_to_front();
  std::size_t wanted = kKeptChunk;
  chunk_ = static_cast<char*>(resize_buffer(chunk_, capacity_, wanted));
  capacity_ = wanted;
}

bool LineReader::last_line(std::string_view& line) {
  if (failed_) return false;
  if (position_ == end_) {
    at_end_ = true;
    return false;
  }
  line = std::string_view(chunk_ + position_, end_ - position_);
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

void LineReader::release(std::string_view done) {
  const auto chunk = reinterpret_cast<std::uintptr_t>(chunk_);
  const auto from = reinterpret_cast<std::uintptr_t>(done.data());
  // Only bytes handed out: those of the chunk before position_.
  if (from < chunk || from - chunk > position_) return;
  const std::size_t begin = from - chunk;
  release_pages(chunk_, capacity_, begin, std::min(begin + done.size(), position_));
}

bool LineReader::give_back() {
  if (taking_ == Taking::kToTheEnd && position_ != end_) return false;
  // Every byte not handed out comes from the last fill (what came before it
  // ended before a line feed that was handed out), which took no more than
  // the stream buffer held, so the buffer still has them.
  for (std::size_t end = end_; end > position_; --end) {
    if (is_eof(source_.sputbackc(chunk_[end - 1]))) return false;
  }
  end_ = position_ = searched_ = 0;
  return true;
}
