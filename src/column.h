#ifndef NATJOIN_COLUMN_H_
#define NATJOIN_COLUMN_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A growable sequence of strings, packed: every value's bytes sit one after
// the other in one buffer, and a table of offsets tells where each begins.
// A value costs its bytes plus one offset, and appending never allocates per
// value, which is what keeps a table of a million rows small and quick to load.
class Column {
 public:
  // Number of values held.
  std::size_t size() const { return starts_.size() - 1; }
  bool empty() const { return size() == 0; }

  // Value r, 0 <= r < size(). The view stays valid until the column changes.
  std::string_view operator[](std::size_t r) const {
    return std::string_view(bytes_.data() + starts_[r],
                            starts_[r + 1] - starts_[r]);
  }

  // Appends one value (the bytes are copied).
  void push_back(std::string_view value) {
    bytes_.append(value.data(), value.size());
    starts_.push_back(bytes_.size());
  }

  // Appends values [first, last) of another column.
  void append_range(const Column& other, std::size_t first, std::size_t last);

  // Appends source's values at rows[0], rows[1], ..., rows[count-1], in that
  // order. Each row index must be below source.size().
  void append_gather(const Column& source, const std::uint32_t* rows,
                     std::size_t count);

  // Hints that value r will be read soon: first its offsets, then, once they
  // are at hand, its bytes.
  void prefetch_offsets(std::size_t r) const { prefetch(starts_.data() + r); }
  void prefetch_bytes(std::size_t r) const {
    prefetch(bytes_.data() + starts_[r]);
  }

  // Makes room for `values` more values holding `bytes` more bytes in all.
  void reserve_more(std::size_t values, std::size_t bytes) {
    starts_.reserve(starts_.size() + values);
    bytes_.reserve(bytes_.size() + bytes);
  }

  // Total bytes of the values [first, last).
  std::size_t byte_size(std::size_t first, std::size_t last) const {
    return starts_[last] - starts_[first];
  }

  bool operator==(const Column& other) const;

 private:
  static void prefetch(const void* address) {
#if defined(__GNUC__)
    __builtin_prefetch(address);
#else
    (void)address;
#endif
  }

  std::string bytes_;
  // starts_[r] is where value r begins; the last entry is the end of the
  // last value, so there is always one entry more than values.
  std::vector<std::size_t> starts_ = {0};
};

#endif  // NATJOIN_COLUMN_H_
