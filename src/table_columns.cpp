/*
 * Copies, measures and looks up columns kept in groups, and flattens the groups into separate
 * columns. A column number becomes a group and a place in it by binary search over ends_, which is
 * filled only for two groups or more. Sizes count the rows stored, whereas flattening reads
 * through the row maps and so keeps just the rows shown.
 */
#include "table_columns.h"

#include <algorithm>

ColumnGroup::ColumnGroup(const ColumnGroup& other)
    : columns_(other.columns_),
      block_(other.block_ != nullptr ? std::make_unique<ColumnBlock>(*other.block_) : nullptr),
      map_(other.map_),
      map_in_order_(other.map_in_order_) {}

ColumnGroup& ColumnGroup::operator=(const ColumnGroup& other) {
  if (this != &other) {
    // The copy is made in full first, so if it throws, this group keeps its old contents; the move
    // that follows cannot throw.
    ColumnGroup copy(other);
    *this = std::move(copy);
  }
  return *this;
}

namespace {

// What a column holds: its bytes, and an offset a value.
std::uint64_t held_by(const Column& column) {
  // Three values of varying width with 10 bytes in all take 10 + 4 * 4 = 26: there is one offset
  // more than values.
  return column.bytes() + (column.is_fixed_width() ? 0 : 4 * (column.size() + 1));
}

}  // namespace

Column ColumnGroup::copy_shown(std::size_t j, std::size_t rows) const {
  Column copy;
  visit(j, [&](const auto& values) {
    for (std::size_t r = 0; r < rows; ++r) copy.push_back_padded(values[r]);
  });
  return copy;
}

std::uint64_t ColumnGroup::stored_size() const {
  if (block_ != nullptr) return held_by(block_->cells());
  std::uint64_t size = 0;
  for (const Column& column : columns_) size += held_by(column);
  return size;
}

void TableColumns::count_groups() {
  // Appends, so ends_ must be empty on entry; recount() clears it first.
  ends_.reserve(groups_.size());
  std::size_t end = 0;
  for (const ColumnGroup& group : groups_) ends_.push_back(end += group.size());
}

const ColumnGroup& TableColumns::find_group(std::size_t i, std::size_t& j) const {
  // The first end greater than i marks the group. With ends_ {2, 5}, column 2 gives g = 1 and j =
  // 0. Needs i < size(), or g runs past the last group.
  const auto g =
      static_cast<std::size_t>(std::upper_bound(ends_.begin(), ends_.end(), i) - ends_.begin());
  j = g == 0 ? i : i - ends_[g - 1];
  return groups_[g];
}

std::uint64_t TableColumns::stored_bytes() const {
  std::uint64_t bytes = 0;
  for (const ColumnGroup& group : groups_) {
    if (group.is_block()) {
      bytes += group.block()->cells().bytes();
    } else {
      for (const Column& column : group.columns()) bytes += column.bytes();
    }
  }
  return bytes;
}

std::uint64_t TableColumns::stored_size() const {
  std::uint64_t size = 0;
  for (const ColumnGroup& group : groups_) size += group.stored_size();
  return size;
}

std::vector<Column>& TableColumns::separate(std::size_t rows) {
  // A table without columns still needs a group whose vector can be returned.
  if (groups_.empty()) groups_.emplace_back();
  if (is_separate()) return groups_.front().columns();
  std::vector<Column> columns;
  columns.reserve(size());
  for (const ColumnGroup& group : groups_) {
    for (std::size_t j = 0; j < group.size(); ++j) columns.push_back(group.copy_shown(j, rows));
  }
  // Only now may the groups go, since copy_shown reads from them.
  groups_.clear();
  groups_.emplace_back(std::move(columns));
  ends_.clear();
  return groups_.front().columns();
}

std::vector<Column>& TableColumns::new_separate() {
  clear();
  groups_.emplace_back();
  return groups_.front().columns();
}
