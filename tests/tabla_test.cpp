// The table itself: storage and assignment, reading a block, printing one.

#include "tabla.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "reference_join.h"
#include "test_support.h"
#include "trickle_buffer.h"

namespace {

using namespace std::string_literals;

// ---------------------------------------------------------------------------
// Storage and assignment

TEST(TablaModel, ConstructedTableHasDefaultAttributesAndNoRows) {
  const Tabla empty(0);
  EXPECT_EQ(empty.add_arg_szama(), 0);
  EXPECT_EQ(empty.add_sorok_szama(), 0);
  EXPECT_EQ(empty.add_azonosito(), "result");

  const Tabla three(3);
  EXPECT_EQ(three.add_arg_szama(), 3);
  EXPECT_EQ(print(three), "result( int,  int,  int)\n\n");
}

TEST(TablaModel, AssignmentCopiesEverythingButTheName) {
  Tabla r(0);
  load(r, "R(A int, B char(10), C int)\n1,x,5\n2,y,6\n");
  Tabla copy(50);
  copy = r;
  EXPECT_EQ(print(copy), "result(A int, B char(10), C int)\n1 x 5 \n2 y 6 \n\n");
  EXPECT_EQ(copy.add_sorok_szama(), 2);
  // The source is untouched.
  EXPECT_EQ(print(r), "R(A int, B char(10), C int)\n1 x 5 \n2 y 6 \n\n");
}

TEST(TablaModel, SelfAssignmentOnlyRenames) {
  Tabla r(0);
  load(r, "R(A int)\n1\n2\n");
  Tabla& same = r;
  r = same;
  EXPECT_EQ(print(r), "result(A int)\n1 \n2 \n\n");
  r = std::move(same);
  EXPECT_EQ(print(r), "result(A int)\n1 \n2 \n\n");
}

TEST(TablaModel, MoveAssignmentEmptiesTheSource) {
  Tabla r(0);
  load(r, "R(A int)\n1\n");
  Tabla target(2);
  target = std::move(r);
  EXPECT_EQ(print(target), "result(A int)\n1 \n\n");
  EXPECT_EQ(r.add_arg_szama(), 0);
  EXPECT_EQ(r.add_sorok_szama(), 0);
  EXPECT_EQ(r.add_azonosito(), "");
}

TEST(TablaModel, ClearedTableIsUsableAndEmpty) {
  Tabla r(0);
  load(r, "R(A int, B int)\n1,2\n");
  r.Clear();
  r.Clear();
  EXPECT_EQ(r.add_arg_szama(), 0);
  EXPECT_EQ(r.add_sorok_szama(), 0);
  // No attributes: the title has no closing parenthesis.
  EXPECT_EQ(print(r), "(\n");
  Tabla copy(3);
  copy = r;
  EXPECT_EQ(copy.add_arg_szama(), 0);
  r.Set(1);
  r.set_sor({"v"});
  EXPECT_EQ(print(r), "result( int)\nv \n\n");
}

TEST(TablaModel, GetSorAppendsToTheRow) {
  Tabla r(0);
  load(r, "R(A int, B int)\n1,2\n3,4\n");
  Tabla::Row row = {"before"};
  r.get_sor(1, row);
  r.get_sor(0, row);
  EXPECT_EQ(row, (Tabla::Row{"before", "3", "4", "1", "2"}));
}

TEST(TablaModel, SetSorStoresOneValuePerAttribute) {
  Tabla t(2);
  const Tabla::Row longer = {"a", "b", "c"};
  t.set_sor(longer);
  EXPECT_EQ(longer.size(), 3u);
  // A short row still adds a value to every column.
  t.set_sor({"d"});
  EXPECT_EQ(t.add_sorok_szama(), 2);
  EXPECT_EQ(print(t), "result( int,  int)\na b \nd  \n\n");

  Tabla no_attributes(0);
  no_attributes.set_sor({"x"});
  no_attributes.set_sor({});
  EXPECT_EQ(no_attributes.add_sorok_szama(), 2);
  EXPECT_EQ(print(no_attributes), "result(\n\n\n");
}

TEST(TablaModel, AttributeEquality) {
  struct Case {
    Tabla::Arg left, right;
    bool equal;
  };
  const Case cases[] = {
      {{"A", 0}, {"A", 0}, true}, {{"A", 0}, {"A", 5}, false},  {{"A", 5}, {"a", 5}, false},
      {{"A", 5}, {"A", 5}, true}, {{"A", 5}, {"A", -5}, false}, {{}, {"", 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.left.nev + "/" + std::to_string(c.left.hossz) + " vs " + c.right.nev + "/" +
                 std::to_string(c.right.hossz));
    EXPECT_EQ(c.left == c.right, c.equal);
  }
}

// ---------------------------------------------------------------------------
// Reading a block

TEST(ArgCount, CountsCommasPlusOne) {
  struct Case {
    const char* line;
    int count;
  };
  const Case cases[] = {{"", 1},    {"R", 1},   {"R, S", 2},
                        {"R,S", 2}, {",,,", 4}, {"R(A int, B char(10))", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(arg_count(c.line), c.count);
  }
}

// Each block is read and printed again; the printed title shows the name and
// the attributes read, the row lines the values.
TEST(Feltolt, ReadsHeadersAndDataLines) {
  struct Case {
    const char *name, *block, *printed;
  };
  const Case cases[] = {
      {"one integer attribute", "R(A int)\n1\n", "R(A int)\n1 \n\n"},
      {"int then char", "R(A int, B char(10))\n1,x\n", "R(A int, B char(10))\n1 x \n\n"},
      {"char then int", "R(B char(10), A int)\nx,1\n", "R(B char(10), A int)\nx 1 \n\n"},
      {"type words are dropped", "R(N varchar(20), K real)\n", "R(N char(20), K int)\n\n"},
      {"spaces before the type", "R(A   int, B   char(3))\n", "R(A int, B char(3))\n\n"},
      {"char(0) is an integer", "R(A char(0))\n", "R(A int)\n\n"},
      {"negative length", "R(A char(-5))\n", "R(A char(-5))\n\n"},
      {"length read like atoi", "R(A char( 12abc), B char(x))\n", "R(A char(12), B int)\n\n"},
      {"length beyond 32 bits saturates", "R(A char(99999999999), B char(-99999999999))\n",
       "R(A char(2147483647), B char(-2147483648))\n\n"},
      {"header then empty line: no rows", "R(A int)\n\n1\n", "R(A int)\n\n"},
      {"empty lines before the header", "\n\n\nR(A int)\n1\n", "R(A int)\n1 \n\n"},
      {"a line of one space is a header", "\n \n1\n", " ( int)\n1 \n\n"},
      {"values are not trimmed", "R(A int, B int)\n1, x\n", "R(A int, B int)\n1  x \n\n"},
      {"empty values count", "R(A int, B int, C int)\n,,\n", "R(A int, B int, C int)\n   \n\n"},
      {"extra values are dropped", "R(A int, B int)\n1,2,\n3,4,5,6\n",
       "R(A int, B int)\n1 2 \n3 4 \n\n"},
      {"missing values are empty", "R(A int, B int, C int)\n1\n2,3\n",
       "R(A int, B int, C int)\n1   \n2 3  \n\n"},
      {"last line without a line break", "R(A int)\n1\n2", "R(A int)\n1 \n2 \n\n"},
      {"header is the last line", "R(A int, B int)", "R(A int, B int)\n\n"},
      {"header is the last line, with a break", "R(A int)\n", "R(A int)\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reprint(c.block), c.printed);
  }
}

TEST(Feltolt, CarriageReturnsBelongToTheLineBreakOnlyBeforeALineFeed) {
  struct Case {
    const char* name;
    std::string block, printed;
  };
  const Case cases[] = {
      {"CRLF lines", "R(A int, B int)\r\n1,2\r\n\r\nignored\r\n", "R(A int, B int)\n1 2 \n\n"},
      {"CR inside a value", "R(A int)\n1\r2\n", "R(A int)\n1\r2 \n\n"},
      {"CR as the last byte is data", "R(A int)\n1\r", "R(A int)\n1\r \n\n"},
      {"only one CR is dropped", "R(A int)\n1\r\r\n", "R(A int)\n1\r \n\n"},
      {"NUL and Ctrl-Z are data", "R(A int)\na\0b\x1a\n"s, "R(A int)\na\0b\x1a \n\n"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reprint(c.block), c.printed);
  }
}

TEST(Feltolt, ConsecutiveBlocksShareTheStream) {
  std::istringstream in("R(A int)\n1\n\n\n\nS(B int)\n2\nT(C int)\n3\n");
  Tabla table(50);
  ASSERT_TRUE(table.Feltolt(in));
  EXPECT_EQ(print(table), "R(A int)\n1 \n\n");
  // No empty line before T: its header is one more row of S.
  ASSERT_TRUE(table.Feltolt(in));
  EXPECT_EQ(print(table), "S(B int)\n2 \nT(C int) \n3 \n\n");
  EXPECT_FALSE(table.Feltolt(in));
  EXPECT_EQ(table.add_arg_szama(), 0);
}

// A table loaded again fills the storage of its block before: nothing of
// that block may show in the new one, whatever their shapes.
TEST(Feltolt, ABlockLoadedOverAnotherShowsNothingOfIt) {
  const std::string long_value(70000, 'v');
  struct Case {
    std::string name, before, block;
  };
  const Case cases[] = {
      {"fewer attributes", "R(A int, B int, C int)\n1,2,3\n4,5,6\n", "S(X int)\n7\n"},
      {"more attributes", "S(X int)\n7\n", "R(A int, B char(5), C int)\nabcde,2\n,,\n"},
      {"values of one width, then of many", "R(A int)\n11\n22\n", "R(A int)\n1\n333\n\n"},
      {"values of many widths, then of one", "R(A int)\n1\n333\n", "R(A int)\n7\n8\n"},
      {"short lines after full ones", "R(A int, B int)\nxx,yy\n", "R(A int, B int)\n1\n,\n"},
      {"shorter names",
       "Long_table_name(Long_attribute_name int, Another_long_name char(20))\n1,2\n",
       "T(A int, B int)\n3,4\n"},
      {"longer names", "T(A int)\n3\n", "Long_table_name(Long_attribute_name char(20))\n1\n"},
      {"a header without declarations", "R(A int, B int)\n1,2\n", "Plain\n5\n"},
      {"no rows", "R(A int)\n1\n2\n3\n", "R(A int)\n"},
      {"after values too large to keep", "R(A int, B int)\n1," + long_value + "\n",
       "R(A int, B int)\n2,3\n"},
      {"values too large to keep", "R(A int)\n1\n", "R(A int)\n" + long_value + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tabla table(0);
    load(table, c.before);
    load(table, c.block);
    EXPECT_EQ(print(table), reprint(c.block));
  }
}

// Checks that the table's rows are `lines`, each cut into `columns` values
// as the reference cuts them. Values are compared one by one, and not
// printed where they differ: some are megabytes long.
void expect_rows(const Tabla& table, const std::vector<std::string>& lines, std::size_t columns) {
  ASSERT_EQ(table.add_sorok_szama(), static_cast<int>(lines.size()));
  for (std::size_t row = 0; row < lines.size(); ++row) {
    Tabla::Row values;
    table.get_sor(static_cast<int>(row), values);
    const std::vector<std::string> want = reference::data_row(lines[row], columns);
    for (std::size_t m = 0; m < columns; ++m) {
      ASSERT_TRUE(values[m] == want[m]) << "row " << row << ", column " << m;
    }
  }
}

// A table of many columns is loaded a batch of lines at a time, column by
// column: every value must still land in its row and column. Lines of every
// shape (full, short, with values past the last column, a final comma,
// empty values, long values, one of over 32 MiB that goes in by itself) and
// a block that ends part of the way into a batch, with the next block read
// from where it ends.
TEST(Feltolt, WideTablesKeepEveryValueInItsPlace) {
  constexpr std::size_t kColumns = 300;
  std::string header = "W(";
  for (std::size_t m = 0; m < kColumns; ++m) {
    header += "a" + std::to_string(m) + (m + 1 < kColumns ? " int, " : " int)\n");
  }
  std::vector<std::string> lines;
  for (std::size_t row = 0; row < 150; ++row) {
    const std::size_t values = row % 5 == 0 ? 1 + row % 7 : row % 5 == 1 ? kColumns + 3 : kColumns;
    std::string line;
    for (std::size_t m = 0; m < values; ++m) {
      if (m != 0) line += ",";
      if ((row + m) % 11 == 5) continue;  // an empty value
      line += (row + m) % 13 == 0 ? std::string(20 + m % 9, 'x') : std::to_string(row * 1000 + m);
    }
    if (row % 5 == 2) line += ",";
    if (row == 70) line += std::string(33 << 20, 'y');
    lines.push_back(line);
  }
  std::string job = header;
  for (std::size_t row = 0; row < lines.size(); ++row)
    job += lines[row] + (row % 3 ? "\n" : "\r\n");
  job += "\nS(B int)\nb\n";
  for (const std::size_t size : {std::size_t{7}, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    TrickleBuffer buffer(job, size);
    std::istream in(&buffer);
    Tabla table(0);
    ASSERT_TRUE(table.Feltolt(in));
    ASSERT_NO_FATAL_FAILURE(expect_rows(table, lines, kColumns));
    ASSERT_TRUE(table.Feltolt(in));
    EXPECT_EQ(print(table), "S(B int)\nb \n\n");
  }
}

// A data line of many megabytes is let go by the reader as its values are
// stored, a few megabytes at a time: no value may lose a byte to that, nor
// the lines after it, whatever the values' sizes and however the line ends.
TEST(Feltolt, LinesOfManyMegabytesKeepEveryValue) {
  struct Case {
    const char* name;
    std::size_t columns;
    std::vector<std::string> values;
    const char* line_break;
  };
  const auto numbered = [](std::size_t size, char seed) {
    std::string value(size, seed);
    for (std::size_t k = 0; k < size; k += 4093) value[k] = static_cast<char>('a' + k % 26);
    return value;
  };
  const std::string huge = numbered(std::size_t{40} << 20, 'h');
  const std::string large = numbered((std::size_t{9} << 20) + 3, 'l');
  std::vector<std::string> many;
  for (std::size_t m = 0; m < 200; ++m) many.push_back(numbered(200000 + m, 'm'));
  const Case cases[] = {
      {"one value", 1, {huge}, "\n"},
      {"large values between small ones", 6, {"1", large, "", large, large, large, "x"}, "\r\n"},
      {"a short line", 5, {large, "2", large, large}, "\n"},
      {"values past the last column", 2, {"1", large, large, large, large}, "\n"},
      {"values of a few hundred kilobytes", 200, many, "\r\n"},
      {"the last line of the job, without a line break", 1, {huge}, ""},
  };
  for (const Case& c : cases) {
    std::string header = "L(";
    for (std::size_t m = 0; m < c.columns; ++m) {
      header += "a" + std::to_string(m) + (m + 1 < c.columns ? " int, " : " int)\n");
    }
    std::string long_line;
    for (const std::string& value : c.values) long_line += (long_line.empty() ? "" : ",") + value;
    std::vector<std::string> lines = {"1,2,3", long_line};
    std::string job = header + "1,2,3\n" + long_line + c.line_break;
    if (*c.line_break != '\0') {
      lines.push_back("4,5");
      job += "4,5\n\nS(B int)\nb\n";
    }
    for (const std::size_t size : {std::size_t{1} << 16, std::size_t{1} << 20}) {
      SCOPED_TRACE(c.name + " in refills of "s + std::to_string(size));
      TrickleBuffer buffer(job, size);
      std::istream in(&buffer);
      Tabla table(0);
      ASSERT_TRUE(table.Feltolt(in));
      ASSERT_NO_FATAL_FAILURE(expect_rows(table, lines, c.columns));
      if (*c.line_break != '\0') {
        ASSERT_TRUE(table.Feltolt(in));
        EXPECT_EQ(print(table), "S(B int)\nb \n\n");
      }
    }
  }
}

TEST(Feltolt, EachBlockEndsWhereItsEmptyLineDoesWhateverTheBuffering) {
  std::string job = "R(A int, B int)\r\n1,2\r\n3,4\r\n\r\nS(C int)\n";
  for (int r = 0; r < 3000; ++r) job += std::to_string(r) + "\n";
  job += "\nT(D int)\nlast";
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{64},
                           std::size_t{5000}, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    TrickleBuffer buffer(job, size);
    std::istream in(&buffer);
    Tabla table(0);
    ASSERT_TRUE(table.Feltolt(in));
    EXPECT_EQ(print(table), "R(A int, B int)\n1 2 \n3 4 \n\n");
    ASSERT_TRUE(table.Feltolt(in));
    EXPECT_EQ(table.add_sorok_szama(), 3000);
    EXPECT_EQ(table.column(0)[2999], "2999");
    ASSERT_TRUE(table.Feltolt(in));
    EXPECT_EQ(print(table), "T(D int)\nlast \n\n");
    EXPECT_FALSE(table.Feltolt(in));
    EXPECT_FALSE(in.bad());
  }
}

TEST(Feltolt, ReportsAnInputWithoutAHeader) {
  for (const char* text : {"", "\n", "\n\n\n", "\r\n"}) {
    SCOPED_TRACE(testing::PrintToString(text));
    std::istringstream in(text);
    Tabla table(50);
    EXPECT_FALSE(table.Feltolt(in));
    EXPECT_EQ(table.add_arg_szama(), 0);
    EXPECT_EQ(table.add_sorok_szama(), 0);
  }
}

// Where a comma has no space after it, names run on to the next space and
// overlap, sharing their bytes; names stored as long names do the same.
TEST(ArgList, MalformedHeadersKeepTheAttributeCount) {
  struct Case {
    const char *header, *title;
  };
  const Case cases[] = {
      {"R", "R( int)\n"},
      {"R, S", "R, S( int,  int)\n"},
      {"R()", "R() int)\n"},
      {"R(A)", "R(A) int)\n"},
      {"R(A int,B int)", "R(A int,  int)\n"},
      {"R(A int, B int,)", "R(A int, B int,  int)\n"},
      {"R(A int, )", "R(A int, ) int)\n"},
      {"R(A,B int)", "R(A,B int,  int)\n"},
      {"R,X(A int)", "R,X(A int,  int)\n"},
      {"R(A char(5, B int)", "R(A char(5), B int)\n"},
      {"R(A int,,,)", "R(A int, ,) int,  int,  int)\n"},
      {"((((", "(((( int)\n"},
      {"R(A int))))", "R(A int)\n"},
      {",", ",( int,  int)\n"},
      {"R(a,b,c,d)", "R(a,b,c,d) int, ,c,d) int, ,d) int, ) int)\n"},
      {"R(ab,cd ef,gh ij)", "R(ab,cd int, d int, h int)\n"},
      {"R(name,other int,x char(3),,y)", "R(name,other int, ther int,  char(3), y) int,  int)\n"},
      {"R(a,,b c,d)", "R(a,,b int, b int, ) int,  int)\n"},
  };
  under_each_name_storage([&cases] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.header);
      Tabla table(arg_count(c.header));
      table.arg_list(c.header);
      EXPECT_EQ(table.add_arg_szama(), arg_count(c.header));
      const std::string printed = print(table);
      EXPECT_EQ(printed.substr(0, printed.find('\n') + 1), c.title);
    }
  });
}

// ---------------------------------------------------------------------------
// Printing

TEST(Printer, WritesValuesAsStored) {
  Tabla t(2);
  t.set_sor({"", ""});
  t.set_sor({"a, b", "c d"});
  EXPECT_EQ(print(t), "result( int,  int)\n  \na, b c d \n\n");
}

// Rows of every length the printer meets: short ones by the thousand, rows
// of kilobytes (more than its buffer holds in one batch of rows), rows
// longer than its whole buffer, rows that widen as they go (the buffer
// grows more than once), one row longer than the largest run it lays out,
// and empty values between them. Each in rows of a few values, laid out
// line by line, and of a dozen, laid out column by column.
TEST(Printer, WritesRowsOfEveryLength) {
  struct Case {
    const char* name;
    int rows;
    std::size_t value_length;
    // How much longer each row's first value is than the one before.
    std::size_t widening;
  };
  const Case cases[] = {
      {"short rows", 3000, 3, 0},         {"rows of 3 KB", 100, 1500, 0},
      {"a row of 200 KB", 3, 100000, 0},  {"rows widening from 10 KB to 1.5 MB", 60, 10000, 25000},
      {"a row of 34 MB", 1, 34000000, 0}, {"empty values", 200, 0, 0},
  };
  for (const int width : {2, 12}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(width) + " values a row");
      Tabla t(width);
      const std::string empty = print(t);
      std::string expected = empty.substr(0, empty.find('\n') + 1);
      for (int r = 0; r < c.rows; ++r) {
        const auto row = static_cast<std::size_t>(r);
        std::vector<std::string> values = {std::string(c.value_length + row * c.widening + row % 3,
                                                       static_cast<char>('a' + r % 26)),
                                           std::to_string(r)};
        while (values.size() < static_cast<std::size_t>(width)) {
          values.push_back("v" + std::to_string(values.size()));
        }
        for (const std::string& value : values) expected += value + " ";
        expected += "\n";
        t.set_sor(std::move(values));
      }
      expected += "\n";
      EXPECT_EQ(print(t), expected);
    }
  }
}

// Counts the writes and flushes a stream makes.
class CountingBuffer : public std::stringbuf {
 public:
  int syncs = 0;

 protected:
  int sync() override {
    ++syncs;
    return std::stringbuf::sync();
  }
};

TEST(Printer, FlushesOncePerBlock) {
  std::string block = "R(A int, B char(3))\n";
  std::string expected = block;
  for (int r = 0; r < 5000; ++r) {
    block += std::to_string(r) + ",v\n";
    expected += std::to_string(r) + " v \n";
  }
  expected += "\n";
  Tabla t(0);
  load(t, block);
  CountingBuffer buffer;
  std::ostream out(&buffer);
  out << t;
  EXPECT_EQ(buffer.syncs, 1);
  EXPECT_EQ(buffer.str(), expected);
}

}  // namespace
