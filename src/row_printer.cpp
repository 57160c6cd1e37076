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

namespace {

bool all_narrow(const std::vector<const Column*>& columns) {
  for (const Column* column : columns) {
    if (column->is_wide()) return false;
  }
  return true;
}

}  // namespace

void RowPrinter::put_pairs(const std::vector<const Column*>& a_columns,
                           const std::vector<const Column*>& b_columns, const Matches& matches) {
  std::vector<Column::NarrowView> a_views, b_views;
  if (all_narrow(a_columns) && all_narrow(b_columns)) {
    for (const Column* column : a_columns) a_views.push_back(column->narrow_view());
    for (const Column* column : b_columns) b_views.push_back(column->narrow_view());
  }
  const bool narrow = a_views.size() == a_columns.size() && b_views.size() == b_columns.size();
  // A's part of a row line is laid out once for each row of A that has
  // pairs, and copied before each of its rows of B.
  std::vector<char> a_part(kValuePadding);
  std::size_t a_length = 0;
  // B's part: the values of the row at hand.
  std::vector<std::string_view> b_values(b_views.size());
  std::size_t a_laid_out = matches.a_rows();

  // The pairs are listed a chunk at a time, and B's rows, which lie
  // scattered, are fetched a few pairs ahead of their writing: first their
  // offsets, then, once those have arrived, their bytes.
  constexpr std::size_t kChunk = 1024;
  constexpr std::size_t kOffsetsAhead = 16, kBytesAhead = 8;
  RowIndex a_list[kChunk], b_list[kChunk];
  const std::size_t a_rows = matches.a_rows();
  const RowIndex* const b_rows = matches.b_rows.data();
  std::size_t a_row = matches.pairs == 0 ? a_rows : 0;
  std::size_t taken = 0;  // pairs of a_row already listed
  while (a_row < a_rows && out_) {
    std::size_t n = 0;
    for (; a_row < a_rows && n < kChunk; ++a_row, taken = 0) {
      constexpr std::size_t kListAhead = 64;
      if (a_row + kListAhead < a_rows) {
        prefetch(b_rows + matches.span(a_row + kListAhead).first);
      }
      const Matches::Span span = matches.span(a_row);
      const std::size_t count = std::min<std::size_t>(span.count - taken, kChunk - n);
      const RowIndex* from = b_rows + span.first + taken;
      for (std::size_t k = 0; k < count; ++k, ++n) {
        a_list[n] = static_cast<RowIndex>(a_row);
        b_list[n] = from[k];
      }
      taken += count;
      if (taken < span.count) break;
    }
    for (std::size_t k = 0; k < n; ++k) {
      const RowIndex a = a_list[k], b = b_list[k];
      if (!narrow) {
        // Wide offsets: value by value.
        for (const Column* column : a_columns) {
          put((*column)[a]);
          put(' ');
        }
        for (const Column* column : b_columns) {
          put((*column)[b]);
          put(' ');
        }
        put('\n');
        continue;
      }
      if (k + kOffsetsAhead < n) {
        for (const Column::NarrowView& column : b_views) {
          column.prefetch_offsets(b_list[k + kOffsetsAhead]);
        }
      }
      if (k + kBytesAhead < n) {
        for (const Column::NarrowView& column : b_views) {
          column.prefetch_bytes(b_list[k + kBytesAhead]);
        }
      }
      if (a != a_laid_out) {
        a_length = 0;
        for (const Column::NarrowView& column : a_views) {
          const std::string_view value = column[a];
          if (a_part.size() < a_length + value.size() + 1 + kValuePadding) {
            a_part.resize(2 * (a_length + value.size() + 1 + kValuePadding));
          }
          if (!value.empty()) copy_value(a_part.data() + a_length, value.data(), value.size());
          a_length += value.size();
          a_part[a_length++] = ' ';
        }
        a_laid_out = a;
      }
      // B's values are found and measured first, so that they are copied
      // without a check for room at each one.
      std::size_t length = a_length + b_views.size() + 1;
      for (std::size_t j = 0; j < b_views.size(); ++j) {
        b_values[j] = b_views[j][b];
        length += b_values[j].size();
      }
      char* at = room(length);
      if (at == nullptr) {
        // A row longer than the buffer.
        put(std::string_view(a_part.data(), a_length));
        for (const std::string_view value : b_values) {
          put(value);
          put(' ');
        }
        put('\n');
        continue;
      }
      if (a_length != 0) copy_value(at, a_part.data(), a_length);
      at += a_length;
      for (const std::string_view value : b_values) {
        if (!value.empty()) copy_value(at, value.data(), value.size());
        at += value.size();
        *at++ = ' ';
      }
      *at++ = '\n';
      advance_to(at);
    }
  }
}
