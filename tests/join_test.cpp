// The natural join: finding common attributes, comparing rows, and the
// result of join itself, checked against a plain nested loop.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "random_tables.h"
#include "reference_join.h"
#include "row_matcher.h"
#include "tabla.h"
#include "test_support.h"

namespace {

// The join's two ways of hashing: the keyed hash, and one hash for all.
const char* const kHashings[] = {"keyed hash", "one hash for all keys"};

// Runs check under each way of hashing in turn.
template <typename Check>
void under_each_hashing(Check check) {
  for (const char* hashing : kHashings) {
    SCOPED_TRACE(hashing);
    std::optional<OneHashForAll> one_hash;
    if (hashing == kHashings[1]) one_hash.emplace();
    check();
  }
}

TEST(KozosArg, PairsEqualAttributesInOrderOfB) {
  struct Case {
    const char *name, *a, *b;
    Tabla::PairList pairs;
  };
  const Case cases[] = {
      {"one common", "A(X int, Y int)", "B(Y int, Z int)", {1, 0}},
      {"length differs", "A(X int)", "B(X char(5))", {}},
      {"case differs", "A(x int)", "B(X int)", {}},
      {"B's order first", "A(P int, Q int)", "B(Q int, P int)", {1, 0, 0, 1}},
      {"repeated in A", "A(X int, X int)", "B(X int)", {0, 0, 1, 0}},
      {"repeated in B", "A(X int)", "B(X int, Y int, X int)", {0, 0, 0, 2}},
      {"repeated in both: every copy with B's first, A's first with B's later ones",
       "A(X int, Y int, X int)",
       "B(X int, X int)",
       {0, 0, 2, 0, 0, 1}},
      {"three copies in each: five pairs, not nine",
       "A(X int, X int, X int)",
       "B(Y int, X int, X int, X int)",
       {0, 1, 1, 1, 2, 1, 0, 2, 0, 3}},
      {"other lengths between the copies",
       "A(X char(5), X int, X char(5))",
       "B(X char(5))",
       {0, 0, 2, 0}},
      {"one name the start of another", "A(XY int, X int)", "B(X int, XY int)", {1, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tabla a(0), b(0);
    load(a, c.a);
    load(b, c.b);
    Tabla::PairList pairs = {7, 7, 7};
    EXPECT_EQ(a.kozos_arg(b, pairs), static_cast<int>(c.pairs.size() / 2));
    EXPECT_EQ(pairs, c.pairs);
  }
}

// The pairs kozos_arg must give, found by a search of every pair of
// attributes: an attribute of b that repeats one before it is paired with
// a's first copy only.
Tabla::PairList pairwise_common(const Tabla& a, const Tabla& b) {
  Tabla::PairList want;
  for (int j = 0; j < b.add_arg_szama(); ++j) {
    bool repeats = false;
    for (int earlier = 0; earlier < j; ++earlier) {
      repeats = repeats || b.attribute(earlier) == b.attribute(j);
    }
    for (int i = 0; i < a.add_arg_szama(); ++i) {
      if (a.attribute(i) == b.attribute(j)) {
        want.push_back(i);
        want.push_back(j);
        if (repeats) break;
      }
    }
  }
  return want;
}

// A random header of names that repeat, differ only in case or length, or
// start one another; short ones are searched from end to end, longer ones
// (more than 16 attributes) through the list's index. Where `fresh` is
// given, about one attribute in two is instead a name of the header's own,
// `fresh` followed by 0, 1, ..., each now and then given twice.
std::string random_header(std::mt19937& random, const char* name, int most_attributes,
                          const std::string& fresh = "") {
  static const char* const kDeclarations[] = {"X int",      "X char(5)", "x int", "XY int",
                                              "XY char(5)", "Y int",     " int"};
  std::uniform_int_distribution<int> attribute_count(1, most_attributes);
  std::uniform_int_distribution<std::size_t> pick(0, 6);
  std::bernoulli_distribution take_fresh(fresh.empty() ? 0.0 : 0.5), again(0.1);
  std::string text = std::string(name) + "(";
  const int attributes = attribute_count(random);
  int fresh_names = 0;
  for (int k = 0; k < attributes; ++k) {
    if (take_fresh(random)) {
      if (fresh_names == 0 || !again(random)) ++fresh_names;
      text += fresh + std::to_string(fresh_names - 1) + " int";
    } else {
      text += kDeclarations[pick(random)];
    }
    text += k + 1 == attributes ? ")\n" : ", ";
  }
  return text;
}

// The common attributes of two random headers, checked against a search of
// every pair of attributes, under each hashing: with one hash for all, every
// name of an indexed list lands on the same place and only the names tell
// them apart.
TEST(KozosArg, MatchesAPairwiseSearchOnRandomHeaders) {
  under_each_hashing([] {
    std::mt19937 random(7);
    for (int round = 0; round < 500; ++round) {
      Tabla a(0), b(0);
      load(a, random_header(random, "A", round % 2 == 0 ? 12 : 60));
      load(b, random_header(random, "B", 40));
      const Tabla::PairList want = pairwise_common(a, b);
      Tabla::PairList pairs;
      EXPECT_EQ(a.kozos_arg(b, pairs), static_cast<int>(want.size() / 2));
      ASSERT_EQ(pairs, want) << print(a) << print(b);
    }
  });
}

// A result's attributes grow at every step of a chain, by the names of its
// own that each table brings, and its index with them: the pairs of every
// step are those of a search of every pair, also once the index has grown
// past its first size several times, and in a copy of the result. Names
// stored as long names give the same chains.
TEST(KozosArg, FindsTheAttributesThatAChainOfJoinsAppended) {
  std::vector<std::string> results;
  under_each_name_storage([&results] {
    under_each_hashing([&results] {
      std::mt19937 random(11);
      std::string printed;
      for (int chain = 0; chain < 20; ++chain) {
        Tabla folded(0);
        load(folded, random_header(random, "A", 30));
        for (int step = 0; step < 12; ++step) {
          Tabla b(0);
          load(b, random_header(random, "B", 40, "F" + std::to_string(step) + "_"));
          const Tabla::PairList want = pairwise_common(folded, b);
          Tabla::PairList pairs;
          folded.kozos_arg(b, pairs);
          ASSERT_EQ(pairs, want) << "step " << step << "\n" << print(folded) << print(b);
          if (step % 4 == 3) {
            Tabla copy(0);
            copy = folded;
            copy.kozos_arg(b, pairs);
            ASSERT_EQ(pairs, want) << "copy at step " << step;
          }
          folded.join_in_place(b);
        }
        printed += print(folded);
      }
      results.push_back(printed);
    });
  });
  ASSERT_EQ(results.size(), 4u);
  for (const std::string& result : results) EXPECT_EQ(result, results.front());
}

TEST(Egyenlo, ComparesEveryPairAsExactText) {
  Tabla a(0), b(0);
  load(a, "A(K int, L int)\n1,x\n01,x\n1,x \n1,y\n");
  load(b, "B(L int, K int)\nx,1\n");
  Tabla::PairList pairs;
  a.kozos_arg(b, pairs);
  ASSERT_EQ(pairs, (Tabla::PairList{1, 0, 0, 1}));
  EXPECT_TRUE(a.egyenlo(b, pairs, 0, 0));
  EXPECT_FALSE(a.egyenlo(b, pairs, 1, 0));  // 01 is not 1
  EXPECT_FALSE(a.egyenlo(b, pairs, 2, 0));  // trailing space counts
  EXPECT_FALSE(a.egyenlo(b, pairs, 3, 0));  // the second pair differs
  EXPECT_TRUE(a.egyenlo(b, {}, 3, 0));
}

// The printed result of joining the first block of a with that of b.
std::string joined(const std::string& a_text, const std::string& b_text) {
  Tabla a(0), b(0);
  load(a, a_text);
  load(b, b_text);
  return print(a.join(b));
}

TEST(Join, BuildsTheNaturalJoinOrTheProduct) {
  struct Case {
    const char *name, *a, *b, *want;
  };
  const Case cases[] = {
      {"one common attribute", "A(X int, Y int)\n1,2\n3,4\n5,2\n",
       "B(Y int, Z int)\n2,a\n4,b\n2,c\n9,d\n",
       "result(X int, Y int, Z int)\n1 2 a \n1 2 c \n3 4 b \n5 2 a \n5 2 c \n\n"},
      {"different lengths are not common", "A(X int)\n1\n", "B(X char(5))\n1\n",
       "result(X int, X char(5))\n1 1 \n\n"},
      {"product of 2 and 3 rows", "A(P int, Q int)\n1,2\n3,4\n", "B(R int)\na\nb\nc\n",
       "result(P int, Q int, R int)\n1 2 a \n1 2 b \n1 2 c \n3 4 a \n3 4 b \n"
       "3 4 c \n\n"},
      {"common attribute elsewhere", "A(P int, K int)\np,1\nq,2\n", "B(K int, Q int)\n2,x\n1,y\n",
       "result(P int, K int, Q int)\np 1 y \nq 2 x \n\n"},
      {"two common attributes", "A(K int, L int, V int)\n1,1,a\n1,2,b\n",
       "B(L int, W int, K int)\n1,x,1\n2,y,2\n2,z,1\n",
       "result(K int, L int, V int, W int)\n1 1 a x \n1 2 b z \n\n"},
      {"duplicate keys keep loop order", "A(K int, V int)\n1,a\n1,b\n",
       "B(K int, W int)\n1,x\n1,y\n",
       "result(K int, V int, W int)\n1 a x \n1 a y \n1 b x \n1 b y \n\n"},
      {"equal rows stay", "A(K int)\n1\n1\n", "B(K int)\n1\n", "result(K int)\n1 \n1 \n\n"},
      {"A without rows", "A(K int, V int)\n", "B(K int, W int)\n1,x\n",
       "result(K int, V int, W int)\n\n"},
      {"B without rows, no common attribute", "A(K int)\n1\n", "B(W int)\n",
       "result(K int, W int)\n\n"},
      {"values compare as text", "A(K int)\n1\n01\n1 \n", "B(K int, W int)\n1,x\n",
       "result(K int, W int)\n1 x \n\n"},
      {"empty values match", "A(K int, V int)\n,a\n", "B(K int, W int)\n,x\n",
       "result(K int, V int, W int)\n a x \n\n"},
      {"two attributes, one of them empty throughout", "A(K int, L int)\n1,\n2,\n",
       "B(L int, K int, W int)\n,2,x\n,3,y\n", "result(K int, L int, W int)\n2  x \n\n"},
      {"attribute repeated in B", "A(X int)\n1\n2\n",
       "B(X int, Y int, X int)\n1,a,1\n2,b,1\n2,c,2\n", "result(X int, Y int)\n1 a \n2 c \n\n"},
      {"attribute repeated in A", "A(X int, X int)\n1,1\n1,2\n", "B(X int, Y int)\n1,a\n2,b\n",
       "result(X int, X int, Y int)\n1 1 a \n\n"},
      {"repeated in A, more in common after it", "A(X int, X int, Z int)\n1,1,5\n1,1,6\n",
       "B(X int, Z int, W int)\n1,5,a\n1,6,b\n",
       "result(X int, X int, Z int, W int)\n1 1 5 a \n1 1 6 b \n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(joined(c.a, c.b), c.want);
  }
}

TEST(Join, ResultReplacesBAndLeavesAAlone) {
  Tabla a(0), b(0);
  load(a, "A(K int, V int)\n1,a\n2,b\n");
  load(b, "B(K int, W int)\n2,x\n");
  Tabla& returned = a.join(b);
  EXPECT_EQ(&returned, &b);
  EXPECT_EQ(b.add_azonosito(), "result");
  EXPECT_EQ(print(b), "result(K int, V int, W int)\n2 b x \n\n");
  EXPECT_EQ(print(a), "A(K int, V int)\n1 a \n2 b \n\n");
}

TEST(Join, RefusesAResultOverTheLimitAndKeepsB) {
  Tabla a(0), b(0);
  load(a, "A(K int)\n1\n2\n3\n");
  load(b, "B(W int)\nx\ny\n");
  // 6 rows of 2 values: 12 values.
  JoinLimits limits;
  limits.max_values = 11;
  EXPECT_THROW(a.join(b, limits), LimitError);
  limits.max_values = 12;
  limits.max_rows = 5;
  EXPECT_THROW(a.join(b, limits), LimitError);
  EXPECT_EQ(print(b), "B(W int)\nx \ny \n\n");
  limits.max_rows = 6;
  EXPECT_EQ(a.join(b, limits).add_sorok_szama(), 6);
}

std::string declaration(const Tabla::Arg& attribute) {
  return attribute.nev +
         (attribute.hossz == 0 ? " int" : " char(" + std::to_string(attribute.hossz) + ")");
}

// The attributes two tables have in common, worked out from the attributes
// alone: (attribute of a, attribute of b) pairs, and which of b's are
// common.
struct Common {
  std::vector<std::pair<int, int>> pairs;
  std::vector<bool> in_b;
};

Common common_attributes(const Tabla& a, const Tabla& b) {
  Common common;
  common.in_b.assign(static_cast<std::size_t>(b.add_arg_szama()), false);
  for (int j = 0; j < b.add_arg_szama(); ++j) {
    for (int i = 0; i < a.add_arg_szama(); ++i) {
      if (a.attribute(i) == b.attribute(j)) {
        common.pairs.emplace_back(i, j);
        common.in_b[static_cast<std::size_t>(j)] = true;
      }
    }
  }
  return common;
}

// The printed result block made of the given (row of a, row of b) pairs.
std::string result_block(const Tabla& a, const Tabla& b, const Common& common,
                         const std::vector<std::pair<int, int>>& rows) {
  std::vector<std::string> title;
  for (int i = 0; i < a.add_arg_szama(); ++i) title.push_back(declaration(a.attribute(i)));
  for (int j = 0; j < b.add_arg_szama(); ++j) {
    if (!common.in_b[static_cast<std::size_t>(j)]) title.push_back(declaration(b.attribute(j)));
  }
  std::string text = "result(";
  for (std::size_t k = 0; k < title.size(); ++k) {
    text += title[k] + (k + 1 == title.size() ? ")\n" : ", ");
  }
  for (const auto& [a_row, b_row] : rows) {
    const auto ar = static_cast<std::size_t>(a_row);
    const auto br = static_cast<std::size_t>(b_row);
    for (int i = 0; i < a.add_arg_szama(); ++i) {
      text += a.column(i)[ar];
      text += ' ';
    }
    for (int j = 0; j < b.add_arg_szama(); ++j) {
      if (common.in_b[static_cast<std::size_t>(j)]) continue;
      text += b.column(j)[br];
      text += ' ';
    }
    text += '\n';
  }
  return text + "\n";
}

// What write_join writes for a joined with b.
std::string written_join(const Tabla& a, const Tabla& b) {
  std::ostringstream out;
  a.write_join(out, b);
  return out.str();
}

// The join as a plain nested loop over all row pairs: the printed block that
// join must produce, row for row and in the same order.
std::string nested_loop_join(const Tabla& a, const Tabla& b) {
  return reference::printed(
      reference::nested_loop_join(reference::plain_table(a), reference::plain_table(b)));
}

// The same join for tables too large for the nested loop: b's rows listed
// by key in an ordered map, looked up for each row of a in order.
std::string map_join(const Tabla& a, const Tabla& b) {
  const Common common = common_attributes(a, b);
  std::map<std::vector<std::string>, std::vector<int>> b_rows_by_key;
  for (int b_row = 0; b_row < b.add_sorok_szama(); ++b_row) {
    std::vector<std::string> key;
    for (const auto& pair : common.pairs) {
      key.emplace_back(b.column(pair.second)[static_cast<std::size_t>(b_row)]);
    }
    b_rows_by_key[key].push_back(b_row);
  }
  std::vector<std::pair<int, int>> rows;
  for (int a_row = 0; a_row < a.add_sorok_szama(); ++a_row) {
    std::vector<std::string> key;
    for (const auto& pair : common.pairs) {
      key.emplace_back(a.column(pair.first)[static_cast<std::size_t>(a_row)]);
    }
    const auto found = b_rows_by_key.find(key);
    if (found == b_rows_by_key.end()) continue;
    for (int b_row : found->second) rows.emplace_back(a_row, b_row);
  }
  return result_block(a, b, common, rows);
}

TEST(Join, MatchesANestedLoopOnRandomTables) {
  under_each_hashing([&] {
    std::mt19937 random(20261220);
    for (int round = 0; round < 500; ++round) {
      const std::string a_text = random_block(random, "A");
      const std::string b_text = random_block(random, "B");
      SCOPED_TRACE(a_text + "joined with\n" + b_text);
      Tabla a(0), b(0);
      load(a, a_text);
      load(b, b_text);
      const std::string want = nested_loop_join(a, b);
      ASSERT_EQ(written_join(a, b), want);
      ASSERT_EQ(print(a.join(b)), want);

      // The releasing join gives the same result and leaves A empty.
      Tabla a2(0), b2(0);
      load(a2, a_text);
      load(b2, b_text);
      ASSERT_EQ(print(a2.join_releasing(b2)), want);
      ASSERT_EQ(a2.add_arg_szama(), 0);
      ASSERT_EQ(a2.add_sorok_szama(), 0);
    }
  });
}

// The join into the accumulator, as a job folds its blocks: one operand
// table is loaded with each block in turn, over what the block before left
// in it. Checks that the step gives `want`, and that the operand is left as
// the block it was loaded with, or empty where its values were large.
void check_join_in_place(Tabla& folded, Tabla& operand, const std::string& b_text,
                         const std::string& want) {
  load(operand, b_text);
  const std::string loaded = print(operand);
  ASSERT_EQ(loaded, reprint(b_text));
  ASSERT_EQ(print(folded.join_in_place(operand)), want);
  // An operand whose values take more than 64 KiB is not held beside the
  // result.
  if (b_text.size() < (std::size_t{64} << 10)) {
    ASSERT_EQ(print(operand), loaded);
  } else {
    ASSERT_EQ(operand.add_arg_szama(), 0);
    ASSERT_EQ(operand.add_sorok_szama(), 0);
  }
}

// Chains of random tables, folded as a job folds them: each step of the
// releasing join, whose result takes A's storage (its attributes, their
// index and, when its rows stay A's rows, its columns), of the join into
// the accumulator, whose operand is loaded again and again, and of the join
// that leaves A alone, must give the nested loop's result of the step.
TEST(Join, ChainsMatchANestedLoopAtEveryStep) {
  std::mt19937 random(17);
  for (int round = 0; round < 300; ++round) {
    const std::vector<std::string> blocks = random_chain(random);
    std::string text = blocks[0];
    SCOPED_TRACE(text);
    Tabla released(0), kept(0), folded(0), operand(0);
    load(released, text);
    load(kept, text);
    load(folded, text);
    for (std::size_t step = 1; step < blocks.size(); ++step) {
      const std::string& b_text = blocks[step];
      text += "joined with\n" + b_text;
      SCOPED_TRACE(text);
      Tabla b1(0), b2(0);
      load(b1, b_text);
      load(b2, b_text);
      const std::string want = nested_loop_join(kept, b1);
      ASSERT_EQ(print(kept.join(b1)), want);
      ASSERT_EQ(print(released.join_releasing(b2)), want);
      ASSERT_EQ(released.add_arg_szama(), 0);
      check_join_in_place(folded, operand, b_text, want);
      kept = std::move(b1);
      released = std::move(b2);
    }
  }
}

// Folds blocks as a chain in every way of joining: into a table kept, with
// the join that leaves A alone, with the releasing join, with the join
// into the accumulator and as the final table written; each step must give
// the nested loop's result, which is found from a copy, so that reading it
// column by column leaves the table joined as it was. The result's rows
// must also read whole, and compare on a pair, as its columns give them.
void check_chain_every_way(const std::vector<std::string>& blocks) {
  Tabla released(0), kept(0), folded(0), operand(0);
  load(released, blocks[0]);
  load(kept, blocks[0]);
  load(folded, blocks[0]);
  for (std::size_t k = 1; k < blocks.size(); ++k) {
    SCOPED_TRACE("step " + std::to_string(k));
    Tabla b1(0), b2(0);
    load(b1, blocks[k]);
    load(b2, blocks[k]);
    Tabla copy(0);
    copy = kept;
    const std::string want = nested_loop_join(copy, b1);
    std::ostringstream written;
    released.write_join(written, b2);
    ASSERT_EQ(written.str(), want);
    ASSERT_EQ(print(kept.join(b1)), want);
    ASSERT_EQ(print(released.join_releasing(b2)), want);
    check_join_in_place(folded, operand, blocks[k], want);
    Tabla separate(0);
    separate = b1;
    const reference::Table plain = reference::plain_table(separate);
    for (int r = 0; r < b1.add_sorok_szama(); ++r) {
      Tabla::Row row;
      b1.get_sor(r, row);
      ASSERT_EQ(row, plain.rows[static_cast<std::size_t>(r)]);
      if (b1.add_arg_szama() != 0) {
        ASSERT_TRUE(b1.egyenlo(separate, {0, 0}, r, r));
      }
    }
    kept = std::move(b1);
    released = std::move(b2);
  }
}

// Shapes of small jobs that used to cost far more than their size, each
// checked against the nested loop, which pairs every copy of a repeated
// attribute with every other.
TEST(Join, ShapesOfSmallJobsMatchANestedLoop) {
  auto repeated = [](const char* name, int copies, const char* tail) {
    std::string header = std::string(name) + "(";
    for (int k = 0; k < copies; ++k) header += "X int, ";
    return header + tail;
  };
  const struct {
    const char* name;
    std::vector<std::string> blocks;
  } cases[] = {
      {"an attribute repeated in both",
       {repeated("A", 4, "Y int)\n1,1,1,1,a\n1,1,2,1,b\n2,2,2,2,c\n"),
        repeated("B", 3, "Z int)\n1,1,1,x\n2,2,2,y\n1,2,1,z\n2,2,2,w\n")}},
      {"CSV header rows: attributes with empty names",
       {"c0,c1,c2\n1,2,3\n4,5,6\n", "c0,c1,c2\n1,2,3\n4,5,7\n"}},
      {"headers without spaces", {"R(,,,,)\n1,2\n3\n", "R(,,,,)\n1,2\n1,2,,,\n"}},
      {"a chain of one-row tables, each adding an attribute",
       {"T0(A0 int)\n0\n", "T1(A1 int)\n1\n", "T2(A2 int)\n2\n", "T3(A3 int)\n3\n",
        "T4(A0 int, A4 int)\n0,4\n"}},
      {"a table, then one-row tables that keep, add to and drop its rows",
       {"R(K int, V int)\n1,a\n2,b\n1,c\n3,d\n", "S(W int)\nw\n", "T(K int, X int)\n1,x\n",
        "U(Y int)\ny\n", "V(K int)\n2\n"}},
      {"a table, then tables that each keep fewer of its rows",
       {"R(K int, V char(3))\n1,v1\n2,v2\n3,v3\n4,v4\n5,v5\n6,v6\n7,v7\n8,v8\n",
        "S(K int, W int)\n7,w\n1,ww\n2,\n3,w\n4,wwww\n5,w\n6,w\n",
        "T(K int, X char(2))\n6,x6\n5,x5\n4,x4\n3,x3\n2,x2\n1,x1\n", "U(Y int)\ny\n",
        "V(K int, Z int)\n5,z5\n1,z1\n3,z3\n", "W(K int)\n3\n1\n1\n", "X(K int, Q int)\n1,q\n"}},
      {"one-row tables between operands too large to keep, loaded into one table",
       {"R(K int)\n1\n2\n", "S(K int, W int)\n1," + std::string(70000, 'w') + "\n2,v\n",
        "T(X int)\nx\n", "U(K int, Y int)\n2," + std::string(70000, 'y') + "\n",
        "V(K int, Z int)\n2,z\n"}},
      {"operands of other widths and counts loaded over each other",
       {"R(K int, V int)\n1,a\n2,bb\n3,ccc\n",
        "S(K int, W char(9), X int, Y int)\n1,wwwwwwwww,xxxxx,yyyy\n3,w,x,y\n", "T(K int)\n1\n3\n",
        "U(Z int)\nz\n", "T(K int, Q int)\n1\n3,q\n",
        "Long_name_of_a_table(K int, Long_name_of_an_attribute int)\n3,long\n", "W(L int)\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check_chain_every_way(c.blocks);
  }
}

// A block of `rows` rows with attributes names[0], names[1], ... (all int),
// whose value r of attribute i is value(i, r).
template <typename Value>
std::string wide_block(const std::string& name, const std::vector<std::string>& names, int rows,
                       Value value) {
  std::string text = name + "(";
  for (std::size_t i = 0; i < names.size(); ++i) {
    text += names[i] + (i + 1 < names.size() ? " int, " : " int)\n");
  }
  for (int r = 0; r < rows; ++r) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      text += value(static_cast<int>(i), r) + (i + 1 < names.size() ? "," : "\n");
    }
  }
  return text;
}

// Names prefix + first, ..., prefix + (first + count - 1), with `extra`
// names after them.
std::vector<std::string> names(const std::string& prefix, int first, int count,
                               std::vector<std::string> extra = {}) {
  std::vector<std::string> list;
  for (int i = first; i < first + count; ++i) list.push_back(prefix + std::to_string(i));
  list.insert(list.end(), extra.begin(), extra.end());
  return list;
}

// Results of few rows and many attributes, which are held in a block of
// columns rather than a column each: chains that append to a block, keep
// and repeat its rows, empty it, join it on keys and outgrow it, each step
// checked against the nested loop in every way of joining.
TEST(Join, WideResultsOfFewRowsMatchANestedLoop) {
  const auto digits = [](int i, int r) { return std::to_string(i * 7 + r); };
  const auto one_width = [](int, int r) { return std::string(1, static_cast<char>('a' + r)); };
  const auto mixed = [](int i, int r) {
    return i % 5 == 0 ? std::string() : std::string(static_cast<std::size_t>(i % 23 + r), 'v');
  };
  const struct {
    const char* name;
    std::vector<std::string> blocks;
  } cases[] = {
      {"one-row tables of 40 attributes, chained, then one that matches no row",
       {wide_block("T0", names("a", 0, 40), 1, digits),
        wide_block("T1", names("b", 0, 40), 1, digits),
        wide_block("T2", names("c", 0, 40, {"a5"}), 1,
                   [](int i, int) { return i == 40 ? std::string("35") : std::to_string(i); }),
        wide_block("T3", names("d", 0, 30), 1, mixed),
        wide_block("T4", names("e", 0, 3, {"b1"}), 1, digits),
        wide_block("T5", names("f", 0, 70), 1, digits)}},
      {"a one-row chain, then tables of more rows than a block holds",
       {wide_block("T0", names("a", 0, 70), 1, digits),
        wide_block("T1", names("b", 0, 2, {"a0"}), 140,
                   [](int i, int r) { return i == 2 ? std::string(r % 2 ? "0" : "1") : "x"; }),
        wide_block("T2", names("c", 0, 5), 1, digits),
        wide_block("T3", names("d", 0, 2, {"b0"}), 100, one_width)}},
      {"products of two-row tables, doubling the rows past a block's",
       {wide_block("T0", names("a", 0, 70), 2, digits),
        wide_block("T1", names("b", 0, 3), 2, one_width),
        wide_block("T2", names("c", 0, 3), 2, mixed), wide_block("T3", names("d", 0, 3), 2, digits),
        wide_block("T4", names("e", 0, 3), 2, one_width),
        wide_block("T5", names("f", 0, 3), 2, mixed),
        wide_block("T6", names("g", 0, 3), 2, digits)}},
      {"a block joined on a key that keeps, drops and repeats its rows",
       {wide_block("T0", names("a", 0, 70, {"K"}), 4,
                   [](int i, int r) { return i == 70 ? std::to_string(r % 3 + 1) : "v"; }),
        "T1(K int, X int)\n1,x\n1,y\n3,z\n",
        wide_block("T2", names("b", 0, 1, {"K"}), 20,
                   [](int i, int r) { return i == 1 ? std::to_string(r % 10 + 3) : "w"; }),
        "T3(K int, a3 int)\n3,v\n3,u\n"}},
      {"values of one width, then of others, empty and long ones",
       {wide_block("T0", names("a", 0, 70), 1, one_width),
        wide_block("T1", names("b", 0, 10), 1, mixed),
        wide_block("T2", names("c", 0, 10), 1,
                   [](int i, int) { return std::string(static_cast<std::size_t>(i) * 9, 'L'); }),
        wide_block("T3", names("d", 0, 4), 1, [](int, int) { return std::string(); })}},
      {"a table that keeps some of its rows, then a wide one-row table",
       {wide_block("T0", {"K", "V"}, 20, [](int i, int r) { return std::to_string(i * 100 + r); }),
        "T1(K int, W int)\n" +
            [] {
              std::string rows;
              for (int r = 0; r < 12; ++r) rows += std::to_string(r) + ",w\n";
              return rows;
            }(),
        wide_block("T2", names("b", 0, 70), 1, digits),
        wide_block("T3", names("c", 0, 2, {"V"}), 1,
                   [](int i, int) { return i == 2 ? std::string("105") : "c"; })}},
      // Tables of 256 attributes or more and few rows lie in a block as
      // soon as they are loaded, so that B's side is one too.
      {"wide tables of few rows, loaded, shared in part, then one without rows",
       {wide_block("T0", names("a", 0, 300), 3, digits),
        wide_block("T1", names("a", 290, 300), 2, [&](int i, int r) { return digits(290 + i, r); }),
        wide_block("T2", names("b", 0, 260, {"a1"}), 16,
                   [](int i, int r) { return i == 260 ? std::to_string(7 + r % 2) : "t"; }),
        wide_block("T3", names("c", 0, 256), 0, digits),
        wide_block("T4", names("d", 0, 256), 1, digits)}},
      {"a table of many rows, then wide tables of few rows on its key",
       {wide_block("T0", {"K", "V"}, 80,
                   [](int i, int r) { return std::to_string(i ? r : r % 8); }),
        wide_block("T1", names("b", 0, 300, {"K"}), 8,
                   [&](int i, int r) { return i == 300 ? std::to_string(r) : mixed(i, r); }),
        wide_block("T2", names("c", 0, 300, {"K"}), 6,
                   [](int i, int r) { return i == 300 ? std::to_string(r) : "c"; }),
        wide_block("T3", names("d", 0, 300, {"K", "V"}), 3,
                   [](int i, int r) { return std::to_string(i == 301 ? r * 8 + 1 : r); })}},
      {"CSV header rows of 300 columns, three rows each",
       {"c0" +
            [] {
              std::string text;
              for (int i = 1; i < 300; ++i) text += ",c" + std::to_string(i);
              for (int r = 0; r < 3; ++r) {
                text += "\n" + std::to_string(r);
                for (int i = 1; i < 300; ++i) text += "," + std::to_string(r);
              }
              return text + "\n";
            }(),
        wide_block("T1", names("x", 0, 299, {""}), 2,
                   [](int, int r) { return std::to_string(r + 1); })}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check_chain_every_way(c.blocks);
  }
}

// A table of `rows` ids (K) and `width` values, then `steps` tables of
// those ids, each adding a value to every row: a table lacks the ids whose
// draw falls below `lack` and names those below lack + twice two times, so
// that a step drops some rows of the result and repeats others.
std::vector<std::string> id_chain(int rows, int width, int steps, double lack, double twice,
                                  std::mt19937& random) {
  std::vector<std::string> blocks;
  std::string first = "T0(K int";
  for (int i = 0; i < width; ++i) first += ", V" + std::to_string(i) + " char(4)";
  first += ")\n";
  for (int r = 0; r < rows; ++r) {
    first += std::to_string(r);
    for (int i = 0; i < width; ++i) first += "," + std::string((r + i) % 5, 'v');
    first += "\n";
  }
  blocks.push_back(first);
  std::uniform_real_distribution<double> draw(0, 1);
  for (int t = 1; t <= steps; ++t) {
    std::string text = "T" + std::to_string(t) + "(K int, X" + std::to_string(t) + " int)\n";
    for (int r = 0; r < rows; ++r) {
      const double d = draw(random);
      if (d < lack) continue;
      // Values of one width at every other step, of others in the rest.
      const std::string value = t % 2 ? std::to_string(r % 10) : std::to_string(r * t % 1000);
      text += std::to_string(r) + "," + value + "\n";
      if (d < lack + twice) text += std::to_string(r) + ",t" + std::to_string(t) + "\n";
    }
    blocks.push_back(text);
  }
  return blocks;
}

// Chains whose steps drop and repeat rows: the result takes its left
// table's column groups under row maps composed step after step, adds
// groups of its own, gathers those that show too few of their rows, and
// merges the last ones. Each step must still give the nested loop's result,
// in every way of joining.
TEST(Join, ChainsThatDropAndRepeatRowsMatchANestedLoop) {
  const auto digits = [](int i, int r) { return std::to_string(i * 7 + r); };
  std::mt19937 random(23);
  // Wide one-row tables, every fourth giving each row two, the one after
  // the next taking them back to one.
  std::vector<std::string> swing;
  for (int t = 0; t < 26; ++t) {
    const std::string name = "T" + std::to_string(t);
    const std::string c = "c" + std::to_string(t);
    if (t % 4 == 1) {
      swing.push_back(name + "(c" + std::to_string(t - 1) + "_0 int, d" + std::to_string(t) +
                      " int)\n0,x\n0,y\n");
    } else if (t % 4 == 3) {
      swing.push_back(name + "(d" + std::to_string(t - 2) + " int)\nx\n");
    } else {
      swing.push_back(wide_block(name, names(c + "_", 0, t % 8 == 0 ? 70 : 9), 1,
                                 [](int i, int) { return std::to_string(i % 3); }));
    }
  }
  // Tables that lack and repeat ids, then keys read through the row maps:
  // twenty attributes of the first table (as wide keys are matched), then
  // an id and a long value added on the way (too long to be coded exactly,
  // so that keys are compared value by value).
  std::mt19937 mapped_random(31);
  std::vector<std::string> mapped_keys = id_chain(80, 20, 4, 0.1, 0.1, mapped_random);
  const auto long_value = [](int r) {
    return "a value too long to code, row " + std::to_string(r);
  };
  std::string long_values = "L(K int, L char(40))\n";
  for (int r = 0; r < 80; ++r) long_values += std::to_string(r) + "," + long_value(r) + "\n";
  mapped_keys.push_back(long_values);
  std::string wide_key = "U(";
  for (int i = 0; i < 20; ++i) wide_key += "V" + std::to_string(i) + " char(4), ";
  wide_key += "Y int)\n";
  for (int r = 0; r < 3; ++r) {
    for (int i = 0; i < 20; ++i) wide_key += std::string((r + i) % 5, 'v') + ",";
    wide_key += std::to_string(r) + "\n";
  }
  mapped_keys.push_back(wide_key);
  std::string two_keys = "W(K int, L char(40), Z int)\n";
  for (int r = 0; r < 80; r += 3) two_keys += std::to_string(r) + "," + long_value(r) + ",z\n";
  mapped_keys.push_back(two_keys);
  const struct {
    const char* name;
    std::vector<std::string> blocks;
  } cases[] = {
      {"wide one-row tables whose rows swing between one and two", swing},
      {"tables that lack and repeat ids, then keys of twenty attributes and of two", mapped_keys},
      {"a table of 40 ids, then tables of them that lack some and name some twice",
       id_chain(40, 1, 24, 0.05, 0.1, random)},
      {"ids named twice at every step, so that the rows double and double",
       id_chain(6, 1, 6, 0, 1, random)},
      {"a wide table, then tables that lack most of its ids, so that groups are gathered afresh",
       id_chain(60, 20, 5, 0.45, 0.05, random)},
      {"a wide table of few rows, then tables that lack and repeat its ids",
       id_chain(10, 70, 8, 0.3, 0.2, random)},
      {"a wide table of four rows, then products and keys that repeat and drop its rows",
       {wide_block("T0", names("a", 0, 70, {"K"}), 4,
                   [](int i, int r) { return i == 70 ? std::to_string(r) : std::to_string(i); }),
        "T1(P int)\n1\n2\n", "T2(K int, Q int)\n0,q\n2,q\n2,r\n",
        wide_block("T3", names("b", 0, 70), 1, digits), "T4(P int, R int)\n2,s\n",
        wide_block("T5", names("c", 0, 3, {"K"}), 3,
                   [](int i, int r) { return i == 3 ? std::to_string(2 * (r % 2)) : "w"; }),
        "T6(K int)\n2\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check_chain_every_way(c.blocks);
  }
}

// A result whose columns lie in groups under row maps may be the right side
// of a join too: its columns are read, and let go, through its groups.
TEST(Join, AResultUnderRowMapsJoinsAsTheRightSide) {
  std::mt19937 random(29);
  const std::vector<std::string> left = id_chain(12, 1, 5, 0.1, 0.2, random);
  const std::vector<std::string> right = id_chain(12, 1, 5, 0.1, 0.2, random);
  const auto fold = [](const std::vector<std::string>& blocks, Tabla& into) {
    load(into, blocks[0]);
    for (std::size_t k = 1; k < blocks.size(); ++k) {
      Tabla b(0);
      load(b, blocks[k]);
      into.join_in_place(b);
    }
  };
  Tabla a(0), b(0);
  fold(left, a);
  fold(right, b);
  Tabla a_copy(0), b_copy(0);
  a_copy = a;
  b_copy = b;
  const std::string want = nested_loop_join(a_copy, b_copy);
  std::ostringstream written;
  a.write_join(written, b);
  EXPECT_EQ(written.str(), want);
  Tabla b_kept(0);
  b_kept = b;
  EXPECT_EQ(print(a.join(b_kept)), want);
  EXPECT_EQ(print(a.join_releasing(b)), want);
}

// Short keys are held in the index as their codes alone, never read again:
// keys of up to seven bytes and of eight, as their bytes, numbers of 9 to
// 16 digits, by length and value, and timestamps by their digits. Keys that share every byte but
// one, on either side of each border (a digit next to '/' and ':', a last byte of 7, 8, 0x7f or
// 0x80), that differ by a leading zero or by two digits swapped, or that are one digit too long,
// must still match only themselves.
TEST(Join, ShortKeysMatchOnlyThemselves) {
  using namespace std::string_literals;
  const std::string keys[] = {"1234567"s,
                              "12345678"s,
                              "12345679"s,
                              "1234567\x07"s,
                              "1234567\x08"s,
                              "1234567\x7f"s,
                              "1234567\x80"s,
                              "1234567\xff"s,
                              "1234567\0"s,
                              "123456\0"s,
                              "12345678x"s,
                              ""s,
                              "123456789"s,
                              "123456798"s,
                              "0123456789"s,
                              "00123456789"s,
                              "100000000"s,
                              "0100000000"s,
                              "000000000"s,
                              "999999999"s,
                              "/23456789"s,
                              "12345678:"s,
                              "1234:6789"s,
                              "1234567890123456"s,
                              "1234567890123465"s,
                              "9999999999999999"s,
                              "0000000000000000"s,
                              "12345678901234567"s,
                              "123456789012345/"s,
                              "2234567890123456"s,
                              "123456789012"s,
                              "123456789021"s,
                              "1234567890"s,
                              "12345678900"s,
                              "123456789000"s,
                              "123456709"s,
                              "1234567890120"s,
                              "1234567890123"s,
                              "2024-03-15T12:34:56.123"s,
                              "2024-03-15 12:34:56.123"s,
                              "2024-03-15T12:34:56.132"s,
                              "2024-03-15t12:34:56.123"s,
                              "2024-03/15T12:34:56.123"s,
                              "2024-03-15T12:34:56:123"s,
                              "2024-03-15T12:34:5:.123"s,
                              "0000-00-00T00:00:00.000"s,
                              "9999-99-99 99:99:99.999"s};
  std::string a_text = "A(K int, V int)\n", b_text = "B(W int, K int)\n";
  int row = 0;
  for (const std::string& key : keys) {
    for (const std::string& other : keys) {
      a_text += key + "," + std::to_string(row++) + "\n";
      b_text += std::to_string(row++) + "," + other + "\n";
    }
  }
  Tabla a(0), b(0);
  load(a, a_text);
  load(b, b_text);
  const std::string want = nested_loop_join(a, b);
  // The results are long: a difference is shown by where it starts.
  const auto first_difference = [&](const std::string& got) {
    const auto at = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    return want.substr(static_cast<std::size_t>(at.second - want.begin()), 80);
  };
  const std::string written = written_join(a, b);
  EXPECT_TRUE(written == want) << "wanted from there: " << first_difference(written);
  const std::string joined_rows = print(a.join(b));
  EXPECT_TRUE(joined_rows == want) << "wanted from there: " << first_difference(joined_rows);
}

// The shapes of keys that are coded as what they are, never hashed: the
// join's results do not show it, only its speed. Near misses are hashed.
TEST(KeyCoder, CodesCommonShapesExactly) {
  const struct {
    const char* value;
    bool exact;
  } cases[] = {
      {"1234567", true},
      {"12345678", true},
      {"123456789", true},
      {"123456789012", true},
      {"9999999999999999", true},
      {"2024-03-15T12:34:56.123", true},
      {"2024-03-15 12:34:56.123", true},
      {"0000-00-00T00:00:00.000", true},
      {"12345678901234567", false},
      {"12345678a", false},
      {"2024-03-15T12:34:56,123", false},
      {"2024-03-15x12:34:56.123", false},
      {"2024-03-15T12:34:5a.123", false},
      {"2024-03-15T12:34:56.12a", false},
      {"2024/03-15T12:34:56.123", false},
      {"123e4567-e89b-12d3-a456-426614174000", false},
  };
  Column values;
  for (const auto& c : cases) values.push_back(c.value);
  const KeyCoder coder;
  for (std::size_t r = 0; r < values.size(); ++r) {
    EXPECT_EQ((coder.value_code(values[r]) & kLongKey) == 0, cases[r].exact) << cases[r].value;
  }
}

// Keys coded as what they are have codes of their own: no two distinct
// values that are coded exactly share a code, whatever their kind. The
// numbers of every length from 8 to 17 digits differ from one another by a
// digit in each place, by a trailing or a leading zero, and by length;
// timestamps by every digit in each place, which takes the year, the month
// and the tens of the others past what they commonly are; short values
// and values of eight bytes stand beside them.
TEST(KeyCoder, GivesDistinctExactKeysDistinctCodes) {
  std::vector<std::string> values = {"",
                                     "0",
                                     "9",
                                     "000000",
                                     "0000000",
                                     "1234567",
                                     "12345678",
                                     "\x01\x02\x03\x04\x05\x06\x07\x08",
                                     "2024-03-15T12:34:56.123",
                                     "2024-03-15 12:34:56.123",
                                     "2024-03-15T12:34:56.124",
                                     "2024-03-16T12:34:56.123",
                                     "0000-00-00T00:00:00.000"};
  // Timestamps of the common years and tens, and with one digit past them,
  // in both forms.
  for (const char* timestamp : {"2019-10-29T19:59:59.999", "2019-10-29 19:59:59.999"}) {
    for (std::size_t at = 0; timestamp[at] != '\0'; ++at) {
      if (timestamp[at] < '0' || timestamp[at] > '9') continue;
      for (char digit = '0'; digit <= '9'; ++digit) {
        std::string other = timestamp;
        other[at] = digit;
        values.push_back(other);
      }
    }
  }
  for (const char* other :
       {"1919-10-29T19:59:59.999", "2099-01-31T03:07:07.000", "1999-12-31T23:59:59.999",
        "2000-01-01T00:00:00.000", "1919-10-29 19:59:59.999", "2099-01-31 03:07:07.000"}) {
    values.push_back(other);
  }
  for (std::size_t width = 8; width <= 17; ++width) {
    const std::string base = std::string("98765432109876543").substr(0, width);
    values.push_back(base);
    values.push_back(std::string(width, '0'));
    values.push_back(std::string(width, '9'));
    values.push_back("1" + std::string(width - 1, '0'));
    values.push_back(std::string(width - 1, '0') + "1");
    for (std::size_t at = 0; at < width; ++at) {
      std::string other = base;
      other[at] = other[at] == '0' ? '1' : '0';
      values.push_back(other);
    }
  }
  Column column;
  for (const std::string& value : values) column.push_back(value);
  const KeyCoder coder;
  std::map<std::uint64_t, std::string> seen;
  for (std::size_t r = 0; r < values.size(); ++r) {
    const std::uint64_t code = coder.value_code(column[r]);
    if ((code & kLongKey) != 0) continue;
    const auto [at, added] = seen.emplace(code, values[r]);
    EXPECT_TRUE(added || at->second == values[r]) << values[r] << " and " << at->second;
  }
}

// A table joined with itself: B's columns are A's, so none may be let go
// before the result has all it needs.
TEST(Join, JoinsATableWithItself) {
  Tabla a(0), copy(0);
  const std::string text = "A(K int, V int)\n1,x\n2,y\n1,z\n";
  load(a, text);
  load(copy, text);
  const std::string want = nested_loop_join(copy, copy);
  EXPECT_EQ(print(a.join(a)), want);
  load(a, text);
  EXPECT_EQ(print(a.join_releasing(a)), want);
}

TEST(Join, ReleasingJoinOverTheLimitEmptiesAAndKeepsB) {
  Tabla a(0), b(0);
  load(a, "A(K int)\n1\n2\n3\n");
  load(b, "B(W int)\nx\ny\n");
  JoinLimits limits;
  limits.max_values = 11;
  EXPECT_THROW(a.join_releasing(b, limits), LimitError);
  EXPECT_EQ(a.add_arg_szama(), 0);
  EXPECT_EQ(a.add_sorok_szama(), 0);
  EXPECT_EQ(print(b), "B(W int)\nx \ny \n\n");
}

// A number below `range`, zero-padded to a width drawn from [min_width,
// max_width], so that short and long keys both occur and some keys differ
// only in their padding.
std::string padded_number(std::mt19937& random, int range, int min_width, int max_width) {
  std::string digits = std::to_string(std::uniform_int_distribution<int>(0, range - 1)(random));
  const auto width =
      static_cast<std::size_t>(std::uniform_int_distribution<int>(min_width, max_width)(random));
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return digits;
}

// Tables of tens of thousands of rows, which the join splits into many
// parts, on keys short and long, of one attribute and of two.
TEST(Join, MatchesAMapJoinOnLargeTables) {
  struct Case {
    const char *name, *a_title, *b_title;
    int key_range, min_width, max_width;
  };
  const Case cases[] = {
      {"short keys", "A(K int, V int)\n", "B(W int, K int)\n", 5000, 1, 1},
      {"keys of 6 to 8 bytes", "A(K int, V int)\n", "B(W int, K int)\n", 3000, 6, 8},
      {"long keys", "A(K int, V int)\n", "B(W int, K int)\n", 30000, 12, 12},
      {"two attributes", "A(K int, V int)\n", "B(V int, K int)\n", 300, 1, 1},
  };
  under_each_hashing([&] {
    std::mt19937 random(4);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::string a_text = c.a_title, b_text = c.b_title;
      for (int r = 0; r < 30000; ++r) {
        a_text += padded_number(random, c.key_range, c.min_width, c.max_width) + "," +
                  padded_number(random, 7, 1, 1) + "\n";
      }
      for (int r = 0; r < 20000; ++r) {
        b_text += padded_number(random, 7, 1, 1) + "," +
                  padded_number(random, c.key_range, c.min_width, c.max_width) + "\n";
      }
      Tabla a(0), b(0);
      load(a, a_text);
      load(b, b_text);
      const std::string want = map_join(a, b);
      ASSERT_EQ(written_join(a, b), want);
      ASSERT_EQ(print(a.join(b)), want);
    }
  });
}

// Keys that repeat: all equal on one side, a few distinct values, a few
// heavy keys among many distinct ones, and distinct keys enough that a
// part of B holds more of them than its first table has room for. The
// join's table grows with B's distinct keys, not with its rows; the result
// must not change with that.
TEST(Join, MatchesAMapJoinOnRepeatedKeys) {
  struct Case {
    const char* name;
    int a_rows, b_rows;
    // The key of a row of A (side 0) or of B (side 1).
    std::string (*key)(std::mt19937& random, int side, int row);
  };
  const Case cases[] = {
      {"all of B's keys equal", 200, 20000,
       [](std::mt19937&, int side, int row) {
         return side == 1 || row % 50 == 0 ? std::string("7") : std::to_string(row);
       }},
      {"all of A's keys equal, long", 30000, 300,
       [](std::mt19937&, int side, int row) {
         return side == 0 || row % 100 == 0 ? std::string("000000000007") : std::to_string(row);
       }},
      {"five distinct keys", 40, 20000,
       [](std::mt19937& random, int, int) { return padded_number(random, 5, 1, 12); }},
      {"a few heavy keys among many distinct", 20000, 20000,
       [](std::mt19937& random, int side, int row) {
         // B's rows take the heavy keys often, A's a few times.
         const int pick = side == 1 ? std::uniform_int_distribution<int>(0, 9)(random) : row % 1000;
         if (pick < 3) return std::string(pick == 0 ? "1" : "123456789012");
         return std::to_string(row) + "x";
       }},
      {"distinct short keys, over 4096 in a part", 8190, 8190,
       [](std::mt19937&, int side, int row) {
         return std::to_string(side == 0 ? 8189 - row : row);
       }},
      {"distinct long keys, over 4096 in a part", 8190, 8190,
       [](std::mt19937&, int side, int row) {
         return "key-" + std::to_string(side == 0 ? 8189 - row : row) + "-long";
       }},
  };
  under_each_hashing([&] {
    std::mt19937 random(21);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::string a_text = "A(K char(12), V int)\n", b_text = "B(W int, K char(12))\n";
      for (int r = 0; r < c.a_rows; ++r)
        a_text += c.key(random, 0, r) + "," + std::to_string(r) + "\n";
      for (int r = 0; r < c.b_rows; ++r)
        b_text += std::to_string(r) + "," + c.key(random, 1, r) + "\n";
      Tabla a(0), b(0);
      load(a, a_text);
      load(b, b_text);
      const std::string want = map_join(a, b);
      ASSERT_EQ(written_join(a, b), want);
      ASSERT_EQ(print(a.join(b)), want);
    }
  });
}

std::vector<std::pair<RowIndex, RowIndex>> matched_pairs(const std::vector<Column>& a,
                                                         const std::vector<Column>& b) {
  KeyColumns a_keys, b_keys;
  for (const Column& column : a) a_keys.push_back(&column);
  for (const Column& column : b) b_keys.push_back(&column);
  Buffer<RowIndex> a_rows, b_rows;
  list_pairs(key_matches(a_keys, a[0].size(), b_keys, b[0].size()), a_rows, b_rows);
  std::vector<std::pair<RowIndex, RowIndex>> pairs;
  for (std::size_t k = 0; k < a_rows.size(); ++k) pairs.emplace_back(a_rows[k], b_rows[k]);
  return pairs;
}

// Long keys are told apart by a copy of B's key kept beside the index, up
// to a size, each value's size with it; longer keys by B's rows. Keys that
// differ only in their last byte, past 8, 16 or 32 bytes; that are one byte
// longer than another; that lie on either side of the size kept; and keys
// of two values whose bytes run alike, split in other places, or with one
// value long: each must match itself alone, under the keyed hash and under
// one hash for all (where the keys with one hash are also gathered into
// an ordered map).
TEST(KeyMatches, LongKeysMatchOnlyThemselves) {
  std::string text = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_=+.~!@";
  text += text;
  const auto changed_last = [](std::string value) {
    value.back() = '#';
    return value;
  };
  std::vector<std::vector<std::string>> one_value, two_values;
  for (const std::size_t size : {9, 16, 17, 24, 33, 36, 40, 64, 70, 71, 72, 80}) {
    const std::string value = text.substr(0, size);
    for (const std::string& key : {value, changed_last(value), value + "x"}) {
      one_value.push_back({key});
    }
  }
  one_value.push_back({"123e4567-e89b-12d3-a456-426614174000"});
  one_value.push_back({"123e4567-e89b-12d3-a456-426614174001"});
  one_value.push_back({"223e4567-e89b-12d3-a456-426614174000"});
  one_value.push_back({"12345678901234567"});
  one_value.push_back({"12345678901234568"});
  for (const auto& pair :
       std::vector<std::pair<std::string, std::string>>{{"ab", "cd"},
                                                        {"abc", "d"},
                                                        {"a", "bcd"},
                                                        {"", "abcd"},
                                                        {"abcd", ""},
                                                        {"", ""},
                                                        {"1", text.substr(0, 80)},
                                                        {"1", changed_last(text.substr(0, 80))},
                                                        {"2", text.substr(0, 80)},
                                                        {text.substr(0, 80), "1"},
                                                        {text.substr(0, 69), "1"},
                                                        {text.substr(0, 69), "12"},
                                                        {text.substr(0, 70), "1"},
                                                        {"12345678", "abcdefgh"},
                                                        {"1234567", "8abcdefgh"},
                                                        {"12345678a", "bcdefgh"}}) {
    two_values.push_back({pair.first, pair.second});
  }
  under_each_hashing([&] {
    for (const auto* keys : {&one_value, &two_values}) {
      SCOPED_TRACE(keys == &one_value ? "one value" : "two values");
      // Each key once in A and twice in B, both in an order of their own,
      // so that B's rows of one key make a group and A's meet it at random.
      const std::size_t width = (*keys)[0].size();
      std::vector<Column> a(width), b(width);
      std::mt19937 random(5);
      std::vector<std::size_t> order(keys->size());
      for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
      std::shuffle(order.begin(), order.end(), random);
      for (const std::size_t k : order) {
        for (std::size_t m = 0; m < width; ++m) a[m].push_back((*keys)[k][m]);
      }
      for (int copy = 0; copy < 2; ++copy) {
        std::shuffle(order.begin(), order.end(), random);
        for (const std::size_t k : order) {
          for (std::size_t m = 0; m < width; ++m) b[m].push_back((*keys)[k][m]);
        }
      }
      const auto pairs = matched_pairs(a, b);
      EXPECT_EQ(pairs.size(), 2 * keys->size());
      EXPECT_EQ(pairs, pairs_by_loop(a, b));
    }
  });
}

// Key columns whose offsets are 64 bits wide (past 4 GiB of bytes, or at
// once for a column made so) are read through another path than narrow
// ones: the matches must be the same, for keys of one attribute, short and
// long, and of two, under the keyed hash and under one hash for all.
TEST(KeyMatches, FindsTheSameMatchesInWideColumns) {
  std::mt19937 random(9);
  const auto column_of = [&](std::size_t narrow_limit, const std::vector<std::string>& values) {
    Column column(narrow_limit);
    for (const std::string& value : values) column.push_back(value);
    return column;
  };
  const auto values = [&](std::size_t rows, int range, int min_width, int max_width) {
    std::vector<std::string> out;
    for (std::size_t r = 0; r < rows; ++r) {
      out.push_back(padded_number(random, range, min_width, max_width));
    }
    return out;
  };
  for (const int width : {1, 12}) {
    SCOPED_TRACE(width);
    const std::vector<std::string> a1 = values(3000, 400, width, width + 2);
    const std::vector<std::string> a2 = values(3000, 3, 1, 1);
    const std::vector<std::string> b1 = values(2000, 400, width, width + 2);
    const std::vector<std::string> b2 = values(2000, 3, 1, 1);
    for (const std::size_t attributes : {1, 2}) {
      SCOPED_TRACE(attributes);
      const auto matches_in = [&](std::size_t narrow_limit) {
        const Column a_first = column_of(narrow_limit, a1), a_second = column_of(narrow_limit, a2);
        const Column b_first = column_of(narrow_limit, b1), b_second = column_of(narrow_limit, b2);
        KeyColumns a_keys = {&a_first}, b_keys = {&b_first};
        if (attributes == 2) {
          a_keys.push_back(&a_second);
          b_keys.push_back(&b_second);
        }
        EXPECT_EQ(a_first.is_wide(), narrow_limit == 0);
        Buffer<RowIndex> a_rows, b_rows;
        list_pairs(key_matches(a_keys, a1.size(), b_keys, b1.size()), a_rows, b_rows);
        std::vector<std::pair<RowIndex, RowIndex>> pairs;
        for (std::size_t k = 0; k < a_rows.size(); ++k) pairs.emplace_back(a_rows[k], b_rows[k]);
        return pairs;
      };
      const auto narrow = matches_in(UINT32_MAX);
      EXPECT_FALSE(narrow.empty());
      EXPECT_EQ(matches_in(0), narrow);
      // Long keys that share one hash are told apart by their values alone.
      const OneHashForAll one_hash;
      EXPECT_EQ(matches_in(0), narrow);
    }
  }
}

// A key column whose values all have one width is coded in a loop made for
// that width. For each width, keys of digits that differ in one place, that
// have a byte next to the digits ('/' and ':') in one place, and for 23
// bytes timestamps and near misses: each must match itself alone, in A's
// rows and in B's, under the keyed hash and under one hash for all.
TEST(KeyMatches, KeysOfOneWidthMatchOnlyThemselves) {
  std::mt19937 random(23);
  for (const std::size_t width : {8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 20, 23}) {
    SCOPED_TRACE(width);
    std::vector<std::string> keys;
    for (int k = 0; k < 300; ++k) {
      std::string key;
      if (width == 23) {
        key = "2024-03-15T12:34:56.123";
        for (const std::size_t at : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18, 20, 21, 22}) {
          key[at] = static_cast<char>('0' + random() % 10);
        }
        if (k % 3 == 0) key[10] = ' ';
        // Most keys are of the years 1900 to 2099, with tens that months,
        // days, hours, minutes and seconds have: a digit changed below
        // then takes some of them past those.
        if (k % 3 == 1) {
          key.replace(0, 2, k % 2 == 0 ? "19" : "20");
          key[5] = static_cast<char>('0' + random() % 2);
          key[8] = static_cast<char>('0' + random() % 4);
          key[11] = static_cast<char>('0' + random() % 3);
          key[14] = static_cast<char>('0' + random() % 6);
          key[17] = static_cast<char>('0' + random() % 6);
        }
      } else {
        for (std::size_t i = 0; i < width; ++i) key += static_cast<char>('0' + random() % 10);
      }
      keys.push_back(key);
      std::string other = key;
      const std::size_t at = static_cast<std::size_t>(k) % width;
      other[at] = other[at] == '9' ? '0' : static_cast<char>(other[at] + 1);
      keys.push_back(other);
      other = key;
      other[at] = k % 2 == 0 ? '/' : ':';
      keys.push_back(other);
    }
    under_each_hashing([&] {
      std::vector<Column> a(1), b(1);
      std::vector<std::string> order = keys;
      std::shuffle(order.begin(), order.end(), random);
      for (const std::string& key : order) a[0].push_back(key);
      for (int copy = 0; copy < 2; ++copy) {
        std::shuffle(order.begin(), order.end(), random);
        // B lacks some of A's keys.
        for (std::size_t k = 0; k < order.size(); k += 1 + static_cast<std::size_t>(copy)) {
          b[0].push_back(order[k]);
        }
      }
      ASSERT_TRUE(a[0].is_fixed_width() && b[0].is_fixed_width());
      EXPECT_EQ(matched_pairs(a, b), pairs_by_loop(a, b));
    });
  }
}

// Keys of several attributes are coded exactly where B's keys allow it:
// each attribute's values as numbers or as short values, the bits in which
// B's differ packed side by side. Keys that differ in one bit of one byte,
// by a leading zero, or in length; attributes of one value on B's side, or
// empty; keys of A that B's bits cannot show (other digits, other bytes,
// long values, values that are no numbers where B's all are); and keys
// whose bits come to more than can be packed, or with a long value in B,
// which are hashed: each key of B must match itself alone, and A's keys
// that B lacks nothing, under the keyed hash and under one hash for all.
TEST(KeyMatches, PackedKeysOfSeveralAttributesMatchOnlyThemselves) {
  using Key = std::vector<std::string>;
  std::mt19937 random(17);
  const auto word = [&](std::size_t size, const char* letters) {
    std::string out;
    const std::size_t count = std::strlen(letters);
    for (std::size_t i = 0; i < size; ++i) out += letters[random() % count];
    return out;
  };
  // Numbers and eight lower-case letters, as in (int, char(8)) keys; each
  // word also with one letter changed in every place.
  std::vector<Key> number_and_word, number_and_word_a;
  for (int k = 0; k < 300; ++k) {
    std::string letters = word(8, "abcdefghijklmnopqrstuvwxyz");
    number_and_word.push_back({std::to_string(k % 40), letters});
    letters[static_cast<std::size_t>(k) % 8] ^= 1;
    number_and_word.push_back({std::to_string(k % 40), letters});
  }
  number_and_word.push_back({"7", "abcdefgh"});
  number_and_word_a = {{"07", "abcdefgh"},   {"007", "abcdefgh"},
                       {"7", "abcdefgH"},    {"7", "abcdefg"},
                       {"7", "abcdefghi"},   {"x", "abcdefgh"},
                       {"", "abcdefgh"},     {"7", ""},
                       {"9999", "abcdefgh"}, {"7", "abcdefgh-and-more-than-sixteen-bytes"}};
  // Three attributes: a number, a short value of up to eight bytes, and one
  // that is empty on B's side.
  std::vector<Key> three, three_a;
  for (int k = 0; k < 200; ++k) {
    three.push_back({std::to_string(1000 + k), word(1 + k % 8, "xyz"), ""});
  }
  three_a = {{"1000", "x", "x"}, {"01000", "x", ""}, {"1000", "", ""}, {"1000", "xx", ""}};
  // Numbers of 9 to 16 digits, and leading zeros, next to one-letter values.
  std::vector<Key> long_numbers, long_numbers_a;
  for (int k = 0; k < 200; ++k) {
    long_numbers.push_back({std::to_string(123456789012ll + k * 7919ll), k % 2 == 0 ? "a" : "b"});
    long_numbers.push_back({"0" + std::to_string(123456789ll + k), "a"});
  }
  long_numbers_a = {{"123456789012", "c"}, {"0123456789012", "a"}, {"12345678901234567", "a"}};
  // Bytes of every value, far more bits than fit: hashed.
  std::vector<Key> wide, wide_a;
  for (int k = 0; k < 200; ++k) {
    wide.push_back({word(8, "0123456789abcdefghijklmnopqrstuvwxyz!#"), word(8, "ABCDEFGHIJ*+-/")});
  }
  wide_a = {{wide[0][0], wide[1][1]}, {wide[1][0], wide[0][1]}};
  // A long value on B's side: hashed.
  std::vector<Key> with_long = {{"1", "a"}, {"2", "a"}, {"1", "a-value-longer-than-sixteen-bytes"}};
  std::vector<Key> with_long_a = {{"1", "b"}};
  const struct {
    const char* name;
    const std::vector<Key>& shared;
    const std::vector<Key>& a_only;
  } cases[] = {
      {"a number and a word", number_and_word, number_and_word_a},
      {"three attributes", three, three_a},
      {"numbers of 9 to 16 digits", long_numbers, long_numbers_a},
      {"too many bits to pack", wide, wide_a},
      {"a long value", with_long, with_long_a},
  };
  under_each_hashing([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // A holds B's keys and keys of its own, in an order of its own; B
      // holds each of its keys twice.
      std::vector<Key> a_keys = c.shared;
      a_keys.insert(a_keys.end(), c.a_only.begin(), c.a_only.end());
      std::shuffle(a_keys.begin(), a_keys.end(), random);
      std::vector<Key> b_keys = c.shared;
      b_keys.insert(b_keys.end(), c.shared.begin(), c.shared.end());
      std::shuffle(b_keys.begin(), b_keys.end(), random);
      const std::size_t width = c.shared[0].size();
      std::vector<Column> a(width), b(width);
      for (const Key& key : a_keys) {
        for (std::size_t m = 0; m < width; ++m) a[m].push_back(key[m]);
      }
      for (const Key& key : b_keys) {
        for (std::size_t m = 0; m < width; ++m) b[m].push_back(key[m]);
      }
      EXPECT_EQ(matched_pairs(a, b), pairs_by_loop(a, b));
    }
  });
}

// Keys of several attributes are packed by a plan made from a sample of B's
// rows. A few rows that the sample skips show what it did not: a bit of a
// value that no other value has, a longer number, a value that is no
// number, a long value. The packing must then be planned again from all of
// B's rows, for B and A alike, and every key must still match itself
// alone.
TEST(KeyMatches, KeysUnlikeTheSampledOnesMatchOnlyThemselves) {
  using Key = std::vector<std::string>;
  // Rows of B that a sample taken every few rows skips: 1 past a multiple
  // of three, where three rows of B or more come to each sampled one.
  const std::size_t b_size = 3 * KeyPacking::kSampleRows + 1;
  const struct {
    const char* name;
    Key odd;
  } cases[] = {
      {"another bit", {"17", "c"}},
      {"a longer number", {"123456789012", "a"}},
      {"no number", {"x17", "a"}},
      {"a long value", {"17", "a-value-longer-than-sixteen-bytes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Key> b_keys;
    for (std::size_t r = 0; r < b_size; ++r) {
      b_keys.push_back({std::to_string(r % 5000), "a"});
      if (r % 3 == 1 && r % 1000 < 10) b_keys.back() = c.odd;
    }
    // A: every key of B once, then the odd key with one value changed.
    std::vector<Key> a_keys(b_keys.begin(), b_keys.begin() + 5000);
    a_keys.push_back(c.odd);
    a_keys.push_back({c.odd[0], "b"});
    a_keys.push_back({c.odd[0] + "0", c.odd[1]});
    std::vector<Column> a(2), b(2);
    std::map<Key, std::vector<RowIndex>> rows_of_b;
    for (std::size_t r = 0; r < b_keys.size(); ++r) {
      for (std::size_t m = 0; m < 2; ++m) b[m].push_back(b_keys[r][m]);
      rows_of_b[b_keys[r]].push_back(static_cast<RowIndex>(r));
    }
    std::vector<std::pair<RowIndex, RowIndex>> want;
    for (std::size_t r = 0; r < a_keys.size(); ++r) {
      for (std::size_t m = 0; m < 2; ++m) a[m].push_back(a_keys[r][m]);
      for (const RowIndex b_row : rows_of_b[a_keys[r]]) {
        want.emplace_back(static_cast<RowIndex>(r), b_row);
      }
    }
    EXPECT_EQ(matched_pairs(a, b), want);
  }
}

// When every key has one hash, only the values tell 100,000 distinct keys
// apart. The result must still be right, groups and order included (each
// side repeats some keys), and the join must not compare each key with all
// the others: once a few distinct keys share a hash, the rest of them are
// found in an ordered map.
//
// The bound: each row of either side compares its key with at most eight
// groups of its hash before that hash has a map, and afterwards walks down
// the map's red-black tree, whose height stays below 2 log2(g + 1) for g
// groups, compares once more to see whether it found its key, and at most
// twice more to insert a new group next to where it looked. With g below
// the n rows of both sides, that is below 2 log2(n) + 4 per row, which is
// below 3 log2(n) for these n: the bound is 3 n log2(n), about 10^7, where
// comparing each key with every other would take some 10^10.
TEST(Join, KeysSharingOneHashCostFewComparisons) {
  struct Case {
    const char *name, *a_title, *b_title;
    bool two_attributes;
  };
  const Case cases[] = {
      {"one long attribute", "A(K char(12), V int)\n", "B(W int, K char(12))\n", false},
      {"two attributes", "A(K int, L int, V int)\n", "B(L int, W int, K int)\n", true},
  };
  constexpr int kDistinctKeys = 100000, kRepeats = 2000, kKeyRange = 120000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 random(11);
    // Each side holds 100,000 of 120,000 distinct keys, most of them the
    // same on both sides, and 2,000 rows that repeat one of them.
    auto side = [&](std::string text, bool key_first) {
      std::vector<int> keys(kKeyRange);
      for (int k = 0; k < kKeyRange; ++k) keys[static_cast<std::size_t>(k)] = k;
      std::shuffle(keys.begin(), keys.end(), random);
      keys.resize(kDistinctKeys);
      for (int r = 0; r < kRepeats; ++r) {
        keys.push_back(
            keys[std::uniform_int_distribution<std::size_t>(0, kDistinctKeys - 1)(random)]);
      }
      std::shuffle(keys.begin(), keys.end(), random);
      for (std::size_t r = 0; r < keys.size(); ++r) {
        std::string key;
        if (c.two_attributes) {
          key = std::to_string(keys[r] / 400) + "," + std::to_string(keys[r] % 400);
        } else {
          // Twelve bytes that are not all digits, so that they are hashed.
          key = std::to_string(keys[r]);
          key.insert(0, 11 - key.size(), '0');
          key.insert(0, 1, 'k');
        }
        text += key_first ? key + "," + std::to_string(r) : std::to_string(r) + "," + key;
        text += "\n";
      }
      return text;
    };
    const std::string a_text = side(c.a_title, true);
    const std::string b_text = side(c.b_title, c.two_attributes);
    Tabla a(0), b(0);
    load(a, a_text);
    load(b, b_text);
    const std::string want = map_join(a, b);

    const OneHashForAll one_hash;
    const std::uint64_t comparisons_before = key_comparisons_for_tests();
    ASSERT_EQ(print(a.join(b)), want);
    const double rows = 2.0 * (kDistinctKeys + kRepeats);
    EXPECT_LE(static_cast<double>(key_comparisons_for_tests() - comparisons_before),
              3 * rows * std::log2(rows));
  }
}

// Rows far longer than the printer's buffer, next to short ones, on both
// sides of the join; and tables without attributes, whose rows print as
// empty lines.
TEST(WriteJoin, WritesWhatPrintingTheJoinWould) {
  const std::string long_a(100000, 'a'), long_b(70000, 'b');
  struct Case {
    std::string name, a, b;
  };
  const Case cases[] = {
      {"long values on both sides", "A(K int, V int)\n1,x\n2," + long_a + "\n1,y\n",
       "B(K int, W int)\n1," + long_b + "\n2,z\n1,w\n"},
      {"a long key", "A(K int)\n" + long_a + "\nk\n", "B(W int, K int)\nx," + long_a + "\n"},
      {"product with a long row", "A(V int)\nx\n" + long_a + "\n", "B(W int)\n" + long_b + "\ny\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tabla a(0), b(0);
    load(a, c.a);
    load(b, c.b);
    const std::string written = written_join(a, b);
    EXPECT_EQ(written, nested_loop_join(a, b));
    EXPECT_EQ(written, print(a.join(b)));
  }

  Tabla a(0), b(0);
  a.set_sor({});
  a.set_sor({});
  b.set_sor({});
  EXPECT_EQ(written_join(a, b), "result(\n\n\n");
}

// Values of every length from 0 to 40 bytes, which are copied in moves of
// fixed sizes, through the reader, the join and the printer.
TEST(WriteJoin, CopiesValuesOfEveryShortLength) {
  const std::string kLetters = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
  std::string a_text = "A(K int, V int)\n", b_text = "B(K int, W int)\n",
              want = "result(K int, V int, W int)\n";
  for (int length = 0; length <= 40; ++length) {
    const std::string key = std::to_string(length);
    const std::string v = kLetters.substr(0, static_cast<std::size_t>(length));
    const std::string w = kLetters.substr(static_cast<std::size_t>(length));
    a_text += key + "," + v + "\n";
    b_text += key + "," + w + "\n";
    want += key + " " + v + " " + w + " \n";
  }
  want += "\n";
  Tabla a(0), b(0);
  load(a, a_text);
  load(b, b_text);
  EXPECT_EQ(written_join(a, b), want);
  EXPECT_EQ(print(a.join(b)), want);
}

// Rows of A whose values together pass the printer's buffer, on either side
// of it, each paired with several rows of B, among short ones.
TEST(WriteJoin, WritesRowsLongerThanItsBuffer) {
  std::string a_text = "A(K int, V int, X int)\n", b_text = "B(K int, W int)\nshort,w\n";
  for (const std::size_t length : {std::size_t{10}, std::size_t{65530}, std::size_t{65536},
                                   std::size_t{70000}, std::size_t{300000}}) {
    const std::string key = std::to_string(length);
    a_text += key + "," + std::string(length, 'v') + ",x\n";
    a_text += "short," + std::string(length / 2, 'u') + "," + std::string(length / 2, 'y') + "\n";
    b_text += key + ",w1\n" + key + "," + std::string(length, 'w') + "\n";
  }
  b_text += "short,z\n";
  Tabla a(0), b(0);
  load(a, a_text);
  load(b, b_text);
  const std::string want = nested_loop_join(a, b);
  EXPECT_EQ(written_join(a, b), want);
  EXPECT_EQ(print(a.join(b)), want);
}

// A table whose rows are `key` then `columns` values of random lengths from
// 0 to longest bytes (mostly short), as a job block.
std::string random_block(const std::string& title, int rows, int columns, std::size_t longest,
                         std::mt19937& random) {
  std::string text = title + "\n";
  std::uniform_int_distribution<std::size_t> short_length(0, 3), any_length(0, longest);
  for (int r = 0; r < rows; ++r) {
    text += std::to_string(r % 7);
    for (int j = 0; j < columns; ++j) {
      const std::size_t length = random() % 3 == 0 ? any_length(random) : short_length(random);
      text += "," + std::string(length, static_cast<char>('a' + (r + j) % 26));
    }
    text += "\n";
  }
  return text;
}

// Lines are laid out a column at a time, and a short value is copied in a
// move that may pass its end: lines of many values of 0 to 40 bytes, whose
// ends fall anywhere, must come out whole.
TEST(WriteJoin, WritesLinesOfManyShortValues) {
  std::mt19937 random(17);
  std::string a_title = "A(K int", b_title = "B(K int";
  for (int j = 0; j < 12; ++j) a_title += ", V" + std::to_string(j) + " int";
  for (int j = 0; j < 3; ++j) b_title += ", W" + std::to_string(j) + " int";
  // Lines of 20 values, all empty but one: their last values lie within a
  // move's length of the next line.
  std::string sparse_text = "C(K int";
  for (int j = 0; j < 20; ++j) sparse_text += ", X" + std::to_string(j) + " int";
  sparse_text += ")\n";
  for (int r = 0; r < 100; ++r) {
    sparse_text += std::to_string(r % 7);
    for (int j = 0; j < 20; ++j) {
      sparse_text +=
          "," + (j == r % 20 ? std::string(static_cast<std::size_t>(1 + r % 2), 'y') : "");
    }
    sparse_text += "\n";
  }
  // The pairs go out 1,024 at a time for lines of 16 values: these fill
  // one chunk exactly, and the rows of A after them pair with nothing.
  std::string filled_text = a_title + ")\n";
  for (int r = 0; r < 1029; ++r) {
    filled_text += (r < 1024 ? "1" : "2") + std::string(12, ',') + "\n";
  }
  struct Case {
    const char* name;
    std::string a, b;
  };
  const Case cases[] = {
      {"many values of 0 to 40 bytes", random_block(a_title + ")", 300, 12, 40, random),
       random_block(b_title + ")", 40, 3, 40, random)},
      {"lines ending in empty values", sparse_text, "B(K int, W int)\n1,\n2,w\n1,\n"},
      {"a last chunk of pairs that holds none", filled_text, b_title + ")\n1,x,y,z\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tabla a(0), b(0);
    load(a, c.a);
    load(b, c.b);
    const std::string want = nested_loop_join(a, b);
    EXPECT_EQ(written_join(a, b), want);
    EXPECT_EQ(print(a.join(b)), want);
  }
}

// Lines of a few values are copied line by line, with a loop for each
// count of values: every count up to where lines are laid out a column at
// a time, and one past it, with values of 0 to 40 bytes and, in some
// lines, values longer than a move or than the printer's buffer; on the
// side of B, whose rows come in any order, and in products.
TEST(WriteJoin, WritesNarrowLinesOfEveryWidth) {
  std::mt19937 random(19);
  for (int values = 1; values <= 10; ++values) {
    for (const std::size_t longest : {std::size_t{40}, std::size_t{70000}}) {
      SCOPED_TRACE("values " + std::to_string(values) + ", up to " + std::to_string(longest));
      // K, then a_columns values of A and b_columns of B.
      const int b_columns = values % 2;
      const int a_columns = values - 1 - b_columns;
      std::string a_title = "A(K int", b_title = "B(K int";
      for (int j = 0; j < a_columns; ++j) a_title += ", V" + std::to_string(j) + " int";
      for (int j = 0; j < b_columns; ++j) b_title += ", W" + std::to_string(j) + " int";
      // Few rows where values may be long, so that the reference stays
      // quick.
      const bool long_values = longest > 40;
      Tabla a(0), b(0);
      load(a, random_block(a_title + ")", long_values ? 14 : 300, a_columns, longest, random));
      load(b, random_block(b_title + ")", long_values ? 9 : 24, b_columns, longest, random));
      const std::string want = nested_loop_join(a, b);
      EXPECT_EQ(written_join(a, b), want);
      EXPECT_EQ(print(a.join(b)), want);

      Tabla c(0);
      load(c, random_block("C(X int)", 3, 0, longest, random));
      EXPECT_EQ(written_join(c, b), nested_loop_join(c, b));
    }
  }
}

// Lines of thousands of values, each longer than the printer's buffer, go
// out in runs of several lines; a line too long for any run, written value
// by value, and short lines come between them.
TEST(WriteJoin, WritesRunsOfLinesLongerThanItsBuffer) {
  std::mt19937 random(18);
  std::string title = "A(K int";
  for (int j = 0; j < 3000; ++j) title += ", V" + std::to_string(j) + " int";
  std::string a_text = random_block(title + ")", 24, 3000, 150, random);
  a_text += "3," + std::string(4500000, 'x') + std::string(2999, ',') + "\n";
  a_text += "4" + std::string(3000, ',') + "\n";
  a_text += random_block("", 8, 3000, 150, random).substr(1);
  Tabla a(0), b(0);
  load(a, a_text);
  load(b, "B(K int, W int)\n3,w\n4,\n3,v\n5,u\n");
  const std::string want = nested_loop_join(a, b);
  EXPECT_EQ(written_join(a, b), want);
  EXPECT_EQ(print(a.join(b)), want);
}

TEST(WriteJoin, RefusesAResultOverTheLimitBeforeWriting) {
  Tabla a(0), b(0);
  load(a, "A(K int)\n1\n2\n3\n");
  load(b, "B(W int)\nx\ny\n");
  std::ostringstream out;
  EXPECT_THROW(a.write_join(out, b, 11), LimitError);
  EXPECT_EQ(out.str(), "");
}

}  // namespace
