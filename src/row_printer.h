#ifndef NATJOIN_ROW_PRINTER_H_
#define NATJOIN_ROW_PRINTER_H_

// Writes the text of printed tables to an output stream through the one
// buffer it owns: rows are laid out in it straight from their columns and
// handed to the stream a buffer at a time. A stream buffer of a file passes
// such large pieces on to the file without copying them again, so each byte
// of a report is copied once.
//
// Nothing reaches the stream before flush() or a full buffer; a row line is
// "value value ... \n", every value followed by a space.
//
// Lines of many values are laid out column by column: for a run of lines,
// each column's values go to their places in all of those lines before the
// next column is read, so that a column is read a run of values at a time
// however many columns a line has. A run of long lines is given kRunLines
// lines, within kLargest bytes (the buffer grows for it), so that a wider
// line does not mean a shorter run; a single line longer than kLargest is
// written value by value.
//
// Lines of a few values (up to kNarrowValues) are laid out line by line
// instead, which needs no measuring pass: for a slice of lines, each
// column's values are looked up first, a column at a time, then copied
// line after line.

#include <cstddef>
#include <ostream>
#include <string_view>
#include <vector>

#include "column.h"
#include "row_matcher.h"
#include "table_columns.h"

class RowPrinter {
 public:
  // A part of every row line of a run: its columns, and the row of them
  // that line k reads. row_printer.cpp's own.
  struct LinePart;

  explicit RowPrinter(std::ostream& out) : out_(out), buffer_(kSize + kValuePadding) {}
  RowPrinter(const RowPrinter&) = delete;
  RowPrinter& operator=(const RowPrinter&) = delete;

  void put(std::string_view text);
  void put(char byte) {
    if (used_ >= kSize) flush();
    buffer_[used_++] = byte;
  }

  // Writes rows first to first + count - 1 of columns (each holding those
  // rows) as row lines. Stops early once the stream has failed.
  void put_rows(const ColumnList& columns, std::size_t first, std::size_t count);

  // Writes the rows of a join, straight from the rows they pair: for each
  // pair of matches, in nested-loop order, row a of a_columns followed by
  // row b of b_columns, as one row line. Stops early once the stream has
  // failed.
  void put_pairs(const ColumnList& a_columns, const ColumnList& b_columns, const Matches& matches);

  // Hands what the buffer holds to the stream (without flushing the stream).
  void flush();

 private:
  // Writes lines 0 to n - 1 of parts[0], ..., parts[part_count - 1], each
  // line the values of every part in turn. n is at most lengths_.size().
  void put_lines(const LinePart* parts, std::size_t part_count, std::size_t n);
  // The end of the run of lines that starts at line k: the lines that fit
  // in the buffer's room now (flushing it first if not even line k does),
  // whose cursors and limits it sets, and bytes to their length in all.
  // Returns k for a line too long for any run.
  std::size_t run_end(std::size_t k, std::size_t n, std::size_t& bytes);
  // Lays out lines k to end - 1, `bytes` in all, which fit in the buffer's
  // room.
  void lay_out_run(const LinePart* parts, std::size_t part_count, std::size_t k, std::size_t end,
                   std::size_t bytes);
  // Writes line k value by value.
  void put_long_line(const LinePart* parts, std::size_t part_count, std::size_t k);
  // Writes row `row` of `count` columns, each followed by a space, where
  // visit(j, f) calls f with the view of column j.
  template <typename Visit>
  void put_long_values(std::size_t count, std::size_t row, Visit visit);
  // Makes the arrays of the lines at hand hold `lines` lines.
  void make_line_room(std::size_t lines);
  // put_lines for lines of at most kNarrowValues values in all.
  void put_narrow_lines(const LinePart* parts, std::size_t part_count, std::size_t values,
                        std::size_t n);
  // Copies the values of lines 0 to n - 1 (n at most kNarrowLines), which
  // values_ holds, `values` of them a line.
  void copy_narrow_lines(std::size_t values, std::size_t n);
  template <std::size_t kValues>
  void copy_narrow_lines_of(std::size_t n);

  // Bytes held before the buffer is handed on.
  static constexpr std::size_t kSize = 1 << 16;
  // The most bytes a run of long lines (of more than kLongLine bytes) may
  // take of the buffer, and the lines such a run is given where that room
  // allows: lines of up to 1 MiB all keep runs of 32 lines.
  static constexpr std::size_t kLargest = 1 << 25;
  static constexpr std::size_t kLongLine = kSize / 8;
  static constexpr std::size_t kRunLines = 32;
  // The fewest lines measured together, however long: each column of a
  // line of many thousand values is then visited once for that many
  // values.
  static constexpr std::size_t kFewestLines = 128;
  // Lines of up to this many values are laid out line by line, a slice of
  // up to kNarrowLines lines at a time: short enough that the bytes fetched
  // for a slice are still in the nearest cache when its lines are copied.
  static constexpr std::size_t kNarrowValues = 8;
  static constexpr std::size_t kNarrowLines = 64;

  std::ostream& out_;
  // kSize bytes of text (up to kLargest once a run of long lines needed
  // them), then room that keeps the padding contract.
  std::vector<char> buffer_;
  std::size_t used_ = 0;
  // For each line of the lines at hand: its length, then, while a run is
  // laid out, where its next value goes and where the next line begins.
  std::vector<std::size_t> lengths_;
  std::vector<char*> cursors_;
  std::vector<char*> limits_;
  // For narrow lines: value k of column j of the slice at hand, at
  // j * kNarrowLines + k.
  std::vector<std::string_view> values_;
};

#endif  // NATJOIN_ROW_PRINTER_H_
