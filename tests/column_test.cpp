// Column storage: values come back as stored, with no offsets while they
// have one width and in either width of offsets after, through copies,
// moves and gathers.

#include "column.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "table_columns.h"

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

// A column keeps no offsets while its values have one length; the first of
// another length gives it offsets for all the values before, narrow or, past
// the limit, wide at once.
TEST(Column, KeepsValuesOfOneWidthWithoutOffsetsUntilAnotherComes) {
  struct Case {
    const char* name;
    std::size_t limit;
    std::size_t same;  // values of 4 bytes first
    const char* then;  // then this one, if not null
    bool fixed, wide;  // the column's form after
  };
  const Case cases[] = {
      {"one width throughout", UINT32_MAX, 1000, nullptr, true, false},
      {"one width past the limit", 10, 1000, nullptr, true, false},
      {"another width second", UINT32_MAX, 1, "xy", false, false},
      {"an empty value late", UINT32_MAX, 1000, "", false, false},
      {"a longer value late", UINT32_MAX, 1000, "longer than four", false, false},
      {"another width past the limit", 100, 1000, "x", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Column column(c.limit);
    std::vector<std::string> want;
    for (std::size_t r = 0; r < c.same; ++r) {
      want.push_back(std::to_string(1000 + r % 9000));
      if (r % 2 == 0) {
        column.push_back(want.back());
      } else {
        column.push_back_padded(want.back());
      }
    }
    if (c.then != nullptr) {
      want.emplace_back(c.then);
      column.push_back(want.back());
      // And the offsets go on from there.
      want.emplace_back("tail");
      column.push_back_padded(want.back());
    }
    EXPECT_EQ(column.is_fixed_width(), c.fixed);
    EXPECT_EQ(column.is_wide(), c.wide);
    EXPECT_EQ(contents(column), want);
    EXPECT_EQ(column.bytes_between(1, 3), want[1].size() + want[2].size());
    const Column copy(column);
    EXPECT_EQ(copy.is_fixed_width(), c.fixed);
    EXPECT_EQ(contents(copy), want);
  }
}

// A gather keeps one width where source and column share it, and gives the
// column offsets where they do not.
TEST(Column, GathersValuesOfOneWidthAsBytesOnly) {
  const auto column_of = [](const std::vector<std::string>& values) {
    Column column;
    for (const std::string& value : values) column.push_back(value);
    return column;
  };
  const std::vector<std::string> fours = {"abcd", "efgh", "ijkl"};
  const std::vector<std::string> twos = {"ab", "cd"};
  const std::vector<std::string> mixed = {"a", "bcd", ""};
  struct Case {
    const char* name;
    std::vector<std::string> before, source;
    bool fixed;
  };
  const Case cases[] = {
      {"into an empty column", {}, fours, true},
      {"into a column of the same width", twos, twos, true},
      {"into a column of another width", twos, fours, false},
      {"into a column with offsets", mixed, fours, false},
      {"with offsets into a column of one width", fours, mixed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Column column = column_of(c.before);
    const Column source = column_of(c.source);
    const std::uint32_t rows[] = {1, 0, 0, 1};
    column.append_gather(source, rows, 4);
    std::vector<std::string> want = c.before;
    for (std::uint32_t r : rows) want.push_back(c.source[r]);
    EXPECT_EQ(column.is_fixed_width(), c.fixed);
    EXPECT_EQ(contents(column), want);
    column.push_back("end");
    want.emplace_back("end");
    EXPECT_EQ(contents(column), want);
  }
}

// A view from a place, and a gather through it, read the values stored from
// there on, in each form of the column: one width, narrow offsets and wide.
TEST(Column, ReadsTheValuesFromAPlaceOnInEveryForm) {
  Column fixed;
  for (const char* value : {"ab", "cd", "ef", "gh"}) fixed.push_back(value);
  const struct {
    const char* name;
    Column column;
    std::vector<std::string> values;
  } cases[] = {
      {"one width", fixed, {"ab", "cd", "ef", "gh"}},
      {"narrow offsets", filled(UINT32_MAX), kValues},
      {"wide offsets", filled(0), kValues},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t first = 0; first < c.values.size(); ++first) {
      const std::size_t count = c.values.size() - first;
      c.column.visit_from(first, [&](const auto& view) {
        for (std::size_t r = 0; r < count; ++r) {
          EXPECT_EQ(view[r], c.values[first + r]);
          EXPECT_EQ(view.size(r), c.values[first + r].size());
        }
      });
      std::vector<std::uint32_t> rows;
      std::vector<std::string> want = {"x"};
      std::size_t bytes = 0;
      for (std::size_t r = count; r-- > 0;) {
        rows.push_back(static_cast<std::uint32_t>(r));
        want.push_back(c.values[first + r]);
        bytes += c.values[first + r].size();
      }
      Column gathered;
      gathered.push_back("x");
      gathered.append_gather_from(c.column, first, rows.data(), rows.size(), bytes);
      EXPECT_EQ(contents(gathered), want);
    }
  }
}

// Handing back the room past the values keeps them, and their padding, and
// the column can still grow: over a megabyte of bytes and of offsets, so
// that both buffers are mappings of their own where the system has them.
TEST(Column, KeepsItsValuesAndGrowsAfterHandingBackItsRoom) {
  Column column;
  std::vector<std::string> want;
  for (int r = 0; r < 300000; ++r) {
    want.push_back(std::to_string(r * 7));
    column.push_back_padded(want.back());
  }
  column.release_unused();
  EXPECT_EQ(contents(column), want);
  for (int r = 0; r < 300000; ++r) {
    want.push_back(std::to_string(r));
    column.push_back_padded(want.back());
  }
  column.release_unused();
  EXPECT_EQ(contents(column), want);
  const Column copy(column);
  EXPECT_EQ(contents(copy), want);
}

}  // namespace

