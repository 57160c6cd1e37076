#include "row_printer.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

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

// The values of a chunk of rows, column after column: column j's value
// for the chunk's k-th row is at values[j * stride + k]. A chunk's values
// are found first, each column through the view of its form, so that the
// rows are then laid out from them with no thought of the forms.
// lengths[k] is the sum of the k-th row's value sizes.
struct RowPrinter::ChunkValues {
  ChunkValues(std::size_t column_count, std::size_t rows)
      : values(column_count * rows), lengths(rows), stride(rows), columns(column_count) {}
  std::string_view* column(std::size_t j) { return values.data() + j * stride; }
  std::string_view at(std::size_t j, std::size_t k) const { return values[j * stride + k]; }
  std::vector<std::string_view> values;
  std::vector<std::size_t> lengths;
  std::size_t stride;
  std::size_t columns;
};

namespace {

// As many rows a chunk as keeps its values within a few thousand, at most
// `most`: a table of many attributes takes fewer rows at a time.
std::size_t rows_per_chunk(std::size_t columns, std::size_t most) {
  constexpr std::size_t kValuesPerChunk = 16384;
  return std::max<std::size_t>(1,
                               std::min(most, kValuesPerChunk / std::max<std::size_t>(columns, 1)));
}

// Puts column j's values of rows[0] to rows[count - 1] into `values`, and
// adds their sizes to its lengths (the first column sets them). Rows lie
// scattered, so they are fetched a few ahead: first their offsets, then,
// once those have arrived, their bytes.
void find_values(const Column& column, std::size_t j, const RowIndex* rows, std::size_t count,
                 RowPrinter::ChunkValues& values) {
  std::string_view* const found = values.column(j);
  std::size_t* const lengths = values.lengths.data();
  column.visit([&](const auto& view) {
    constexpr std::size_t kOffsetsAhead = 16, kBytesAhead = 8;
    for (std::size_t k = 0; k < count; ++k) {
      if (k + kOffsetsAhead < count) view.prefetch_offsets(rows[k + kOffsetsAhead]);
      if (k + kBytesAhead < count) view.prefetch_bytes(rows[k + kBytesAhead]);
      found[k] = view[rows[k]];
      lengths[k] = (j == 0 ? 0 : lengths[k]) + found[k].size();
    }
  });
}

// Where the values of rows first to first + count - 1 of a column begin,
// and where the last ends: values that lie one after the other, so that
// value k is the bytes from starts[k] up to starts[k + 1]. Returns the sum
// of their sizes.
std::size_t find_starts(const Column& column, std::size_t first, std::size_t count,
                        const char** starts) {
  return column.visit([&](const auto& view) {
    for (std::size_t k = 0; k < count; ++k) starts[k] = view[first + k].data();
    const std::string_view last = view[first + count - 1];
    starts[count] = last.data() + last.size();
    return static_cast<std::size_t>(starts[count] - starts[0]);
  });
}

// Copies value to `at` followed by a space, and returns where it ends.
// `at` keeps the padding contract.
NATJOIN_ALWAYS_INLINE char* lay_out(char* at, std::string_view value) {
  if (!value.empty()) copy_value(at, value.data(), value.size());
  at += value.size();
  *at = ' ';
  return at + 1;
}

// Lists the pairs of matches a chunk at a time, in nested-loop order.
class PairLister {
 public:
  explicit PairLister(const Matches& matches)
      : matches_(matches), a_row_(matches.pairs == 0 ? matches.a_rows() : 0) {}
  bool done() const { return a_row_ == matches_.a_rows(); }

  // The next pairs, up to `most` of them, into a_list and b_list; returns
  // how many. Their rows of A, each once and in order, go to a_distinct,
  // and their number to `distinct`.
  std::size_t next(std::size_t most, RowIndex* a_list, RowIndex* b_list, RowIndex* a_distinct,
                   std::size_t& distinct) {
    distinct = 0;
    const std::size_t a_rows = matches_.a_rows();
    const RowIndex* const b_rows = matches_.b_rows.data();
    std::size_t n = 0;
    for (; a_row_ < a_rows && n < most; ++a_row_, taken_ = 0) {
      // The rows of B that a row of A pairs with lie anywhere in the list.
      constexpr std::size_t kListAhead = 64;
      if (a_row_ + kListAhead < a_rows) prefetch(b_rows + matches_.span(a_row_ + kListAhead).first);
      const Matches::Span span = matches_.span(a_row_);
      const std::size_t count = std::min<std::size_t>(span.count - taken_, most - n);
      const RowIndex* from = b_rows + span.first + taken_;
      if (count != 0) a_distinct[distinct++] = static_cast<RowIndex>(a_row_);
      for (std::size_t k = 0; k < count; ++k, ++n) {
        a_list[n] = static_cast<RowIndex>(a_row_);
        b_list[n] = from[k];
      }
      taken_ += count;
      if (taken_ < span.count) break;
    }
    return n;
  }

 private:
  const Matches& matches_;
  std::size_t a_row_;
  // Pairs of a_row_ already listed.
  std::size_t taken_ = 0;
};

}  // namespace

