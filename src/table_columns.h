#ifndef NATJOIN_TABLE_COLUMNS_H_
#define NATJOIN_TABLE_COLUMNS_H_

// A table's columns, in groups of neighbouring columns that show their rows
// through one row map.
//
// A join whose result keeps some of its left table's rows, or repeats
// them, hands that table's columns on as they are, group by group: each
// group's row map is composed with the result's rows, once for the group,
// and the columns it adds form a group of their own at the end. A step of
// a chain of joins thus costs its own rows and new values, whatever the
// width of the table it is folded into; without groups, it would copy
// every column the table has, or give each its own map.
//
// The groups are kept few (see join.cpp): a group that shows fewer than
// half of the rows it stores is gathered afresh, and groups at the end are
// gathered into one while the last is more than half as wide as the one
// before it, so that their widths at least double from the end down: a
// table of n columns has at most log2(n) + 1 groups.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "buffers.h"
#include "bytes.h"
#include "column.h"
#include "column_block.h"
#include "rows.h"

// The stored rows that a group's rows show: row r shows stored row map[r].
// Shared, never changed once made.
using RowMap = std::shared_ptr<const Buffer<RowIndex>>;

// Columns that show the same rows: separate columns, or a block of them
// (column_block.h), with or without a row map. Every column of a group
// stores the same number of rows.
class ColumnGroup {
 public:
  ColumnGroup() = default;
  explicit ColumnGroup(std::vector<Column> columns) : columns_(std::move(columns)) {}
  explicit ColumnGroup(std::unique_ptr<ColumnBlock> block) : block_(std::move(block)) {}
  // Copies the values; the row map is shared.
  ColumnGroup(const ColumnGroup& other);
  ColumnGroup& operator=(const ColumnGroup& other);
  ColumnGroup(ColumnGroup&& other) noexcept = default;
  ColumnGroup& operator=(ColumnGroup&& other) noexcept = default;
  ~ColumnGroup() = default;

  std::size_t size() const { return block_ != nullptr ? block_->columns() : columns_.size(); }
  // The rows each column stores, and those it shows.
  std::size_t stored_rows() const {
    if (block_ != nullptr) return block_->rows();
    return columns_.empty() ? 0 : columns_.front().size();
  }
  std::size_t rows() const { return map_ != nullptr ? map_->size() : stored_rows(); }

  bool is_block() const { return block_ != nullptr; }
  std::vector<Column>& columns() { return columns_; }
  const std::vector<Column>& columns() const { return columns_; }
  ColumnBlock* block() { return block_.get(); }
  const ColumnBlock* block() const { return block_.get(); }

  // The row map, null where the rows are shown as stored.
  const RowMap& map() const { return map_; }
  // True where no stored row is shown twice and the rows shown keep their
  // stored order (a group without a map, among others).
  bool map_in_order() const { return map_in_order_; }
  void show_through(RowMap map, bool in_order) {
    map_ = std::move(map);
    map_in_order_ = map_ == nullptr || in_order;
  }

  // Calls f with the view of column j, through the row map where there is
  // one (see Column::visit).
  template <typename F>
  decltype(auto) visit(std::size_t j, F&& f) const {
    if (map_ == nullptr) return visit_stored(j, std::forward<F>(f));
    return visit_stored(j, [&](const auto& stored) {
      return f(Column::MappedView<std::decay_t<decltype(stored)>>(stored, map_->data()));
    });
  }
  // The same with the view of the values stored, whatever the map.
  template <typename F>
  decltype(auto) visit_stored(std::size_t j, F&& f) const {
    if (block_ != nullptr) return block_->visit(j, std::forward<F>(f));
    return columns_[j].visit(std::forward<F>(f));
  }
  std::string_view value(std::size_t j, std::size_t r) const {
    const std::size_t stored = map_ != nullptr ? (*map_)[r] : r;
    return block_ != nullptr ? block_->value(j, stored) : columns_[j][stored];
  }
  // The bytes of column j's stored values.
  std::uint64_t stored_bytes(std::size_t j) const {
    return block_ != nullptr ? block_->bytes(j) : columns_[j].bytes();
  }
  // What the group's values take as stored: their bytes and an offset each
  // where they have any.
  std::uint64_t stored_size() const;
  // A copy of the first `rows` values that column j shows, as a column of
  // its own.
  Column copy_shown(std::size_t j, std::size_t rows) const;
  // The column that holds column j's values: its own, or the block's.
  const Column& holder(std::size_t j) const {
    return block_ != nullptr ? block_->cells() : columns_[j];
  }

 private:
  std::vector<Column> columns_;
  std::unique_ptr<ColumnBlock> block_;
  RowMap map_;
  bool map_in_order_ = true;
};

// A table's columns: its groups, in order. Value r of column i is row r's
// value of attribute i, whatever group holds it.
class TableColumns {
 public:
  TableColumns() = default;

