// natjoin-sql's value codes: what passes as it is, what is coded, and that
// the codes tell every two values apart. The folders it writes are checked
// whole, through DuckDB, by sql_bridge_test.py.

#include "sql_export.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

using namespace std::string_literals;

std::string code(const std::string& value) {
  std::string out;
  encode_value(out, value);
  return out;
}

TEST(ValueCode, KeepsWellFormedTextAndCodesTheRest) {
  const struct {
    std::string value;
    std::string code;
  } cases[] = {
      {"", ""},
      {"abc01x", "abc01x"},
      {"a b ", "a%20b%20"},
      {"%", "%25"},
      {"%41", "%2541"},
      {"\"q\"", "%22q%22"},
      {"a\\b", "a%5Cb"},
      {"\0"s, "%00"},
      {"a\rb\tc\x01\x7f", "a%0Db%09c%01%7F"},
      // Well-formed UTF-8 of two, three and four bytes stays.
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E", "\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E"},
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", "\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},
      // Bytes of no well-formed sequence are coded one by one: a lone lead
      // or continuation, overlong forms, surrogates, past U+10FFFF, cut off.
      {"\xFF\xFE", "%FF%FE"},
      {"\xC3", "%C3"},
      {"\x80x", "%80x"},
      {"\xC0\x80\xC1\xBF", "%C0%80%C1%BF"},
      {"\xE0\x80\x80", "%E0%80%80"},
      {"\xF0\x80\x80\x80", "%F0%80%80%80"},
      {"\xED\xA0\x80", "%ED%A0%80"},
      {"\xF4\x90\x80\x80\xF5", "%F4%90%80%80%F5"},
      {"\xE2\x82", "%E2%82"},
      {"\xE2\x82x\xC3\xA9", "%E2%82x\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code(c.value), c.code) << testing::PrintToString(c.value);
  }
}

// Decoding each "%XX" gives the value back, so two values have equal codes
// only when they are equal; and a code holds no byte that a CSV line or a
// result line would take for a separator or a line break.
TEST(ValueCode, DecodesToTheValueOnRandomBytes) {
  std::mt19937 random(5);
  std::uniform_int_distribution<int> length(0, 12);
  std::uniform_int_distribution<int> byte(0, 255);
  const auto hex = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
  for (int round = 0; round < 20000; ++round) {
    std::string value;
    for (int k = length(random); k > 0; --k) {
      // Half the time from the bytes around UTF-8's edges.
      const int b = byte(random);
      value += static_cast<char>(round % 2 == 0 ? b : 0x7E + b % 0x78);
    }
    const std::string coded = code(value);
    std::string decoded;
    for (std::size_t at = 0; at < coded.size(); ++at) {
      ASSERT_GT(static_cast<unsigned char>(coded[at]), 0x20) << testing::PrintToString(value);
      ASSERT_NE(coded[at], '\x7f');
      if (coded[at] == '%') {
        ASSERT_LT(at + 2, coded.size());
        decoded += static_cast<char>(hex(coded[at + 1]) * 16 + hex(coded[at + 2]));
        at += 2;
      } else {
        decoded += coded[at];
      }
    }
    ASSERT_EQ(decoded, value) << testing::PrintToString(value);
  }
}

}  // namespace
