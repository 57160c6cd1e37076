#ifndef NATJOIN_ROWS_H_
#define NATJOIN_ROWS_H_

#include <climits>
#include <cstdint>

// Row numbers, and how many rows a table may hold: the one place where the
// limit and the flag bit above it are set.

// A row number in the join's lists and the matcher's index.
using RowIndex = std::uint32_t;

// A table counts its rows in an int, so it holds at most this many, and
// every row number is below it.
constexpr RowIndex kMaxRows = INT_MAX;

// The top bit of a RowIndex, which no row number reaches: the row matcher
// marks rows with it.
constexpr RowIndex kRowFlag = RowIndex{1} << 31;
static_assert(kMaxRows < kRowFlag, "row numbers must leave the flag bit free");

#endif  // NATJOIN_ROWS_H_
