#ifndef NATJOIN_TESTS_REFERENCE_JOIN_H_
#define NATJOIN_TESTS_REFERENCE_JOIN_H_

// A plain model of natjoin, to check it against: tables as lists of
// strings, the join as a nested loop over every pair of rows, and a whole
// job read line by line with the README's rules, written for clarity and not
// for speed. The unit tests compare the join with it; the fuzz target
// compares whole reports.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tabla.h"

namespace reference {

struct Attribute {
  std::string name;
  std::int32_t length = 0;  // 0 for int
  bool operator==(const Attribute& other) const {
    return name == other.name && length == other.length;
  }
};

struct Table {
  std::string name;
  std::vector<Attribute> attributes;
  std::vector<std::vector<std::string>> rows;
};

inline Table plain_table(const Tabla& table) {
  Table plain;
  plain.name = table.add_azonosito();
  for (int i = 0; i < table.add_arg_szama(); ++i) {
    plain.attributes.push_back({table.attribute(i).nev, table.attribute(i).hossz});
  }
  for (int r = 0; r < table.add_sorok_szama(); ++r) {
    std::vector<std::string> row;
    for (int i = 0; i < table.add_arg_szama(); ++i) {
      row.emplace_back(table.column(i)[static_cast<std::size_t>(r)]);
    }
    plain.rows.push_back(std::move(row));
  }
  return plain;
}

// Every pair (i, j) of an attribute i of a equal to an attribute j of b.
inline std::vector<std::pair<std::size_t, std::size_t>> equal_attributes(const Table& a,
                                                                         const Table& b) {
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (std::size_t j = 0; j < b.attributes.size(); ++j) {
    for (std::size_t i = 0; i < a.attributes.size(); ++i) {
      if (a.attributes[i] == b.attributes[j]) pairs.emplace_back(i, j);
    }
  }
  return pairs;
}

// The natural join of a and b, named "result": every pair of a row of a
// and a row of b, in that order, whose values agree on every pair of equal
// attributes; all of a's attributes, then those of b that equal none of a's.
// With no equal attributes, every pair agrees: the product. Nothing where
// the result would hold more than max_values values: the loop stops there,
// so that a result too large to check costs no more than the limit.
inline std::optional<Table> nested_loop_join(const Table& a, const Table& b,
                                             std::size_t max_values) {
  const std::vector<std::pair<std::size_t, std::size_t>> pairs = equal_attributes(a, b);
  std::vector<bool> b_common(b.attributes.size(), false);
  for (const auto& pair : pairs) b_common[pair.second] = true;
  Table result{"result", a.attributes, {}};
  for (std::size_t j = 0; j < b.attributes.size(); ++j) {
    if (!b_common[j]) result.attributes.push_back(b.attributes[j]);
  }
  for (const auto& a_row : a.rows) {
    for (const auto& b_row : b.rows) {
      const bool match = std::all_of(pairs.begin(), pairs.end(), [&](const auto& pair) {
        return a_row[pair.first] == b_row[pair.second];
      });
      if (!match) continue;
      if ((result.rows.size() + 1) * result.attributes.size() > max_values) return std::nullopt;
      std::vector<std::string> row = a_row;
      for (std::size_t j = 0; j < b_row.size(); ++j) {
        if (!b_common[j]) row.push_back(b_row[j]);
      }
      result.rows.push_back(std::move(row));
    }
  }
  return result;
}

inline Table nested_loop_join(const Table& a, const Table& b) {
  return *nested_loop_join(a, b, SIZE_MAX);
}

// A table as the report prints it: its header, a line per row with a space
// after each value, and an empty line.
inline std::string printed(const Table& table) {
  std::string text = table.name + "(";
  for (std::size_t k = 0; k < table.attributes.size(); ++k) {
    const Attribute& attribute = table.attributes[k];
    text += attribute.name;
    text += attribute.length == 0 ? " int" : " char(" + std::to_string(attribute.length) + ")";
    text += k + 1 == table.attributes.size() ? ")\n" : ", ";
  }
  for (const auto& row : table.rows) {
    for (const std::string& value : row) text += value + " ";
    text += "\n";
  }
  return text + "\n";
}

// The lines of a job: each ends at a line feed, which is not part of it,
// and drops a carriage return right before that line feed; the last may end
// at the end of the text instead.
inline std::vector<std::string> job_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    if (feed == std::string_view::npos) {
      lines.emplace_back(text);
      break;
    }
    std::string_view line = text.substr(0, feed);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    text.remove_prefix(feed + 1);
  }
  return lines;
}

