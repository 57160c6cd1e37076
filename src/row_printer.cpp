#include "row_printer.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

void RowPrinter::put(std::string_view text) {
  if (text.size() > kSize - std::min(used_, kSize)) {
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

// A part of every row line of a run: line k's values of it are those of
// row rows[k] of each column, or of row first + k where rows is null.
// Listed rows are scattered, or in order, as A's rows of a join are.
struct RowPrinter::LinePart {
  ColumnList columns;
  const RowIndex* rows;
  std::size_t first;
  bool scattered;
};

namespace {

// Calls each(view) with the view of each column of the list in turn: the
// separate columns or the block of a table in one group without a row map,
// nearly every table, directly, so that the loops around stay as small as
// they were.
template <typename Each>
NATJOIN_ALWAYS_INLINE void visit_each(const ColumnList& columns, Each&& each) {
  if (const Column* separate = columns.separate()) {
    for (std::size_t j = 0; j < columns.size(); ++j) separate[columns.index(j)].visit(each);
  } else if (const ColumnBlock* block = columns.block()) {
    for (std::size_t j = 0; j < columns.size(); ++j) block->visit(columns.index(j), each);
  } else {
    for (std::size_t j = 0; j < columns.size(); ++j) columns.visit(j, each);
  }
}

// visit_each for the lines first to last of a run of wide lines, whose
// columns are buffers of their own, each read for a few values: the values
// of those lines are asked for a few columns ahead, first their offsets and
// then, once those have come, their bytes, so that the misses of many
// columns are waited for together rather than one after another. A table
// of tens of thousands of columns does not fit in the processor's caches.
template <typename Each>
NATJOIN_ALWAYS_INLINE void visit_each_fetching(const ColumnList& columns, std::size_t first,
                                               std::size_t last, Each&& each) {
  const Column* separate = columns.separate();
  if (separate == nullptr) {
    visit_each(columns, each);
    return;
  }
  constexpr std::size_t kOffsetsAhead = 16, kBytesAhead = 8;
  const std::size_t count = columns.size();
  for (std::size_t j = 0; j < count; ++j) {
    if (j + kOffsetsAhead < count) {
      const Column& ahead = separate[columns.index(j + kOffsetsAhead)];
      ahead.prefetch_offsets(first);
      ahead.prefetch_offsets(last);
    }
    if (j + kBytesAhead < count) {
      const Column& ahead = separate[columns.index(j + kBytesAhead)];
      ahead.prefetch_bytes(first);
      ahead.prefetch_bytes(last);
    }
    separate[columns.index(j)].visit(each);
  }
}

// Calls f with the function that gives the row line k reads in the part's
// columns, in the form the part has (listed rows or consecutive ones).
template <typename F>
NATJOIN_ALWAYS_INLINE void with_rows(const RowPrinter::LinePart& part, F&& f) {
  if (part.rows != nullptr) {
    const RowIndex* const rows = part.rows;
    f([rows](std::size_t k) -> std::size_t { return rows[k]; });
  } else {
    const std::size_t first = part.first;
    f([first](std::size_t k) { return first + k; });
  }
}

// As many lines as keep a run's values within a few thousand, so that what
// the measuring read of them is still at hand when they are laid out; but
// never fewer than `fewest`, so that even a line of many thousand values
// has its columns read a run of values at a time.
std::size_t lines_per_chunk(std::size_t columns, std::size_t fewest, std::size_t most) {
  constexpr std::size_t kValuesPerChunk = 16384;
  return std::clamp(kValuesPerChunk / std::max<std::size_t>(columns, 1), fewest, most);
}

// Adds the sizes of a column's values in lines 0 to n - 1 to their lengths.
// Scattered rows are fetched a few ahead: first their offsets, then, once
// those have arrived, their bytes, which are read again when the line is
// laid out.
template <typename View, typename RowOf>
void measure(const View& view, RowOf row_of, bool scattered, std::size_t n, std::size_t* lengths) {
  if (!scattered) {
    for (std::size_t k = 0; k < n; ++k) lengths[k] += view.size(row_of(k));
    return;
  }
  constexpr std::size_t kOffsetsAhead = 32, kBytesAhead = 16;
  for (std::size_t k = 0; k < n; ++k) {
    if (k + kOffsetsAhead < n) view.prefetch_offsets(row_of(k + kOffsetsAhead));
    if (k + kBytesAhead < n) view.prefetch_bytes(row_of(k + kBytesAhead));
    lengths[k] += view.size(row_of(k));
  }
}

// Looks up a column's values in lines first to end - 1 of n into out[0],
// out[1], .... Scattered rows are fetched ahead within all n lines, first
// their offsets, then their bytes; in a column far larger than the caches
// each is a miss of its own, so the distance is what keeps enough of them
// in flight.
template <typename View, typename RowOf>
void look_up(const View& view, RowOf row_of, bool scattered, std::size_t first, std::size_t end,
             std::size_t n, std::string_view* out) {
  if (!scattered) {
    for (std::size_t k = first; k < end; ++k) *out++ = view[row_of(k)];
    return;
  }
  constexpr std::size_t kOffsetsAhead = 96, kBytesAhead = 48;
  for (std::size_t k = first; k < end; ++k) {
    if (k + kOffsetsAhead < n) view.prefetch_offsets(row_of(k + kOffsetsAhead));
    if (k + kBytesAhead < n) view.prefetch_bytes(row_of(k + kBytesAhead));
    *out++ = view[row_of(k)];
  }
}

// The copies that one move does not make: values longer than a move, or
// near enough to the end of their line that a move could reach the next.
// `room` bytes from dst may be written.
NATJOIN_NEVER_INLINE void copy_long_value(char* dst, std::ptrdiff_t room, const char* src,
                                          std::size_t size) {
  constexpr std::size_t kMovesAtMost = 4;
  const std::size_t moved = (size + kValuePadding - 1) / kValuePadding * kValuePadding;
  if (size <= kMovesAtMost * kValuePadding && static_cast<std::ptrdiff_t>(moved) <= room) {
    // Moves of kValuePadding bytes: what they read past the value's end
    // is within its padding.
    for (std::size_t i = 0; i < size; i += kValuePadding) {
      std::memcpy(dst + i, src + i, kValuePadding);
    }
  } else if (size <= 2 * kValuePadding) {
    copy_exactly(dst, src, size);
  } else {
    std::memcpy(dst, src, size);
  }
}

// Lays out a column's values in lines k to end - 1: each goes, followed by
// a space, to where its line's cursor is, which then moves past it; the
// last column also ends each line.
//
// Short values are copied in one move of kValuePadding bytes, which may
// write past the value. In the first column's pass that only touches bytes
// that are written later (the line's later values, the next lines' first
// ones), and so it does in a column followed by kValuePadding - 1 others
// or more, whose spaces alone fill a move. In the last few columns a move
// could reach the next line, which holds values already, so there, where
// `limits` (where each next line begins) leaves less room than a move, the
// value is copied exactly.
template <bool kChecked, bool kLast, typename View, typename RowOf>
void lay_out_column(const View& view, RowOf row_of, std::size_t k, std::size_t end, char** cursors,
                    char* const* limits) {
  for (; k < end; ++k) {
    const std::string_view value = view[row_of(k)];
    char* at = cursors[k];
    if (value.size() > kValuePadding) {
      copy_long_value(at, limits[k] - at, value.data(), value.size());
    } else if (!kChecked || limits[k] - at >= static_cast<std::ptrdiff_t>(kValuePadding)) {
      // An empty value's bytes may be missing (a column of empty values
      // has none), so it is not read.
      if (!value.empty()) std::memcpy(at, value.data(), kValuePadding);
    } else {
      copy_exactly(at, value.data(), value.size());
    }
    at += value.size();
    *at = ' ';
    if (kLast) {
      at[1] = '\n';
    } else {
      cursors[k] = at + 1;
    }
  }
}

// lay_out_column for the column that is `number` of `count` in the line.
template <typename View, typename RowOf>
void lay_out_column_at(std::size_t number, std::size_t count, const View& view, RowOf row_of,
                       std::size_t k, std::size_t end, char** cursors, char* const* limits) {
  const bool last = number + 1 == count;
  const bool checked = number != 0 && count - number < kValuePadding;
  if (!checked) {
    if (last) {
      lay_out_column<false, true>(view, row_of, k, end, cursors, limits);
    } else {
      lay_out_column<false, false>(view, row_of, k, end, cursors, limits);
    }
  } else if (last) {
    lay_out_column<true, true>(view, row_of, k, end, cursors, limits);
  } else {
    lay_out_column<true, false>(view, row_of, k, end, cursors, limits);
  }
}

// Lists the pairs of matches a chunk at a time, in nested-loop order.
class PairLister {
 public:
  explicit PairLister(const Matches& matches)
      : matches_(matches), a_row_(matches.pairs == 0 ? matches.a_rows() : 0) {}
  bool done() const { return a_row_ == matches_.a_rows(); }

  // The next pairs, up to `most` of them, into a_list and b_list; returns
  // how many.
  std::size_t next(std::size_t most, RowIndex* a_list, RowIndex* b_list) {
    const std::size_t a_rows = matches_.a_rows();
    const RowIndex* const b_rows = matches_.b_rows.data();
    std::size_t n = 0;
    for (; a_row_ < a_rows && n < most; ++a_row_, taken_ = 0) {
      // The rows of B that a row of A pairs with lie anywhere in the list:
      // in a large join, each row's are a miss of their own, fetched far
      // enough ahead that many are in flight.
      constexpr std::size_t kListAhead = 192;
      if (a_row_ + kListAhead < a_rows) prefetch(b_rows + matches_.span(a_row_ + kListAhead).first);
      const Matches::Span span = matches_.span(a_row_);
      const std::size_t count = std::min<std::size_t>(span.count - taken_, most - n);
      const RowIndex* from = b_rows + span.first + taken_;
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

void RowPrinter::make_line_room(std::size_t lines) {
  if (lengths_.size() < lines) {
    lengths_.resize(lines);
    cursors_.resize(lines);
    limits_.resize(lines);
  }
}

void RowPrinter::put_rows(const ColumnList& columns, std::size_t first, std::size_t count) {
  const std::size_t chunk = lines_per_chunk(columns.size(), kFewestLines, 1024);
  make_line_room(chunk);
  const std::size_t end_row = first + count;
  for (std::size_t r = first; r < end_row && out_; r += chunk) {
    const LinePart part{columns, nullptr, r, false};
    put_lines(&part, 1, std::min(chunk, end_row - r));
  }
}

void RowPrinter::put_pairs(const ColumnList& a_columns, const ColumnList& b_columns,
                           const Matches& matches) {
  // The pairs go out a chunk at a time: listed, then written as the lines
  // of two parts, A's columns at the rows of A, B's at the rows of B.
  const std::size_t chunk =
      lines_per_chunk(a_columns.size() + b_columns.size(), kFewestLines, 1024);
  make_line_room(chunk);
  std::vector<RowIndex> a_list(chunk), b_list(chunk);
  const LinePart parts[] = {{a_columns, a_list.data(), 0, false},
                            {b_columns, b_list.data(), 0, true}};
  PairLister lister(matches);
  while (!lister.done() && out_) {
    const std::size_t n = lister.next(chunk, a_list.data(), b_list.data());
    put_lines(parts, 2, n);
  }
}

void RowPrinter::put_lines(const LinePart* parts, std::size_t part_count, std::size_t n) {
  // A chunk of pairs may hold none (its rows of A pair with nothing).
  if (n == 0) return;
  // Every value is followed by a space, every line by its line feed.
  std::size_t values = 0;
  for (std::size_t p = 0; p < part_count; ++p) values += parts[p].columns.size();
  if (values <= kNarrowValues) {
    put_narrow_lines(parts, part_count, values, n);
    return;
  }
  std::fill(lengths_.begin(), lengths_.begin() + static_cast<std::ptrdiff_t>(n), values + 1);
  for (std::size_t p = 0; p < part_count; ++p) {
    const ColumnList& columns = parts[p].columns;
    with_rows(parts[p], [&](auto row_of) {
      visit_each_fetching(columns, row_of(0), row_of(n - 1), [&](const auto& view) {
        measure(view, row_of, parts[p].scattered, n, lengths_.data());
      });
    });
  }
  for (std::size_t k = 0; k < n;) {
    std::size_t bytes = 0;
    const std::size_t end = run_end(k, n, bytes);
    if (end == k) {
      put_long_line(parts, part_count, k++);
    } else {
      lay_out_run(parts, part_count, k, end, bytes);
      k = end;
    }
  }
}

void RowPrinter::put_narrow_lines(const LinePart* parts, std::size_t part_count, std::size_t values,
                                  std::size_t n) {
  values_.resize(kNarrowValues * kNarrowLines);
  for (std::size_t first = 0; first < n; first += kNarrowLines) {
    const std::size_t end = std::min(n, first + kNarrowLines);
    std::string_view* out = values_.data();
    for (std::size_t p = 0; p < part_count; ++p) {
      const ColumnList& columns = parts[p].columns;
      with_rows(parts[p], [&](auto row_of) {
        visit_each(columns, [&](const auto& view) {
          look_up(view, row_of, parts[p].scattered, first, end, n, out);
          out += kNarrowLines;
        });
      });
    }
    copy_narrow_lines(values, end - first);
  }
}

void RowPrinter::copy_narrow_lines(std::size_t values, std::size_t n) {
  // A loop for each count of values, so that each line's few values are
  // copied without a loop of their own.
  switch (values) {
    case 0:
      return copy_narrow_lines_of<0>(n);
    case 1:
      return copy_narrow_lines_of<1>(n);
    case 2:
      return copy_narrow_lines_of<2>(n);
    case 3:
      return copy_narrow_lines_of<3>(n);
    case 4:
      return copy_narrow_lines_of<4>(n);
    case 5:
      return copy_narrow_lines_of<5>(n);
    case 6:
      return copy_narrow_lines_of<6>(n);
    case 7:
      return copy_narrow_lines_of<7>(n);
    default:
      return copy_narrow_lines_of<8>(n);
  }
}

template <std::size_t kValues>
void RowPrinter::copy_narrow_lines_of(std::size_t n) {
  static_assert(kValues <= kNarrowValues);
  // Room for a line whose values all take one move: each move may write
  // past its value, but not past that room.
  constexpr std::size_t kRoom = kValues * (kValuePadding + 1) + 1;
  char* const text = buffer_.data();
  char* at = text + used_;
  const std::string_view* const line_values = values_.data();
  for (std::size_t k = 0; k < n; ++k) {
    if (static_cast<std::size_t>(at - text) + kRoom > kSize) {
      used_ = static_cast<std::size_t>(at - text);
      flush();
      at = text;
    }
    for (std::size_t j = 0; j < kValues; ++j) {
      const std::string_view value = line_values[j * kNarrowLines + k];
      // One test for both rare cases: an empty value, whose bytes may be
      // missing, and a long one.
      if (value.size() - 1 < kValuePadding) {
        std::memcpy(at, value.data(), kValuePadding);
        at += value.size();
        *at++ = ' ';
        continue;
      }
      used_ = static_cast<std::size_t>(at - text);
      put(value);
      put(' ');
      if (used_ + kRoom > kSize) flush();
      at = text + used_;
    }
    *at++ = '\n';
  }
  used_ = static_cast<std::size_t>(at - text);
}

std::size_t RowPrinter::run_end(std::size_t k, std::size_t n, std::size_t& bytes) {
  for (;;) {
    // Lines are taken while they fit in the first kSize bytes; an empty
    // buffer takes lines of more than kLongLine bytes beyond that, up to
    // kRunLines of them within kLargest, so that their columns are still
    // read a run of many values at a time.
    // Each line's cursor starts where the line begins; its limit is where
    // the next begins, and the last one's is the end of the buffer's
    // padding.
    char* const text = buffer_.data();
    const std::size_t* const lengths = lengths_.data();
    char** const cursors = cursors_.data();
    char** const limits = limits_.data();
    const bool empty = used_ == 0;
    const bool long_lines = empty && lengths[k] > kLongLine;
    const std::size_t largest = std::min(kLargest, buffer_.size() - kValuePadding);
    std::size_t used = used_, end = k;
    for (; end < n; ++end) {
      const std::size_t next = used + lengths[end];
      if (next > kSize && (!long_lines || end - k >= kRunLines || next > largest)) break;
      cursors[end] = text + used;
      limits[end] = text + next;
      used = next;
    }
    if (end < n && long_lines && used + lengths[end] <= kLargest && end - k < kRunLines &&
        largest < kLargest) {
      // A run of long lines, for which the buffer grows to hold the whole
      // run, and by a quarter at least, so that it grows only a few times.
      // It holds nothing now: the old one goes before the new one comes, so
      // that the two are never held at once.
      std::size_t wanted = used;
      for (; end < n && end - k < kRunLines && wanted + lengths[end] <= kLargest; ++end) {
        wanted += lengths[end];
      }
      const std::size_t size = std::min(std::max(wanted, largest + largest / 4), kLargest);
      std::vector<char>().swap(buffer_);
      buffer_.resize(size + kValuePadding);
      continue;
    }
    if (end > k || empty) {
      if (end > k) limits_[end - 1] += kValuePadding;
      bytes = used - used_;
      return end;
    }
    flush();
  }
}

void RowPrinter::lay_out_run(const LinePart* parts, std::size_t part_count, std::size_t k,
                             std::size_t end, std::size_t bytes) {
  std::size_t values = 0, number = 0;
  for (std::size_t p = 0; p < part_count; ++p) values += parts[p].columns.size();
  for (std::size_t p = 0; p < part_count; ++p) {
    const ColumnList& columns = parts[p].columns;
    with_rows(parts[p], [&](auto row_of) {
      visit_each_fetching(columns, row_of(k), row_of(end - 1), [&](const auto& view) {
        lay_out_column_at(number, values, view, row_of, k, end, cursors_.data(), limits_.data());
        ++number;
      });
    });
  }
  // Lines without values end here: each is its line feed.
  if (values == 0) std::memset(cursors_[k], '\n', end - k);
  used_ += bytes;
}

void RowPrinter::put_long_line(const LinePart* parts, std::size_t part_count, std::size_t k) {
  for (std::size_t p = 0; p < part_count; ++p) {
    const ColumnList& columns = parts[p].columns;
    const std::size_t row = parts[p].rows != nullptr ? parts[p].rows[k] : parts[p].first + k;
    // Separate columns, as most tables have, are reached without asking
    // for each value what form they have.
    if (columns.separate() != nullptr) {
      put_long_values(columns.size(), row, [&](std::size_t j, const auto& f) {
        return columns.separate()[columns.index(j)].visit(f);
      });
    } else {
      put_long_values(columns.size(), row,
                      [&](std::size_t j, const auto& f) { return columns.visit(j, f); });
    }
  }
  put('\n');
}

template <typename Visit>
void RowPrinter::put_long_values(std::size_t count, std::size_t row, Visit visit) {
  // Each value lies in a buffer of its own column: they are fetched a few
  // columns ahead.
  constexpr std::size_t kOffsetsAhead = 8, kBytesAhead = 4;
  for (std::size_t j = 0; j < count && out_; ++j) {
    if (j + kOffsetsAhead < count) {
      visit(j + kOffsetsAhead, [row](const auto& view) { view.prefetch_offsets(row); });
    }
    if (j + kBytesAhead < count) {
      visit(j + kBytesAhead, [row](const auto& view) { view.prefetch_bytes(row); });
    }
    put(visit(j, [row](const auto& view) { return view[row]; }));
    put(' ');
  }
}
