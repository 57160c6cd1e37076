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
  explicit RowPrinter(std::ostream& out) : out_(out), buffer_(kSize + kValuePadding) {}
  RowPrinter(const RowPrinter&) = delete;
  RowPrinter& operator=(const RowPrinter&) = delete;

  void put(std::string_view text);
  void put(char byte) {
    if (used_ == kSize) flush();
    buffer_[used_++] = byte;
  }

  // Writes rows first to first + count - 1 of columns (each holding those
  // rows) as row lines. Stops early once the stream has failed.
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

  static constexpr std::size_t kSize = 1 << 16;
  std::ostream& out_;
  // kSize bytes of text, then room that keeps the padding contract.
  std::vector<char> buffer_;
  std::size_t used_ = 0;
};

#endif  // NATJOIN_ROW_PRINTER_H_
