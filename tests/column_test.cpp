// Column storage: values come back as stored, in either width of offsets,
// through copies, moves and gathers.

#include "column.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

std::vector<std::string> contents(const Column& column) {
  std::vector<std::string> values;
  for (std::size_t r = 0; r < column.size(); ++r) values.emplace_back(column[r]);
  return values;
}

const std::vector<std::string> kValues = {
    "abc", "", "defghij", std::string("\0x", 2), "", "a much longer value than the others", "z"};

Column filled(std::size_t narrow_limit) {
  Column column(narrow_limit);
  for (const std::string& value : kValues) column.push_back(value);
  return column;
}

// The offsets widen when the bytes pass the limit: at once for a limit of
// 0, partway for a small one, never for the real 4 GiB. Nothing stored
// changes with the width.
TEST(Column, KeepsValuesAcrossTheWideningOfOffsets) {
  struct Case {
    const char* name;
    std::size_t limit;
    bool wide;
  };
  const Case cases[] = {
      {"4 GiB", UINT32_MAX, false},
      {"limit 0", 0, true},
      {"limit 10", 10, true},
      {"limit at the total", 48, false},
      {"limit just below it", 47, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Column column = filled(c.limit);
    EXPECT_EQ(column.is_wide(), c.wide);
    EXPECT_EQ(column.bytes(), 48u);
    EXPECT_EQ(contents(column), kValues);

    const Column copy(column);
    EXPECT_EQ(copy.is_wide(), c.wide);
    EXPECT_EQ(contents(copy), kValues);

    Column assigned;
    assigned = copy;
    EXPECT_EQ(contents(assigned), kValues);
    Column moved(std::move(assigned));
    EXPECT_EQ(contents(moved), kValues);
    EXPECT_TRUE(assigned.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty

    // Gathering reversed, with repeats, into a column of the same limit.
    const std::uint32_t rows[] = {6, 5, 5, 3, 0, 1};
    Column gathered(c.limit);
    gathered.append_gather(column, rows, 6);
    const std::vector<std::string> want = {kValues[6], kValues[5], kValues[5],
                                           kValues[3], kValues[0], kValues[1]};
    EXPECT_EQ(contents(gathered), want);
    gathered.push_back("end");
    EXPECT_EQ(gathered[6], "end");
  }
}

TEST(Column, HoldsManyEmptyValuesWithoutBytes) {
  Column column(0);
  for (int r = 0; r < 1000; ++r) column.push_back({});
  EXPECT_EQ(column.size(), 1000u);
  EXPECT_EQ(column.bytes(), 0u);
  EXPECT_FALSE(column.is_wide());
  const Column copy(column);
  EXPECT_EQ(copy.size(), 1000u);
  EXPECT_EQ(copy[999], "");
}

}  // namespace
