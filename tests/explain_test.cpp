// What natjoin-explain says of a job: the rows of every step against the
// join itself, a result too large to hold, and the comparison of key values
// when only some of them are looked at.

#include "explain.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "job.h"
#include "tabla.h"
#include "test_support.h"

namespace {

std::string explain(const std::string& job, const ExplainLimits& limits = ExplainLimits()) {
  std::istringstream in(job);
  std::ostringstream out;
  explain_job(in, out, limits);
  return out.str();
}

// The "rows: ... in, N out" figures of the steps, in order.
std::vector<long long> rows_out(const std::string& explanation) {
  std::vector<long long> figures;
  std::istringstream lines(explanation);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t in = line.rfind(" in, ");
    if (line.rfind("  rows: ", 0) != 0 || in == std::string::npos) continue;
    figures.push_back(std::stoll(line.substr(in + 5)));
  }
  return figures;
}

// Random jobs of three or four tables over a few attribute names, some
// repeated within a table, some of another length, with few values so that
// keys repeat: every step's count must be the row count of join's result.
TEST(Explain, CountsEveryStepAsTheJoinDoes) {
  static const char* const kDeclarations[] = {"A int", "B int", "C char(2)", "C int", "D int"};
  std::mt19937 random(20);
  std::uniform_int_distribution<int> attribute_count(1, 3);
  std::uniform_int_distribution<int> row_count(0, 12);
  std::uniform_int_distribution<int> declaration(0, 4);
  std::uniform_int_distribution<int> value(0, 2);
  std::uniform_int_distribution<int> table_count(3, 4);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int tables = table_count(random);
    std::string job;
    std::vector<std::string> blocks;
    for (int t = 0; t < tables; ++t) {
      const std::string name = "T" + std::to_string(t);
      job += (t == 0 ? "" : ", ") + name;
      std::string block = name + "(";
      const int attributes = attribute_count(random);
      for (int k = 0; k < attributes; ++k) {
        block += (k == 0 ? "" : ", ") + std::string(kDeclarations[declaration(random)]);
      }
      block += ")\n";
      for (int rows = row_count(random), r = 0; r < rows; ++r) {
        for (int k = 0; k < attributes; ++k) {
          block += (k == 0 ? "" : ",") + std::to_string(value(random));
        }
        block += "\n";
      }
      blocks.push_back(block);
    }
    job += "\n";
    for (const std::string& block : blocks) job += block + "\n";

    std::vector<long long> joined;
    Tabla result(0);
    load(result, blocks[0]);
    for (std::size_t t = 1; t < blocks.size(); ++t) {
      Tabla next(0);
      load(next, blocks[t]);
      result.join(next);
      joined.push_back(next.add_sorok_szama());
      result = next;
    }
    const std::string explanation = explain(job);
    EXPECT_EQ(rows_out(explanation), joined) << job << explanation;
  }
}

TEST(Explain, StopsHoldingAResultTooLargeAndEstimatesTheStepsAfterIt) {
  const std::string job =
      "R, S, T, U\n"
      "R(K int)\n1\n1\n2\n\n"
      "S(K int, V int)\n1,a\n1,b\n2,c\n\n"
      "T(V int, W int)\na,x\na,y\nb,x\nb,y\n\n"
      "U(Z int)\n1\n2\n3\n";
  ExplainLimits limits;
  limits.max_held_rows = 4;
  const std::string want =
      "job line: R, S, T, U\n"
      "it names 4 tables\n"
      "\n"
      "table 1: R(K int)\n  line 2, 3 rows\n"
      "table 2: S(K int, V int)\n  line 7, 3 rows\n"
      "table 3: T(V int, W int)\n  line 12, 4 rows\n"
      "table 4: U(Z int)\n  line 18, 3 rows\n"
      "\n"
      "step 1: R with S (line 7)\n"
      "  on K int\n"
      "  rows: 3 and 3 in, 5 out\n"
      "  too large to hold: natjoin stops here with \"the join result would have 5 rows, more "
      "than a table holds\"\n"
      "step 2: result with T (line 12)\n"
      "  on V int\n"
      // T has two rows for each of its two V values.
      "  rows: 5 and 4 in, about 10 rows out, estimated from the rows per key of T\n"
      "step 3: result with U (line 18)\n"
      "  product: no attribute in common\n"
      "  rows: about 10 rows and 3 in, about 30 rows out, estimated\n"
      "\n"
      "final table: result(K int, V int, W int, Z int), about 30 rows\n"
      "\n"
      "notes: none\n";
  EXPECT_EQ(explain(job, limits), want);

  // Products after it stay exact: only a join needs an estimate.
  const std::string products =
      explain("R, S, U\nR(K int)\n1\n1\n2\n\nS(V int)\na\nb\n\nU(Z int)\n1\n2\n3\n", limits);
  EXPECT_NE(products.find("  rows: 6 and 3 in, 18 out\n"), std::string::npos) << products;
  EXPECT_NE(products.find("result(K int, V int, Z int), 18 rows\n"), std::string::npos) << products;
}

// With only some of the first table's keys looked at, a value of the
// second table is said to differ by case only when every spelling of it in
// the first table was seen: a value that also appears exactly is never
// taken for a near miss.
TEST(Explain, ComparesKeySpellingsWithoutFalseNotesWhenItLooksAtSomeRows) {
  // Every key in upper case, then every key in lower case: a look at R's
  // first rows would see the upper-case spellings alone.
  std::string upper;
  std::string lower;
  for (int key = 0; key < 2000; ++key) {
    upper += "K" + std::to_string(key) + "\n";
    lower += "k" + std::to_string(key) + "\n";
  }
  const std::string r = "R(K char(4))\n" + upper + lower;
  const std::string s = "S(K char(4))\n" + lower;
  ExplainLimits limits;
  limits.compared_key_rows = 16;
  const std::string explanation = explain("R, S\n" + r + "\n" + s, limits);
  EXPECT_NE(explanation.find("rows: 4000 and 2000 in, 2000 out\n"), std::string::npos)
      << explanation;
  EXPECT_NE(explanation.find("notes: none\n"), std::string::npos) << explanation;
}

TEST(Explain, RefusesAShortJobAfterSayingWhatItRead) {
  std::istringstream in("R, S, T\nR(A int)\n1\n\nS(A int)\n1\n");
  std::ostringstream out;
  try {
    explain_job(in, out);
    FAIL() << "no error";
  } catch (const JobError& error) {
    EXPECT_STREQ(error.what(),
                 "the job line names 3 tables, the file holds 2 (the last block starts at line 5 "
                 "and runs to the end of the file; blocks are separated by an empty line)");
  }
  EXPECT_EQ(out.str(),
            "job line: R, S, T\nit names 3 tables\n\n"
            "table 1: R(A int)\n  line 2, 1 row\n"
            "table 2: S(A int)\n  line 5, 1 row\n"
            "\n"
            "step 1: R with S (line 5)\n  on A int\n  rows: 1 and 1 in, 1 out\n"
            "\nnotes: none\n");
}

}  // namespace
