#ifndef NATJOIN_TESTS_TEST_SUPPORT_H_
#define NATJOIN_TESTS_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "attributes.h"
#include "key_code.h"
#include "tabla.h"

// Loads the first table block of text into table.
inline void load(Tabla& table, const std::string& text) {
  std::istringstream in(text);
  table.Feltolt(in);
}

// The printed block of a table.
inline std::string print(const Tabla& table) {
  std::ostringstream out;
  out << table;
  return out.str();
}

// The printed block of the first table block of text.
inline std::string reprint(const std::string& text) {
  Tabla table(0);
  load(table, text);
  return print(table);
}

// While it lives, every key that the join hashes gets one and the same
// hash, so that the join must tell keys apart by their values alone.
class OneHashForAll {
 public:
  OneHashForAll() { set_hash_for_tests(0x0123456789abcdefu); }
  ~OneHashForAll() { set_hash_for_tests(std::nullopt); }
  OneHashForAll(const OneHashForAll&) = delete;
  OneHashForAll& operator=(const OneHashForAll&) = delete;
};

// Runs check with attribute names stored as usual, then again with every
// name of two bytes or more stored as names of 4 GiB or more are (their
// sizes kept aside), which no test could otherwise build.
template <typename Check>
void under_each_name_storage(Check check) {
  for (const std::size_t long_from : {std::size_t{0}, std::size_t{2}}) {
    SCOPED_TRACE(long_from == 0 ? "names as usual" : "names held as long names");
    AttributeList::set_long_names_from_for_tests(long_from);
    check();
  }
  AttributeList::set_long_names_from_for_tests(0);
}

// The pairs of rows whose keys (a[m] against b[m] for every m) are equal
// value by value, in nested-loop order, found by comparing every pair.
inline std::vector<std::pair<RowIndex, RowIndex>> pairs_by_loop(const std::vector<Column>& a,
                                                                const std::vector<Column>& b) {
  std::vector<std::pair<RowIndex, RowIndex>> pairs;
  for (std::size_t a_row = 0; a_row < a[0].size(); ++a_row) {
    for (std::size_t b_row = 0; b_row < b[0].size(); ++b_row) {
      bool equal = true;
      for (std::size_t m = 0; m < a.size() && equal; ++m) equal = a[m][a_row] == b[m][b_row];
      if (equal) pairs.emplace_back(static_cast<RowIndex>(a_row), static_cast<RowIndex>(b_row));
    }
  }
  return pairs;
}

#endif  // NATJOIN_TESTS_TEST_SUPPORT_H_