// A column stored spread over places, with empty values (or zero bytes of
// the one width) between, shows the values it took through a group's row
// map of those places: as stored, copied with its group, from a place on in
// its source, and in the one-width form where the source has it.
TEST(Column, ShowsValuesSpreadOverItsPlacesThroughARowMap) {
  const std::vector<std::string> fours = {"abcd", "efgh", "ijkl"};
  const std::vector<std::string> mixed = {"a", "bcd", "", "a much longer value than the others"};
  const std::vector<std::string> empty = {"", "", ""};
  for (const auto& values : {fours, mixed, empty}) {
    SCOPED_TRACE(values[1]);
    // The values follow one that the spread skips.
    Column source;
    source.push_back(values[0]);
    for (const std::string& value : values) source.push_back(value);
    const std::uint32_t rows[] = {2, 0, 1, 1};
    const std::uint32_t places[] = {0, 3, 4, 7};
    Column column;
    column.store_spread(source, 1, rows, places, 4, 9, 64);
    EXPECT_EQ(column.size(), 9U);
    EXPECT_EQ(column.is_fixed_width(), values != mixed);
    std::vector<Column> columns;
    columns.push_back(std::move(column));
    ColumnGroup group(std::move(columns));
    group.show_through(std::make_shared<const Buffer<RowIndex>>(
                           Buffer<RowIndex>(std::begin(places), std::end(places))),
                       true);
    std::vector<std::string> want;
    for (std::uint32_t r : rows) want.push_back(values[r]);
    const auto shown = [](const ColumnGroup& from) {
      std::vector<std::string> seen;
      for (std::size_t r = 0; r < from.rows(); ++r) seen.emplace_back(from.value(0, r));
      return seen;
    };
    EXPECT_EQ(shown(group), want);
    const ColumnGroup copy = group;
    EXPECT_EQ(shown(copy), want);
    EXPECT_EQ(copy.map(), group.map());
  }
}
