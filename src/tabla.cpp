#include "tabla.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "buffers.h"
#include "bytes.h"
#include "row_matcher.h"
#include "row_printer.h"

// ---------------------------------------------------------------------------
// Storage and assignment

void Tabla::Clear() {
  azonosito.clear();
  arg_szama = 0;
  sorok_szama = 0;
  // Swapping with empty vectors gives the memory back; clear() would not.
  std::vector<Arg>().swap(args);
  std::vector<Column>().swap(oszlopok);
}

Tabla& Tabla::operator=(const Tabla& source) {
  if (this != &source) {
    // Copy first, so a failed allocation leaves this table as it was.
    std::vector<Arg> new_args = source.args;
    std::vector<Column> new_columns = source.oszlopok;
    Clear();
    args = std::move(new_args);
    oszlopok = std::move(new_columns);
    arg_szama = source.arg_szama;
    sorok_szama = source.sorok_szama;
  }
  azonosito = "result";
  return *this;
}

Tabla& Tabla::operator=(Tabla&& source) noexcept {
  if (this != &source) {
    args = std::move(source.args);
    oszlopok = std::move(source.oszlopok);
    arg_szama = source.arg_szama;
    sorok_szama = source.sorok_szama;
    source.Clear();
  }
  azonosito = "result";
  return *this;
}

void Tabla::count_new_row() {
  if (sorok_szama == std::numeric_limits<int>::max()) {
    throw std::length_error("a table cannot hold more than 2147483647 rows");
  }
  ++sorok_szama;
}

void Tabla::get_sor(int r, Row& row) const {
  const auto index = static_cast<std::size_t>(r);
  for (const Column& column : oszlopok) row.emplace_back(column[index]);
}

void Tabla::set_sor(const Row& row) {
  for (std::size_t i = 0; i < oszlopok.size(); ++i) {
    oszlopok[i].push_back(i < row.size() ? std::string_view(row[i]) : std::string_view());
  }
  count_new_row();
}

// ---------------------------------------------------------------------------
// Reading a table block

int arg_count(const std::string& line) {
  const auto commas = static_cast<std::size_t>(std::count(line.begin(), line.end(), ','));
  const auto most = static_cast<std::size_t>(std::numeric_limits<int>::max());
  return commas >= most ? std::numeric_limits<int>::max() : static_cast<int>(commas) + 1;
}

namespace {

// The number at the start of text as atoi reads it (white space, a sign,
// digits; 0 without digits), but held to the 32-bit range instead of
// overflowing.
std::int32_t parse_length(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) {
    ++pos;
  }
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  // Magnitude up to 2^31, which is INT32_MIN's; beyond it nothing changes.
  constexpr std::int64_t kLimit = std::int64_t{1} << 31;
  std::int64_t magnitude = 0;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
    magnitude = std::min(kLimit, magnitude * 10 + (text[pos] - '0'));
  }
  const std::int64_t value = negative ? -magnitude : magnitude;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// The length a type text declares: the number after its first "(" up to the
// next ")" (or the end), 0 when there is no "(".
std::int32_t declared_length(std::string_view type) {
  const std::size_t open = type.find('(');
  if (open == std::string_view::npos) return 0;
  std::string_view inside = type.substr(open + 1);
  return parse_length(inside.substr(0, inside.find(')')));
}

}  // namespace

void Tabla::arg_list(const std::string& header) {
  constexpr auto npos = std::string_view::npos;
  const std::size_t open = header.find('(');
  if (open == npos) {
    // Nothing is declared: every attribute keeps its default.
    azonosito = header;
    return;
  }
  azonosito = header.substr(0, open);
  std::string_view rest = std::string_view(header).substr(open + 1);
  for (Arg& attribute : args) {
    // A declaration ends at the next comma; the last one at its ")".
    const std::size_t comma = rest.find(',');
    const char end_mark = comma == npos ? ')' : ',';
    const std::size_t space = rest.find(' ');
    std::string_view type;
    if (space != npos) {
      const std::size_t end = rest.find(end_mark, space + 1);
      type = rest.substr(space + 1, end == npos ? npos : end - space - 1);
    }
    attribute = Arg(std::string(rest.substr(0, space)), declared_length(type));
    if (comma == npos) return;
    // Step over the comma and the space that should follow it.
    rest.remove_prefix(std::min(rest.size(), comma + 2));
  }
}

