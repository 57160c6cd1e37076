#ifndef NATJOIN_TESTS_RANDOM_TABLES_H_
#define NATJOIN_TESTS_RANDOM_TABLES_H_

// Random table blocks for the join tests, and the jobs made of them that
// the bridge test runs through DuckDB (sql_random_jobs.cpp): the same
// blocks, drawn in the same order from the same seeds.

#include <random>
#include <string>
#include <vector>

// A random block: one to three attributes from a small pool (repeats
// allowed), up to a dozen rows of values from a small set, so that keys
// collide, repeat and differ only by a leading zero or a space, and one
// value keys are short (up to seven bytes) or long.
inline std::string random_block(std::mt19937& random, const char* name) {
  static const char* const kAttributes[] = {"K int", "K char(3)", "L int", "M int"};
  static const std::string kValues[] = {
      "1", "2", "01", "", "x", "x ", std::string("x\0", 2), "abcdefg", "abcdefgh", "abcdefgh "};
  std::uniform_int_distribution<int> attribute_count(1, 3), row_count(0, 12);
  std::uniform_int_distribution<std::size_t> pick_attribute(0, 3), pick_value(0, 9);
  const int attributes = attribute_count(random);
  std::string block = std::string(name) + "(";
  for (int k = 0; k < attributes; ++k) {
    block += kAttributes[pick_attribute(random)];
    block += k + 1 == attributes ? ")\n" : ", ";
  }
  for (int rows = row_count(random); rows > 0; --rows) {
    for (int k = 0; k < attributes; ++k) {
      block += kValues[pick_value(random)];
      block += k + 1 == attributes ? "\n" : ",";
    }
  }
  return block;
}

// The block of text with only its header and first data line, if any.
inline std::string first_row_of(const std::string& block) {
  const std::size_t header_end = block.find('\n');
  const std::size_t row_end = block.find('\n', header_end + 1);
  return row_end == std::string::npos ? block : block.substr(0, row_end + 1);
}

// A chain of random blocks as a job folds them: a table T, then two to six
// tables U, each cut to its first row now and then.
inline std::vector<std::string> random_chain(std::mt19937& random) {
  std::uniform_int_distribution<int> length(2, 6), one_row(0, 2);
  std::vector<std::string> blocks{random_block(random, "T")};
  for (int step = length(random); step > 0; --step) {
    std::string block = random_block(random, "U");
    if (one_row(random) == 0) block = first_row_of(block);
    blocks.push_back(std::move(block));
  }
  return blocks;
}

#endif  // NATJOIN_TESTS_RANDOM_TABLES_H_
