// Matching on keys of many columns: the pairs must be those a nested loop
// finds, whether the keys are told apart by their hashes or, sharing one,
// by their values.

#include "wide_key_matcher.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "reference_join.h"
#include "tabla.h"
#include "test_support.h"

namespace {

using Pairs = std::vector<std::pair<RowIndex, RowIndex>>;

// The key columns of one side: value(row, m) in column m.
template <typename Value>
std::vector<Column> key_columns(int rows, int columns, Value value) {
  std::vector<Column> out(static_cast<std::size_t>(columns));
  for (int row = 0; row < rows; ++row) {
    for (int m = 0; m < columns; ++m) out[static_cast<std::size_t>(m)].push_back(value(row, m));
  }
  return out;
}

KeyColumns pointers(const std::vector<Column>& columns) {
  KeyColumns keys;
  for (const Column& column : columns) keys.push_back(&column);
  return keys;
}

Pairs wide_pairs(const std::vector<Column>& a, const std::vector<Column>& b) {
  Buffer<RowIndex> a_rows, b_rows;
  list_pairs(wide_key_matches(pointers(a), a[0].size(), pointers(b), b[0].size()), a_rows, b_rows);
  Pairs pairs;
  for (std::size_t k = 0; k < a_rows.size(); ++k) pairs.emplace_back(a_rows[k], b_rows[k]);
  return pairs;
}

// Values of many lengths, the empty one among them, for a key numbered
// `key` in column m.
std::string mixed_value(int key, int m) {
  switch ((key + m) % 5) {
    case 0:
      return "";
    case 1:
      return std::to_string(key);
    case 2:
      return "w" + std::to_string(key * 7 + m);
    case 3:
      return "a value of more than sixteen bytes, " + std::to_string(key);
    default:
      return std::string(static_cast<std::size_t>(m % 9), 'x') + std::to_string(key % 3);
  }
}

// Keys of 20 columns, matched by hash and checked in batches of 256 pairs:
// B's groups of several rows and A's rows that find a group run over more
// than one batch, and the one unequal pair may come in any of them. Under
// one hash for all, every key lands in one group; where the keys differ,
// the check must find it and the values tell the keys apart.
TEST(WideKeyMatches, FindsTheNestedLoopsPairs) {
  constexpr int kColumns = 20;
  struct Case {
    const char* name;
    int a_rows, b_rows;
    std::string (*value)(int side, int row, int m);
    // Whether, under one hash for all, the keys are found to differ.
    bool one_hash_differs;
  };
  const Case cases[] = {
      {"keys that differ only in their last column", 400, 700,
       [](int side, int row, int m) {
         return m + 1 < kColumns ? std::string("the same")
                                 : std::to_string(row % (side ? 90 : 130));
       },
       true},
      {"values of mixed lengths, empty ones among them, and near misses", 500, 600,
       [](int side, int row, int m) {
         const int key = row % (side ? 37 : 41);
         // Every seventh row of B differs from its key in one late column.
         if (side == 1 && row % 7 == 0 && m == kColumns - 3) return mixed_value(key, m) + "!";
         return mixed_value(key, m);
       },
       true},
      {"one key for all of B; one row of A, inside its second batch, differs", 600, 300,
       [](int side, int row, int m) {
         return side == 0 && row == 300 && m == 17 ? std::string("other") : mixed_value(3, m);
       },
       true},
      {"one key for all but one row of B, inside its second batch", 10, 600,
       [](int side, int row, int m) {
         return side == 1 && row == 301 && m == 18 ? std::string("other") : mixed_value(3, m);
       },
       true},
      {"one key for all rows of both", 10, 300, [](int, int, int m) { return mixed_value(5, m); },
       false},
      {"no key of A in B", 300, 300,
       [](int side, int row, int m) { return mixed_value(2 * row + side, m); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a =
        key_columns(c.a_rows, kColumns, [&](int row, int m) { return c.value(0, row, m); });
    const auto b =
        key_columns(c.b_rows, kColumns, [&](int row, int m) { return c.value(1, row, m); });
    const Pairs want = pairs_by_loop(a, b);
    std::size_t fallbacks = wide_key_fallbacks_for_tests();
    EXPECT_EQ(wide_pairs(a, b), want);
    // The keyed hash tells these keys apart: nothing is handed over.
    EXPECT_EQ(wide_key_fallbacks_for_tests(), fallbacks);
    const OneHashForAll one_hash;
    fallbacks = wide_key_fallbacks_for_tests();
    EXPECT_EQ(wide_pairs(a, b), want);
    EXPECT_EQ(wide_key_fallbacks_for_tests() - fallbacks, c.one_hash_differs ? 1u : 0u);
  }
}

// A join on CSV header rows (every attribute has the empty name) pairs
// every column of A with B's first and A's first with every column of B:
// a key of many columns. The report is the nested loop's.
TEST(WideKeyMatches, JoinsOnCsvHeaderRowsAsANestedLoop) {
  const auto block = [](int rows, int step) {
    std::string text = "c0";
    for (int m = 1; m < 12; ++m) text += ",c" + std::to_string(m);
    text += "\n";
    for (int row = 0; row < rows; ++row) {
      const std::string value = row % 4 == 3 ? "" : std::to_string(row * step % 50);
      text += value;
      for (int m = 1; m < 12; ++m) text += "," + value;
      text += "\n";
    }
    return text;
  };
  for (const bool one_hash : {false, true}) {
    SCOPED_TRACE(one_hash ? "one hash for all" : "keyed hash");
    std::optional<OneHashForAll> hash;
    if (one_hash) hash.emplace();
    Tabla a(0), b(0);
    load(a, block(60, 1));
    load(b, block(80, 2));
    const std::string want = reference::printed(
        reference::nested_loop_join(reference::plain_table(a), reference::plain_table(b)));
    std::ostringstream written;
    a.write_join(written, b);
    EXPECT_EQ(written.str(), want);
    EXPECT_EQ(print(a.join(b)), want);
  }
}

}  // namespace
