#ifndef NATJOIN_TESTS_TRICKLE_BUFFER_H_
#define NATJOIN_TESTS_TRICKLE_BUFFER_H_

#include <algorithm>
#include <cstddef>
#include <streambuf>
#include <string>
#include <utility>

// A stream buffer that hands out its text `size` bytes per refill, as a file
// read in small pieces would; with a size of 0 it keeps no buffer at all and
// gives one byte per call. Used to show that how a job arrives never changes
// what natjoin makes of it.
class TrickleBuffer : public std::streambuf {
 public:
  TrickleBuffer(std::string text, std::size_t size) : text_(std::move(text)), size_(size) {}

 protected:
  int_type underflow() override {
    if (next_ >= text_.size()) return traits_type::eof();
    if (size_ == 0) return traits_type::to_int_type(text_[next_]);
    const std::size_t size = std::min(size_, text_.size() - next_);
    char* begin = &text_[next_];
    setg(begin, begin, begin + size);
    next_ += size;
    return traits_type::to_int_type(*begin);
  }
  int_type uflow() override {
    if (size_ != 0) return std::streambuf::uflow();
    if (next_ >= text_.size()) return traits_type::eof();
    return traits_type::to_int_type(text_[next_++]);
  }

 private:
  std::string text_;
  std::size_t size_;
  std::size_t next_ = 0;
};

#endif  // NATJOIN_TESTS_TRICKLE_BUFFER_H_
