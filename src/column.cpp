#include "column.h"

void Column::append_range(const Column& other, std::size_t first,
                          std::size_t last) {
  const std::size_t from = other.starts_[first];
  // Offsets of the copied values move by the distance between where they
  // start in `other` and where they land here.
  const std::size_t shift = bytes_.size() - from;
  bytes_.append(other.bytes_, from, other.starts_[last] - from);
  for (std::size_t r = first + 1; r <= last; ++r) {
    starts_.push_back(other.starts_[r] + shift);
  }
}

void Column::append_gather(const Column& source, const std::uint32_t* rows,
                           std::size_t count) {
  // Rows are usually scattered over source, so fetches are started a few
  // values ahead: the offsets of one value, then the bytes of a nearer one,
  // whose offsets have arrived by then.
  constexpr std::size_t kOffsetsAhead = 16;
  constexpr std::size_t kBytesAhead = 8;
  const std::size_t average = source.empty() ? 0 : source.bytes_.size() / source.size();
  reserve_more(count, count * average);
  for (std::size_t k = 0; k < count; ++k) {
    if (k + kOffsetsAhead < count) source.prefetch_offsets(rows[k + kOffsetsAhead]);
    if (k + kBytesAhead < count) source.prefetch_bytes(rows[k + kBytesAhead]);
    push_back(source[rows[k]]);
  }
}

bool Column::operator==(const Column& other) const {
  // Both offset tables start at 0, so equal offsets and equal bytes mean
  // equal values, one for one.
  return starts_ == other.starts_ && bytes_ == other.bytes_;
}
