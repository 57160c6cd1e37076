#ifndef NATJOIN_COLUMN_H_
#define NATJOIN_COLUMN_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

// A growable sequence of strings, packed: every value's bytes sit one after
// the other in one buffer, and a table of offsets tells where each begins.
// A value costs its bytes plus one offset, and appending never allocates per
// value. Both buffers grow with realloc, which moves a large buffer by
// remapping its pages instead of copying them: a column of a million values
// is filled at little more than the cost of its bytes.
class Column {
 public:
  Column() = default;
  ~Column();
  Column(const Column& other);
  Column& operator=(const Column& other);
  Column(Column&& other) noexcept;
  Column& operator=(Column&& other) noexcept;

  // Number of values held.
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  // Value r, 0 <= r < size(). The view stays valid until the column changes.
  std::string_view operator[](std::size_t r) const {
    return std::string_view(bytes_ + offsets_[r], offsets_[r + 1] - offsets_[r]);
  }

  // Appends one value (the bytes are copied).
  void push_back(std::string_view value) {
    if (value.size() > byte_capacity_ - byte_count_) grow_bytes(value.size());
    if (count_ + 2 > offset_capacity_) grow_offsets(1);
    if (!value.empty()) std::memcpy(bytes_ + byte_count_, value.data(), value.size());
    byte_count_ += value.size();
    offsets_[++count_] = byte_count_;
  }

  // Appends source's values at rows[0], rows[1], ..., rows[count-1], in that
  // order. Each row index must be below source.size().
  void append_gather(const Column& source, const std::uint32_t* rows, std::size_t count);

  // Makes room for `values` more values holding `bytes` more bytes in all.
  void reserve_more(std::size_t values, std::size_t bytes);

  // Hints that value r will be read soon: first its offsets, then, once they
  // are at hand, its bytes.
  void prefetch_offsets(std::size_t r) const { prefetch(offsets_ + r); }
  void prefetch_bytes(std::size_t r) const { prefetch(bytes_ + offsets_[r]); }

 private:
  static void prefetch(const void* address) {
#if defined(__GNUC__)
    __builtin_prefetch(address);
#else
    (void)address;
#endif
  }
  // Make room for at least `more` further bytes or values, at least doubling.
  void grow_bytes(std::size_t more);
  void grow_offsets(std::size_t more);
  // Resize a buffer to exactly `capacity` bytes or offsets (the leading 0
  // included).
  void set_byte_capacity(std::size_t capacity);
  void set_offset_capacity(std::size_t capacity);
  void swap(Column& other) noexcept;

  char* bytes_ = nullptr;
  std::size_t byte_count_ = 0;
  std::size_t byte_capacity_ = 0;
  // offsets_[r] is where value r begins and offsets_[r + 1] where it ends;
  // offsets_[0] is 0 once the buffer exists, so it holds count_ + 1 entries.
  std::size_t* offsets_ = nullptr;
  std::size_t count_ = 0;
  std::size_t offset_capacity_ = 0;
};

#endif  // NATJOIN_COLUMN_H_
