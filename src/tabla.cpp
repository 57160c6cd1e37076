#include "tabla.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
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

std::size_t Tabla::Feltolt(LineReader& lines) {
  Clear();
  std::string_view line;
  do {
    if (!lines.next(line)) return 0;
  } while (line.empty());
  const std::size_t header_line = lines.line_number();
  const std::string header(line);
  Set(arg_count(header));
  arg_list(header);
  while (lines.next(line) && !line.empty()) add_data_line(line);
  for (Column& column : oszlopok) column.release_unused();
  return header_line;
}

bool Tabla::Feltolt(std::istream& in) {
  const std::istream::sentry readable(in, true);
  if (!readable || in.rdbuf() == nullptr) {
    Clear();
    in.setstate(std::ios_base::failbit);
    return false;
  }
  LineReader lines(*in.rdbuf());
  const bool loaded = Feltolt(lines) != 0;
  if (lines.failed() || !lines.give_back()) in.setstate(std::ios_base::badbit);
  return loaded;
}

// ---------------------------------------------------------------------------
// Printing

namespace {

// The title line: the header as the reader accepts it. Without attributes
// it is the name and "(" alone.
void put_title(RowPrinter& text, const std::string& name, const std::vector<Tabla::Arg>& args) {
  text.put(name);
  text.put('(');
  for (std::size_t i = 0; i < args.size(); ++i) {
    text.put(args[i].nev);
    if (args[i].hossz != 0) {
      text.put(" char(");
      text.put(std::to_string(args[i].hossz));
      text.put(')');
    } else {
      text.put(" int");
    }
    text.put(i + 1 == args.size() ? ")\n" : ", ");
  }
}

std::vector<const Column*> columns_of(const std::vector<Column>& columns) {
  std::vector<const Column*> pointers;
  pointers.reserve(columns.size());
  for (const Column& column : columns) pointers.push_back(&column);
  return pointers;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const Tabla& table) {
  RowPrinter text(out);
  put_title(text, table.add_azonosito(), table.args);
  text.put_rows(columns_of(table.oszlopok), 0, static_cast<std::size_t>(table.add_sorok_szama()));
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

struct Tabla::JoinPlan {
  // B's attributes that some pair names are dropped from the result, each
  // once, however many of A's attributes it equals.
  std::vector<bool> b_is_common;
  // B's attributes that stay, in order.
  std::vector<int> b_kept;
  // The result's attributes: A's, then B's kept ones.
  std::vector<Arg> result_args;
  Matches matches;
};

namespace {

void check_value_limit(std::uint64_t rows, std::size_t columns, long long max_values) {
  if (columns != 0 && rows > static_cast<unsigned long long>(max_values) / columns) {
    throw std::length_error("the join result would hold more than " + std::to_string(max_values) +
                            " values");
  }
}

// "38.4 GB", "254.3 MB", "0.2 kB": a size in memory, for a message.
std::string size_text(std::uint64_t bytes) {
  const double size = static_cast<double>(bytes);
  char text[32];
  if (size >= 1e9) {
    std::snprintf(text, sizeof text, "%.1f GB", size / 1e9);
  } else if (size >= 1e6) {
    std::snprintf(text, sizeof text, "%.1f MB", size / 1e6);
  } else {
    std::snprintf(text, sizeof text, "%.1f kB", size / 1e3);
  }
  return text;
}

}  // namespace

namespace {

// Calls visit(r, size of value r) for rows 0 to rows - 1 of column.
template <typename Visit>
void for_each_value_size(const Column& column, std::size_t rows, Visit visit) {
  if (column.is_wide()) {
    for (std::size_t r = 0; r < rows; ++r) visit(r, column.bytes_between(r, r + 1));
    return;
  }
  const Column::NarrowView values = column.narrow_view();
  for (std::size_t r = 0; r < rows; ++r) visit(r, values.size(r));
}

}  // namespace

std::uint64_t Tabla::held_size(const Tabla& a, const Tabla& b, const JoinPlan& plan) {
  const Matches& matches = plan.matches;
  // Every row of A gives its values to each of its pairs.
  std::uint64_t bytes = 0;
  for (const Column& column : a.oszlopok) {
    for_each_value_size(column, matches.a_rows(), [&](std::size_t r, std::size_t size) {
      bytes += std::uint64_t{matches.span(r).count} * size;
    });
  }
  // B's kept values: their bytes in each row, then up to each place of the
  // match list, so that each row of A's share of them is one subtraction.
  // Plain vectors: the heap keeps what they free for the next join, where
  // large buffers would take fresh pages each time.
  std::vector<std::uint64_t> b_row_bytes(static_cast<std::size_t>(b.sorok_szama), 0);
  for (int j : plan.b_kept) {
    for_each_value_size(b.oszlopok[static_cast<std::size_t>(j)], b_row_bytes.size(),
                        [&](std::size_t r, std::size_t size) { b_row_bytes[r] += size; });
  }
  std::vector<std::uint64_t> b_bytes_before(matches.b_rows.size() + 1, 0);
  for (std::size_t k = 0; k < matches.b_rows.size(); ++k) {
    b_bytes_before[k + 1] = b_bytes_before[k] + b_row_bytes[matches.b_rows[k]];
  }
  for (std::size_t r = 0; r < matches.a_rows(); ++r) {
    const Matches::Span span = matches.span(r);
    bytes += b_bytes_before[span.first + span.count] - b_bytes_before[span.first];
  }
  // Each value takes an offset too, and each row a place in the two lists
  // of row pairs while the result is gathered.
  const std::uint64_t columns = plan.result_args.size();
  const std::uint64_t offset_size = bytes > UINT32_MAX ? 8 : 4;
  return bytes + matches.pairs * (columns * offset_size + 2 * sizeof(RowIndex)) +
         columns * (kValuePadding + offset_size);
}

Tabla::JoinPlan Tabla::plan_join(const Tabla& a, const Tabla& b) {
  JoinPlan plan;
  PairList pairs;
  const int pair_count = a.kozos_arg(b, pairs);
  plan.b_is_common.assign(b.args.size(), false);
  for (std::size_t m = 1; m < pairs.size(); m += 2) {
    plan.b_is_common[static_cast<std::size_t>(pairs[m])] = true;
  }
  plan.result_args = a.args;
  for (int j = 0; j < b.arg_szama; ++j) {
    if (plan.b_is_common[static_cast<std::size_t>(j)]) continue;
    plan.b_kept.push_back(j);
    plan.result_args.push_back(b.args[static_cast<std::size_t>(j)]);
  }

  const auto a_rows = static_cast<std::size_t>(a.sorok_szama);
  const auto b_rows = static_cast<std::size_t>(b.sorok_szama);
  if (pair_count == 0) {
    plan.matches = all_pairs(a_rows, b_rows);
  } else {
    KeyColumns a_keys, b_keys;
    for (std::size_t m = 0; m < pairs.size(); m += 2) {
      a_keys.push_back(&a.oszlopok[static_cast<std::size_t>(pairs[m])]);
      b_keys.push_back(&b.oszlopok[static_cast<std::size_t>(pairs[m + 1])]);
    }
    plan.matches = key_matches(a_keys, a_rows, b_keys, b_rows);
  }
  return plan;
}

void Tabla::write_join(std::ostream& out, const Tabla& b, long long max_values) const {
  const JoinPlan plan = plan_join(*this, b);
  check_value_limit(plan.matches.pairs, plan.result_args.size(), max_values);
  RowPrinter text(out);
  put_title(text, "result", plan.result_args);
  std::vector<const Column*> b_columns;
  for (int j : plan.b_kept) b_columns.push_back(&b.oszlopok[static_cast<std::size_t>(j)]);
  text.put_pairs(columns_of(oszlopok), b_columns, plan.matches);
  text.put('\n');
  text.flush();
  out.flush();
}

Tabla& Tabla::join(Tabla& b, const JoinLimits& limits) const {
  return join_tables(*this, nullptr, b, limits);
}

Tabla& Tabla::join_releasing(Tabla& b, const JoinLimits& limits) {
  try {
    return join_tables(*this, this, b, limits);
  } catch (...) {
    Clear();
    throw;
  }
}

Tabla& Tabla::join_tables(const Tabla& a, Tabla* release_a, Tabla& b, const JoinLimits& limits) {
  // The result's rows as (row of A, row of B), in nested-loop order.
  Buffer<RowIndex> a_rows, b_rows;
  JoinPlan plan = plan_join(a, b);
  const std::size_t a_columns = a.args.size();
  const std::size_t result_columns = plan.result_args.size();
  const std::uint64_t result_rows = plan.matches.pairs;
  if (result_rows > static_cast<std::uint64_t>(std::max(limits.max_rows, 0))) {
    throw std::length_error("the join result would have " + std::to_string(result_rows) +
                            " rows, more than a table holds");
  }
  check_value_limit(result_rows, result_columns, limits.max_values);
  if (limits.available_memory != nullptr) {
    const std::uint64_t need = held_size(a, b, plan);
    const std::uint64_t available = limits.available_memory();
    if (need > available) {
      throw std::length_error("the join of " + a.azonosito + " and " + b.azonosito +
                              " would need " + size_text(need) + " of memory, " +
                              size_text(available) + " are available");
    }
  }
  list_pairs(plan.matches, a_rows, b_rows);
  plan.matches = Matches();

  Tabla result(0);
  result.args = std::move(plan.result_args);
  result.arg_szama = static_cast<int>(result_columns);
  result.sorok_szama = static_cast<int>(result_rows);
  result.oszlopok.resize(result_columns);

  // The result is built column by column, and a column of B (or of a
  // released A) is let go as soon as nothing more is taken from it, so that
  // the result and its sources are never held in full at the same time.
  // B's columns are kept while A is B itself.
  const bool release_b = &b != &a;
  try {
    if (release_b) {
      for (std::size_t j = 0; j < plan.b_is_common.size(); ++j) {
        if (plan.b_is_common[j]) b.oszlopok[j] = Column();
      }
    }
    for (std::size_t kept = 0; kept < plan.b_kept.size(); ++kept) {
      Column& source = b.oszlopok[static_cast<std::size_t>(plan.b_kept[kept])];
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
  for (Column& column : result.oszlopok) column.release_unused();

  b = std::move(result);
  return b;
}
