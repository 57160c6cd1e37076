#ifndef NATJOIN_TESTS_TEST_SUPPORT_H_
#define NATJOIN_TESTS_TEST_SUPPORT_H_

#include <sstream>
#include <string>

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

#endif  // NATJOIN_TESTS_TEST_SUPPORT_H_
