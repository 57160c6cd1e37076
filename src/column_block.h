#ifndef NATJOIN_COLUMN_BLOCK_H_
#define NATJOIN_COLUMN_BLOCK_H_

// The columns of a table of few rows, one after another in one column:
// value r of column i is the block's value i * rows + r.
//
// Each separate column costs its own buffers and bookkeeping, a couple of
// hundred bytes whatever its values hold. A table of many attributes and a
// row or two, such as the result of a chain of one-row tables, would cost
// that for every attribute, many times its values. In a block it costs its
// values and an offset each. A join appends the columns it adds to a block
// it takes, as it does to separate columns, so that a chain of joins that
// add columns to the same rows costs the new values only.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "column.h"

// A group of columns that a join builds is held in a block where it has at
// most kBlockRowsMost rows and at least kBlockColumnsLeast columns, and so
// is a table loaded with at most as many rows (a batch of its lines holds
// as many) and many more columns (see Tabla::Feltolt); narrower ones, the
// usual tables, keep separate columns.
constexpr std::size_t kBlockRowsMost = 64;
constexpr std::size_t kBlockColumnsLeast = 64;
inline bool suits_a_block(std::uint64_t rows, std::uint64_t columns) {
  return rows <= kBlockRowsMost && columns >= kBlockColumnsLeast;
}

class ColumnBlock {
 public:
  ColumnBlock() = default;
  explicit ColumnBlock(std::size_t rows) : rows_(rows) {}

  std::size_t rows() const { return rows_; }
  std::size_t columns() const { return columns_; }
  // The values of all columns, column after column.
  const Column& cells() const { return cells_; }

  // Calls f with the view of column i, as Column::visit does.
  template <typename F>
  decltype(auto) visit(std::size_t i, F&& f) const {
    return cells_.visit_from(i * rows_, std::forward<F>(f));
  }
  std::string_view value(std::size_t i, std::size_t r) const { return cells_[i * rows_ + r]; }
  // The bytes of column i's values.
  std::uint64_t bytes(std::size_t i) const {
    return cells_.bytes_between(i * rows_, (i + 1) * rows_);
  }

  // Makes room for `count` more columns of `bytes` in all, growing the
  // block's buffers at least twofold where they grow at all; growth_for
  // gives the memory that takes.
  void reserve(std::size_t count, std::size_t bytes) {
    cells_.reserve_growing(count * rows_, bytes);
  }
  std::uint64_t growth_for(std::size_t count, std::uint64_t bytes) const {
    return cells_.growth_for(count * rows_, static_cast<std::size_t>(bytes));
  }
  // Appends a column whose value r is value_of(r), for each of the block's
  // rows. The values must be followed by kValuePadding bytes that may be
  // read, as a column's are.
  template <typename ValueOf>
  void append_column(ValueOf value_of) {
    for (std::size_t r = 0; r < rows_; ++r) cells_.push_back_padded(value_of(r));
    ++columns_;
  }
  // Appends `count` columns at once: fill(cells) pushes their values onto
  // the block's cells, column after column, rows() values each, as
  // push_back_padded takes them.
  template <typename Fill>
  void append_columns(std::size_t count, Fill fill) {
    fill(cells_);
    columns_ += count;
  }
  // Hands the room past the values back, for a block that is done growing.
  void release_unused() { cells_.release_unused(); }

 private:
  Column cells_;
  std::size_t rows_ = 0;
  std::size_t columns_ = 0;
};

#endif  // NATJOIN_COLUMN_BLOCK_H_
