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

#include <cstddef>
#include <ostream>
#include <string_view>
#include <vector>

#include "column.h"
#include "row_matcher.h"

class RowPrinter {
 public:
  // The values of a chunk of rows, column after column: row_printer.cpp's
  // own.
  struct ChunkValues;

  explicit RowPrinter(std::ostream& out) : out_(out), buffer_(kSize + kValuePadding) {}
  RowPrinter(const RowPrinter&) = delete;
  RowPrinter& operator=(const RowPrinter&) = delete;

  void put(std::string_view text);
  void put(char byte) {
    if (used_ == kSize) flush();
    buffer_[used_++] = byte;
  }

  // Writes rows first to first + count - 1 of columns (each holding those
  // rows; all with one row map or none) as row lines. Stops early once the
  // stream has failed.
  void put_rows(const std::vector<const Column*>& columns, std::size_t first, std::size_t count);

  // Writes the rows of a join, straight from the rows they pair: for each
  // pair of matches, in nested-loop order, row a of a_columns followed by
  // row b of b_columns, as one row line. Stops early once the stream has
  // failed.
  void put_pairs(const std::vector<const Column*>& a_columns,
                 const std::vector<const Column*>& b_columns, const Matches& matches);

  // Hands what the buffer holds to the stream (without flushing the stream).
  void flush();

 private:
  // Where the next `length` bytes go, with kValuePadding bytes of room after
  // them, or null if the buffer cannot hold that many. The text written
  // there counts once advance_to is told where it ends.
  char* room(std::size_t length) {
    if (length > kSize) return nullptr;
    if (length > kSize - used_) flush();
    return buffer_.data() + used_;
  }
  void advance_to(const char* end) { used_ = static_cast<std::size_t>(end - buffer_.data()); }

  // put_rows for columns under a row map.
  void put_mapped_rows(const std::vector<const Column*>& columns, std::size_t first,
                       std::size_t count);
  // The row line of a chunk's k-th row, from where its values begin:
  // column j's value is from starts[j * stride + k] up to the next start.
  void put_row(const char* const* starts, std::size_t stride, std::size_t columns, std::size_t k);
  // The row lines of n pairs: a_list[k] is the k-th pair's row of A, whose
  // values are in a_values for each distinct row of A in turn; b_values
  // holds the k-th pair's values of B.
  void put_pair_chunk(const RowIndex* a_list, std::size_t n, const ChunkValues& a_values,
                      const ChunkValues& b_values);

  static constexpr std::size_t kSize = 1 << 16;
  std::ostream& out_;
  // kSize bytes of text, then room that keeps the padding contract.
  std::vector<char> buffer_;
  std::size_t used_ = 0;
  // put_pairs' copy of A's part of the row line at hand, a_length_ bytes
  // followed by room that keeps the padding contract.
  std::vector<char> a_part_ = std::vector<char>(kValuePadding);
  std::size_t a_length_ = 0;
};

#endif  // NATJOIN_ROW_PRINTER_H_