// Data lines are many and short: the reader's loop takes this function in
// whole, call and all.
NATJOIN_ALWAYS_INLINE void Tabla::add_data_line(std::string_view line) {
  const char* const end = line.data() + line.size();
  const char* value = line.data();
  // Held apart from the vector, which the stores into the columns could
  // otherwise change as far as the compiler can tell.
  Column* column = oszlopok.data();
  Column* const last = column + oszlopok.size();
  while (column != last) {
    const char* value_end = find_byte(value, end, ',');
    (column++)->push_back_padded(
        std::string_view(value, static_cast<std::size_t>(value_end - value)));
    if (value_end == end) break;
    value = value_end + 1;
  }
  // A short line: the attributes it gives no value for get empty ones.
  for (; column != last; ++column) column->push_back({});
  count_new_row();
}

bool Tabla::Feltolt(LineReader& lines) {
  Clear();
  std::string_view line;
  do {
    if (!lines.next(line)) return false;
  } while (line.empty());
  const std::string header(line);
  Set(arg_count(header));
  arg_list(header);
  while (lines.next(line) && !line.empty()) add_data_line(line);
  return true;
}

bool Tabla::Feltolt(std::istream& in) {
  const std::istream::sentry readable(in, true);
  if (!readable || in.rdbuf() == nullptr) {
    Clear();
    in.setstate(std::ios_base::failbit);
    return false;
  }
  LineReader lines(*in.rdbuf());
  const bool loaded = Feltolt(lines);
  if (lines.failed() || !lines.give_back()) in.setstate(std::ios_base::badbit);
  return loaded;
}

// ---------------------------------------------------------------------------
// Printing

std::ostream& operator<<(std::ostream& out, const Tabla& table) {
  RowPrinter text(out);
  text.put(table.add_azonosito());
  text.put('(');
  for (int i = 0; i < table.arg_szama; ++i) {
    const Tabla::Arg& attribute = table.args[static_cast<std::size_t>(i)];
    text.put(attribute.nev);
    if (attribute.hossz != 0) {
      text.put(" char(");
      text.put(std::to_string(attribute.hossz));
      text.put(')');
    } else {
      text.put(" int");
    }
    text.put(i + 1 == table.arg_szama ? ")\n" : ", ");
  }
  std::vector<const Column*> columns;
  for (const Column& column : table.oszlopok) columns.push_back(&column);
  text.put_rows(columns, 0, static_cast<std::size_t>(table.add_sorok_szama()));
  text.put('\n');
  text.flush();
  out.flush();
  return out;
}

// ---------------------------------------------------------------------------
// Joining

