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

bool Column::operator==(const Column& other) const {
  // Both offset tables start at 0, so equal offsets and equal bytes mean
  // equal values, one for one.
  return starts_ == other.starts_ && bytes_ == other.bytes_;
}
