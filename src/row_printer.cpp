#include "row_printer.h"

#include <algorithm>
#include <cstring>

void RowPrinter::put(std::string_view text) {
  if (text.size() > kSize - used_) {
    flush();
    if (text.size() > kSize) {
      out_.write(text.data(), static_cast<std::streamsize>(text.size()));
      return;
    }
  }
  if (!text.empty()) std::memcpy(buffer_.data() + used_, text.data(), text.size());
  used_ += text.size();
}

void RowPrinter::flush() {
  out_.write(buffer_.data(), static_cast<std::streamsize>(used_));
  used_ = 0;
}

void RowPrinter::put_rows(const std::vector<const Column*>& columns, std::size_t first,
                          std::size_t count) {
  // Columns whose offsets are not wide, as almost all are, are read through
  // views, and rows go out in batches measured from the offsets of their
  // first and last rows alone, so that the values are copied into the
  // buffer without a check for room at each one.
  std::vector<Column::NarrowView> views;
  for (const Column* column : columns) {
    if (column->is_wide()) break;
    views.push_back(column->narrow_view());
  }
  const bool all_narrow = views.size() == columns.size();
  constexpr std::size_t kBatchRows = 64;
  const std::size_t end_row = first + count;
  for (std::size_t r = first; r < end_row && out_;) {
    std::size_t batch = std::min(kBatchRows, end_row - r);
    char* at = nullptr;
    while (all_narrow) {
      std::size_t length = batch * (columns.size() + 1);
      for (const Column* column : columns) length += column->bytes_between(r, r + batch);
      at = room(length);
      // Long rows: a batch of one.
      if (at != nullptr || batch == 1) break;
      batch = 1;
    }
    if (at == nullptr) {
      // Wide offsets, or more text than the buffer holds: value by value.
      for (const Column* column : columns) {
        put((*column)[r]);
        put(' ');
      }
      put('\n');
      ++r;
      continue;
    }
    for (const std::size_t end = r + batch; r < end; ++r) {
      for (const Column::NarrowView& column : views) {
        const std::string_view value = column[r];
        if (!value.empty()) copy_value(at, value.data(), value.size());
        at += value.size();
        *at++ = ' ';
      }
      *at++ = '\n';
    }
    advance_to(at);
  }
}