void RowPrinter::put_rows(const std::vector<const Column*>& columns, std::size_t first,
                          std::size_t count) {
  // Rows go out in chunks: where their values lie is found first, column by
  // column, and measured, so that they are copied into the buffer without a
  // check for room at each one.
  if (!columns.empty() && columns.front()->row_map() != nullptr) {
    put_mapped_rows(columns, first, count);
    return;
  }
  const std::size_t chunk = rows_per_chunk(columns.size(), 64);
  const std::size_t stride = chunk + 1;
  std::vector<const char*> starts(columns.size() * stride);
  const std::size_t end_row = first + count;
  for (std::size_t r = first; r < end_row && out_;) {
    const std::size_t rows = std::min(chunk, end_row - r);
    std::size_t length = rows * (columns.size() + 1);
    for (std::size_t j = 0; j < columns.size(); ++j) {
      length += find_starts(*columns[j], r, rows, starts.data() + j * stride);
    }
    char* at = room(length);
    for (std::size_t k = 0; k < rows; ++k) {
      if (at == nullptr) {
        // More text than the buffer holds: row by row, each row taking the
        // room it needs, value by value if it is longer than the buffer.
        put_row(starts.data(), stride, columns.size(), k);
        continue;
      }
      for (const char* const* column = starts.data(); column != starts.data() + starts.size();
           column += stride) {
        at = lay_out(
            at, std::string_view(column[k], static_cast<std::size_t>(column[k + 1] - column[k])));
      }
      *at++ = '\n';
    }
    if (at != nullptr) advance_to(at);
    r += rows;
  }
}

void RowPrinter::put_mapped_rows(const std::vector<const Column*>& columns, std::size_t first,
                                 std::size_t count) {
  // A join's held result that kept some of its rows: its values lie apart,
  // so they go out one by one. natjoin prints no such table; a caller of
  // the table's own printing may.
  for (std::size_t r = first; r < first + count && out_; ++r) {
    for (const Column* column : columns) {
      put((*column)[r]);
      put(' ');
    }
    put('\n');
  }
}

void RowPrinter::put_row(const char* const* starts, std::size_t stride, std::size_t columns,
                         std::size_t k) {
  const auto value = [&](std::size_t j) {
    const char* const* column = starts + j * stride;
    return std::string_view(column[k], static_cast<std::size_t>(column[k + 1] - column[k]));
  };
  std::size_t length = columns + 1;
  for (std::size_t j = 0; j < columns; ++j) length += value(j).size();
  char* at = room(length);
  if (at == nullptr) {
    for (std::size_t j = 0; j < columns; ++j) {
      put(value(j));
      put(' ');
    }
    put('\n');
    return;
  }
  for (std::size_t j = 0; j < columns; ++j) at = lay_out(at, value(j));
  *at++ = '\n';
  advance_to(at);
}

void RowPrinter::put_pairs(const std::vector<const Column*>& a_columns,
                           const std::vector<const Column*>& b_columns, const Matches& matches) {
  // The pairs go out a chunk at a time: listed, then the values of their
  // rows found column by column, then the row lines laid out.
  const std::size_t chunk = rows_per_chunk(a_columns.size() + b_columns.size(), 1024);
  std::vector<RowIndex> a_list(chunk), b_list(chunk), a_distinct(chunk);
  ChunkValues a_values(a_columns.size(), chunk), b_values(b_columns.size(), chunk);
  PairLister lister(matches);
  while (!lister.done() && out_) {
    // A's rows come in order, each as often as it has pairs: its values
    // are found once.
    std::size_t distinct = 0;
    const std::size_t n =
        lister.next(chunk, a_list.data(), b_list.data(), a_distinct.data(), distinct);
    for (std::size_t j = 0; j < b_columns.size(); ++j) {
      find_values(*b_columns[j], j, b_list.data(), n, b_values);
    }
    for (std::size_t j = 0; j < a_columns.size(); ++j) {
      find_values(*a_columns[j], j, a_distinct.data(), distinct, a_values);
    }
    put_pair_chunk(a_list.data(), n, a_values, b_values);
  }
}

void RowPrinter::put_pair_chunk(const RowIndex* a_list, std::size_t n, const ChunkValues& a_values,
                                const ChunkValues& b_values) {
  const std::size_t a_columns = a_values.columns;
  const std::size_t b_columns = b_values.columns;
  std::size_t d = 0;
  // A's part of the row line when it is longer than the buffer: then it is
  // not laid out, but written value by value, so that a long value is never
  // held twice.
  bool a_is_long = false;
  for (std::size_t k = 0; k < n; ++k) {
    if (k == 0 || a_list[k] != a_list[k - 1]) {
      // A's part of the row line is laid out once for each of its rows, and
      // copied before each of its rows of B.
      if (k != 0) ++d;
      std::size_t a_bytes = a_columns;
      for (std::size_t j = 0; j < a_columns; ++j) a_bytes += a_values.at(j, d).size();
      a_is_long = a_bytes > kSize;
      a_length_ = 0;
      if (!a_is_long && a_part_.size() < a_bytes + kValuePadding) {
        a_part_.resize(a_bytes + kValuePadding);
      }
      for (std::size_t j = 0; !a_is_long && j < a_columns; ++j) {
        a_length_ = static_cast<std::size_t>(
            lay_out(a_part_.data() + a_length_, a_values.at(j, d)) - a_part_.data());
      }
    }
    // B's values are measured first, so that they are copied without a
    // check for room at each one.
    const std::size_t length = (a_is_long ? kSize + 1 : a_length_) + b_columns + 1 +
                               (b_columns == 0 ? 0 : b_values.lengths[k]);
    char* at = room(length);
    if (at == nullptr) {
      // A row longer than the buffer.
      if (a_is_long) {
        for (std::size_t j = 0; j < a_columns; ++j) {
          put(a_values.at(j, d));
          put(' ');
        }
      } else {
        put(std::string_view(a_part_.data(), a_length_));
      }
      for (std::size_t j = 0; j < b_columns; ++j) {
        put(b_values.at(j, k));
        put(' ');
      }
      put('\n');
      continue;
    }
    if (a_length_ != 0) copy_value(at, a_part_.data(), a_length_);
    at += a_length_;
    for (std::size_t j = 0; j < b_columns; ++j) at = lay_out(at, b_values.at(j, k));
    *at++ = '\n';
    advance_to(at);
  }
}