int Tabla::kozos_arg(const Tabla& b, PairList& pairs) const {
  pairs.clear();
  // This table's attributes ordered by length, then name, then index: those
  // equal to an attribute of b are one run, found by binary search, in index
  // order. A hash table would find them in linear time, but the names are
  // the job's own text, and a job could pick names that all share one
  // value of a fixed hash; sorting costs O((n + m) log n) comparisons
  // whatever the names.
  const auto compare = [](const Arg& x, const Arg& y) {
    if (x.hossz != y.hossz) return x.hossz < y.hossz ? -1 : 1;
    return x.nev.compare(y.nev);
  };
  std::vector<int> order(args.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  std::sort(order.begin(), order.end(), [&](int x, int y) {
    const int by_attribute =
        compare(args[static_cast<std::size_t>(x)], args[static_cast<std::size_t>(y)]);
    return by_attribute != 0 ? by_attribute < 0 : x < y;
  });
  for (int j = 0; j < b.arg_szama; ++j) {
    const Arg& wanted = b.args[static_cast<std::size_t>(j)];
    auto equal = std::lower_bound(order.begin(), order.end(), wanted, [&](int i, const Arg& arg) {
      return compare(args[static_cast<std::size_t>(i)], arg) < 0;
    });
    for (; equal != order.end() && args[static_cast<std::size_t>(*equal)] == wanted; ++equal) {
      pairs.push_back(*equal);
      pairs.push_back(j);
    }
  }
  return static_cast<int>(pairs.size() / 2);
}

bool Tabla::egyenlo(const Tabla& b, const PairList& pairs, int a, int b_row) const {
  const auto a_index = static_cast<std::size_t>(a);
  const auto b_index = static_cast<std::size_t>(b_row);
  for (std::size_t m = 0; m + 1 < pairs.size(); m += 2) {
    if (oszlopok[static_cast<std::size_t>(pairs[m])][a_index] !=
        b.oszlopok[static_cast<std::size_t>(pairs[m + 1])][b_index]) {
      return false;
    }
  }
  return true;
}

Tabla& Tabla::join(Tabla& b, long long max_values) const {
  return join_tables(*this, nullptr, b, max_values);
}

Tabla& Tabla::join_releasing(Tabla& b, long long max_values) {
  try {
    return join_tables(*this, this, b, max_values);
  } catch (...) {
    Clear();
    throw;
  }
}

Tabla& Tabla::join_tables(const Tabla& a, Tabla* release_a, Tabla& b, long long max_values) {
  PairList pairs;
  const int pair_count = a.kozos_arg(b, pairs);

  // B's attributes that some pair names are dropped from the result, each
  // once, however many of A's attributes it equals.
  std::vector<bool> b_is_common(b.args.size(), false);
  for (std::size_t m = 1; m < pairs.size(); m += 2) {
    b_is_common[static_cast<std::size_t>(pairs[m])] = true;
  }
  std::vector<int> b_kept;
  for (int j = 0; j < b.arg_szama; ++j) {
    if (!b_is_common[static_cast<std::size_t>(j)]) b_kept.push_back(j);
  }
  const std::size_t a_columns = a.args.size();
  const std::size_t result_columns = a_columns + b_kept.size();

  // The result's rows as (row of A, row of B), in nested-loop order.
  Buffer<RowIndex> a_rows, b_rows;
  {
    const auto a_count = static_cast<std::size_t>(a.sorok_szama);
    const auto b_count = static_cast<std::size_t>(b.sorok_szama);
    Matches matches;
    if (pair_count == 0) {
      matches = all_pairs(a_count, b_count);
    } else {
      KeyColumns a_keys, b_keys;
      for (std::size_t m = 0; m < pairs.size(); m += 2) {
        a_keys.push_back(&a.oszlopok[static_cast<std::size_t>(pairs[m])]);
        b_keys.push_back(&b.oszlopok[static_cast<std::size_t>(pairs[m + 1])]);
      }
      matches = key_matches(a_keys, a_count, b_keys, b_count);
    }
    const std::uint64_t result_rows = matches.pairs;
    if (result_rows > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
      throw std::length_error("the join result would have " + std::to_string(result_rows) +
                              " rows, more than a table holds");
    }
    if (result_columns != 0 &&
        result_rows > static_cast<unsigned long long>(max_values) / result_columns) {
      throw std::length_error("the join result would hold more than " + std::to_string(max_values) +
                              " values");
    }
    list_pairs(matches, a_rows, b_rows);
  }

  Tabla result(0);
  result.args = a.args;
  for (int j : b_kept) result.args.push_back(b.args[static_cast<std::size_t>(j)]);
  result.arg_szama = static_cast<int>(result_columns);
  result.sorok_szama = static_cast<int>(a_rows.size());
  result.oszlopok.resize(result_columns);

  // The result is built column by column, and a column of B (or of a
  // released A) is let go as soon as nothing more is taken from it, so that
  // the result and its sources are never held in full at the same time.
  // B's columns are kept while A is B itself.
  const bool release_b = &b != &a;
  try {
    if (release_b) {
      for (std::size_t j = 0; j < b_is_common.size(); ++j) {
        if (b_is_common[j]) b.oszlopok[j] = Column();
      }
    }
    for (std::size_t kept = 0; kept < b_kept.size(); ++kept) {
      Column& source = b.oszlopok[static_cast<std::size_t>(b_kept[kept])];
      result.oszlopok[a_columns + kept].append_gather(source, b_rows.data(), b_rows.size());
      if (release_b) source = Column();
    }
    Buffer<RowIndex>().swap(b_rows);
    for (std::size_t i = 0; i < a_columns; ++i) {
      result.oszlopok[i].append_gather(a.oszlopok[i], a_rows.data(), a_rows.size());
      if (release_a != nullptr) release_a->oszlopok[i] = Column();
    }
  } catch (...) {
    // A table with some columns let go is no table: empty it.
    if (release_b) b.Clear();
    throw;
  }
  if (release_a != nullptr) release_a->Clear();

  b = std::move(result);
  return b;
}