// A declared length: the number after the type's first "(" as atoi reads
// it (white space, a sign, digits), held to the 32-bit range; 0 without "(".
inline std::int32_t declared_length(std::string_view type) {
  const std::size_t open = type.find('(');
  if (open == std::string_view::npos) return 0;
  std::string_view text = type.substr(open + 1);
  text = text.substr(0, text.find(')'));
  std::size_t k = 0;
  while (k < text.size() && (text[k] == ' ' || (text[k] >= '\t' && text[k] <= '\r'))) ++k;
  bool negative = false;
  if (k < text.size() && (text[k] == '+' || text[k] == '-')) negative = text[k++] == '-';
  std::int64_t magnitude = 0;
  for (; k < text.size() && text[k] >= '0' && text[k] <= '9'; ++k) {
    magnitude = std::min<std::int64_t>(magnitude * 10 + (text[k] - '0'), std::int64_t{1} << 32);
  }
  const std::int64_t value = negative ? -magnitude : magnitude;
  return static_cast<std::int32_t>(
      std::max<std::int64_t>(INT32_MIN, std::min<std::int64_t>(INT32_MAX, value)));
}

// A header as natjoin reads it, well formed or not: one attribute per
// comma, plus one; each declaration starts two characters after the comma
// before it, its name runs up to the next space and its type from there to
// the next comma (the last one's to the ")"). Declarations with nothing
// left to read, and all of them without a "(", are unnamed ints.
inline Table header_table(const std::string& header) {
  Table table;
  std::size_t commas = 0;
  for (char c : header) commas += c == ',';
  table.attributes.resize(commas + 1);
  const std::size_t open = header.find('(');
  if (open == std::string::npos) {
    table.name = header;
    return table;
  }
  table.name = header.substr(0, open);
  std::string_view rest = std::string_view(header).substr(open + 1);
  for (Attribute& attribute : table.attributes) {
    const std::size_t comma = rest.find(',');
    const std::size_t space = rest.find(' ');
    attribute.name = std::string(rest.substr(0, space));
    if (space != std::string_view::npos) {
      const std::size_t end = rest.find(comma == std::string_view::npos ? ')' : ',', space + 1);
      attribute.length = declared_length(
          rest.substr(space + 1, end == std::string_view::npos ? end : end - space - 1));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(std::min(rest.size(), comma + 2));
  }
  return table;
}

// A data line's values: split at every comma, the missing ones empty, the
// extra ones dropped.
inline std::vector<std::string> data_row(std::string_view line, std::size_t attributes) {
  std::vector<std::string> row;
  for (;;) {
    const std::size_t comma = line.find(',');
    if (row.size() < attributes) row.emplace_back(line.substr(0, comma));
    if (comma == std::string_view::npos) break;
    line.remove_prefix(comma + 1);
  }
  row.resize(attributes);
  return row;
}

struct Report {
  // The report as far as it goes: whole when the job is complete.
  std::string text;
  // False when the job holds fewer blocks than its job line announces.
  bool complete = false;
};

// The report of a whole job, or nothing when one of its tables holds more
// than max_pairs values, or one of its joins would look at more than
// max_pairs row pairs, compare more than max_comparisons values (a pair of
// rows compares one for each pair of equal attributes), or make more than
// max_values values: that keeps the model's tables small and the nested
// loop quick.
inline std::optional<Report> job_report(std::string_view job, std::size_t max_pairs,
                                        std::size_t max_comparisons, std::size_t max_values) {
  const std::vector<std::string> lines = job_lines(job);
  Report report;
  const std::string job_line = lines.empty() ? std::string() : lines[0];
  report.text = job_line + "\n\n";
  std::size_t announced = 1;
  for (char c : job_line) announced += c == ',';
  std::size_t next = 1;
  std::optional<Table> folded;
  for (std::size_t found = 0; found < announced; ++found) {
    while (next < lines.size() && lines[next].empty()) ++next;
    if (next >= lines.size()) return report;
    Table table = header_table(lines[next++]);
    for (; next < lines.size() && !lines[next].empty(); ++next) {
      if ((table.rows.size() + 1) * table.attributes.size() > max_pairs) return std::nullopt;
      table.rows.push_back(data_row(lines[next], table.attributes.size()));
    }
    report.text += printed(table);
    if (announced == 1) {
      report.text += printed(table);
      report.complete = true;
      return report;
    }
    if (!folded) {
      folded = std::move(table);
      continue;
    }
    const std::size_t row_pairs = folded->rows.size() * table.rows.size();
    if (row_pairs > max_pairs) return std::nullopt;
    if (row_pairs * equal_attributes(*folded, table).size() > max_comparisons) {
      return std::nullopt;
    }
    folded = nested_loop_join(*folded, table, max_values);
    if (!folded) return std::nullopt;
  }
  report.text += printed(*folded);
  report.complete = true;
  return report;
}

}  // namespace reference

#endif  // NATJOIN_TESTS_REFERENCE_JOIN_H_