  std::size_t size() const {
    if (groups_.size() <= 1) return groups_.empty() ? 0 : groups_.front().size();
    return ends_.back();
  }
  const std::vector<ColumnGroup>& groups() const { return groups_; }
  // The groups, to be changed; recount() must follow a change in their
  // number or widths.
  std::vector<ColumnGroup>& groups() { return groups_; }
  void recount() {
    ends_.clear();
    if (groups_.size() >= 2) count_groups();
  }

  // The group that holds column i, and the column's place in it.
  const ColumnGroup& group_of(std::size_t i, std::size_t& j) const {
    if (groups_.size() == 1) {
      j = i;
      return groups_.front();
    }
    return find_group(i, j);
  }
  ColumnGroup& group_of(std::size_t i, std::size_t& j) {
    return const_cast<ColumnGroup&>(static_cast<const TableColumns&>(*this).group_of(i, j));
  }
  // Calls f with the view of column i (see ColumnGroup::visit).
  template <typename F>
  decltype(auto) visit(std::size_t i, F&& f) const {
    std::size_t j = 0;
    return group_of(i, j).visit(j, std::forward<F>(f));
  }
  std::string_view value(std::size_t i, std::size_t r) const {
    std::size_t j = 0;
    return group_of(i, j).value(j, r);
  }

  // The bytes of all values stored, and what they take as stored.
  std::uint64_t stored_bytes() const;
  std::uint64_t stored_size() const;
  // True when the columns are separate, without row maps: one group of
  // them, or no column at all.
  bool is_separate() const {
    return groups_.empty() ||
           (groups_.size() == 1 && !groups_.front().is_block() && groups_.front().map() == nullptr);
  }
  // Gives the table separate columns without row maps, with the same values
  // (a table in one such group is left as it is), and returns them: changes
  // to their number must be followed by recount(). `rows` is the table's
  // row count.
  std::vector<Column>& separate(std::size_t rows);
  // One group of separate columns without a row map, for new values: the
  // table's own where it has such a group, with their values (the caller
  // clears them), else none.
  std::vector<Column>& separate_for_reuse() {
    if (groups_.size() == 1 && is_separate()) return groups_.front().columns();
    return new_separate();
  }
  // No columns at all, and no storage.
  void clear() {
    std::vector<ColumnGroup>().swap(groups_);
    ends_.clear();
  }

 private:
  const ColumnGroup& find_group(std::size_t i, std::size_t& j) const;
  void count_groups();
  std::vector<Column>& new_separate();

  std::vector<ColumnGroup> groups_;
  // Where there are two groups or more, ends_[g] is one past the last
  // column of group g.
  std::vector<std::size_t> ends_;
};

// The columns that a printer reads: a table's, all of them or those listed.
// It holds neither: they must outlive it. The printer asks for a view of
// each value's column on long lines, so the columns of a table in one group
// without a row map, nearly every table, are reached directly.
class ColumnList {
 public:
  explicit ColumnList(const TableColumns& columns) : ColumnList(columns, nullptr, columns.size()) {}
  ColumnList(const TableColumns& columns, const std::vector<std::size_t>& which)
      : ColumnList(columns, which.data(), which.size()) {}

  std::size_t size() const { return size_; }
  // The table's columns where they are separate ones of one group without
  // a row map, else null; column j of the list is then separate()[index(j)].
  const Column* separate() const { return separate_; }
  // The same for a table in one block without a row map: column j of the
  // list is then the block's column index(j).
  const ColumnBlock* block() const { return block_; }
  std::size_t index(std::size_t j) const { return which_ != nullptr ? which_[j] : j; }
  // Calls f with the view of column j, as Column::visit does.
  template <typename F>
  decltype(auto) visit(std::size_t j, F&& f) const {
    const std::size_t i = index(j);
    if (separate_ != nullptr) return separate_[i].visit(std::forward<F>(f));
    if (block_ != nullptr) return block_->visit(i, std::forward<F>(f));
    return visit_in_groups(i, std::forward<F>(f));
  }

 private:
  // The rare way, apart, so that the printer's loops around the usual ones
  // stay small enough to be compiled inline.
  template <typename F>
  NATJOIN_NEVER_INLINE decltype(auto) visit_in_groups(std::size_t i, F&& f) const {
    return columns_->visit(i, std::forward<F>(f));
  }

  ColumnList(const TableColumns& columns, const std::size_t* which, std::size_t size)
      : columns_(&columns), which_(which), size_(size) {
    if (columns.groups().size() != 1 || columns.groups().front().map() != nullptr) return;
    const ColumnGroup& group = columns.groups().front();
    if (group.is_block()) {
      block_ = group.block();
    } else {
      separate_ = group.columns().data();
    }
  }

  const TableColumns* columns_;
  const Column* separate_ = nullptr;
  const ColumnBlock* block_ = nullptr;
  const std::size_t* which_;
  std::size_t size_;
};

#endif  // NATJOIN_TABLE_COLUMNS_H_
