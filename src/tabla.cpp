#include "tabla.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>
#include <memory>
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
  args.clear();
  oszlopok.clear();
}

Tabla& Tabla::operator=(const Tabla& source) {
  if (this != &source) {
    // Copy first, so a failed allocation leaves this table as it was.
    AttributeList new_args = source.args;
    TableColumns new_columns = source.oszlopok;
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
  if (static_cast<RowIndex>(sorok_szama) == kMaxRows) {
    throw LimitError("a table cannot hold more than " + std::to_string(kMaxRows) + " rows");
  }
  ++sorok_szama;
}

void Tabla::get_sor(int r, Row& row) const {
  const auto index = static_cast<std::size_t>(r);
  for (std::size_t i = 0; i < args.size(); ++i) row.emplace_back(value(i, index));
}

void Tabla::set_sor(const Row& row) {
  std::vector<Column>& columns = separate();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    columns[i].push_back(i < row.size() ? std::string_view(row[i]) : std::string_view());
  }
  count_new_row();
}

// ---------------------------------------------------------------------------
// Reading a table block

namespace {

// Data lines of this many bytes or more are stored by add_long_line.
constexpr std::size_t kLongLine = std::size_t{32} << 20;

}  // namespace

int arg_count(std::string_view line) {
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

void Tabla::arg_list(std::string_view header) {
  constexpr auto npos = std::string_view::npos;
  const std::size_t open = header.find('(');
  if (open == npos) {
    // Nothing is declared: every attribute keeps its default.
    azonosito = header;
    return;
  }
  azonosito.assign(header, 0, open);
  // The names are slices of the header, which the attributes copy: where
  // they overlap, they share their bytes.
  std::string_view rest = header.substr(open + 1);
  args.set_names([&rest](std::string_view& name, std::int32_t& length) {
    // A declaration ends at the next comma; the last one at its ")".
    const std::size_t comma = rest.find(',');
    const char end_mark = comma == npos ? ')' : ',';
    const std::size_t space = rest.find(' ');
    std::string_view type;
    if (space != npos) {
      const std::size_t end = rest.find(end_mark, space + 1);
      type = rest.substr(space + 1, end == npos ? npos : end - space - 1);
    }
    name = rest.substr(0, space);
    length = declared_length(type);
    if (comma == npos) return false;
    // Step over the comma and the space that should follow it.
    rest.remove_prefix(std::min(rest.size(), comma + 2));
    return true;
  });
}

namespace {

// Cuts a data line at its commas into a value for each column, in order,
// each stored by store(column, value): values past the last column are
// dropped, and the columns that a short line gives no value get empty ones.
template <typename Store>
NATJOIN_ALWAYS_INLINE void store_values(std::string_view line, std::vector<Column>& columns,
                                        Store store) {
  const char* const end = line.data() + line.size();
  const char* value = line.data();
  // Held apart from the vector, which the stores into the columns could
  // otherwise change as far as the compiler can tell.
  Column* column = columns.data();
  Column* const last = column + columns.size();
  while (column != last) {
    const char* value_end = find_byte(value, end, ',');
    store(*column++, std::string_view(value, static_cast<std::size_t>(value_end - value)));
    if (value_end == end) break;
    value = value_end + 1;
  }
  for (; column != last; ++column) column->push_back({});
}

}  // namespace

// Data lines are many and short: the reader's loop takes this function in
// whole, call and all.
NATJOIN_ALWAYS_INLINE void Tabla::add_data_line(std::string_view line) {
  store_values(line, oszlopok.groups().front().columns(),
               [](Column& column, std::string_view value)
                   NATJOIN_ALWAYS_INLINE_LAMBDA { column.push_back_padded(value); });
  count_new_row();
}

NATJOIN_NEVER_INLINE void Tabla::add_long_line(std::string_view line, LineReader& lines) {
  // The line is let go a few megabytes at a time, as far as its values are
  // stored: what lies before `released` has gone back already.
  const char* released = line.data();
  const auto stored = [&](const char* up_to) {
    if (static_cast<std::size_t>(up_to - released) < Column::kPiece) return;
    lines.release(std::string_view(released, static_cast<std::size_t>(up_to - released)));
    released = up_to;
  };
  store_values(line, oszlopok.groups().front().columns(),
               [&](Column& column, std::string_view value) {
                 if (value.size() >= Column::kPiece) {
                   column.push_back_in_pieces(value, stored);
                 } else {
                   column.push_back_padded(value);
                   stored(value.data() + value.size());
                 }
               });
  count_new_row();
}

namespace {

// Data lines of a wide table, copied together, so that their values are
// stored a column at a time: each column's buffers, and the column itself,
// are then reached once a batch, not once a line, which for thousands of
// columns is the difference between the cache and the memory.
class LineBatch {
 public:
  // Tables of at least this many columns are loaded in batches.
  static constexpr std::size_t kWideTable = 256;
  // A batch is stored once it holds kMostLines lines, or before a line
  // would take it past its room: at most kMostBytes bytes, and room for
  // twice kMostLines lines of the length of its first line. A line of
  // kMostBytes or more is stored by itself, without a copy.
  static constexpr std::size_t kMostLines = 64;
  static constexpr std::size_t kMostBytes = kLongLine;

  // Adds a line, which must fit (see fits) and be shorter than kMostBytes.
  void add(std::string_view line);
  // Whether the line fits in the batch beside the lines it holds, with
  // the padding that store adds: an empty batch takes any line.
  bool fits(std::string_view line) const {
    return text_.empty() || text_.size() + line.size() + kValuePadding <= text_.capacity();
  }
  std::size_t lines() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  // Whether the batch is as large as it gets before it is stored.
  bool full() const { return ends_.size() >= kMostLines || text_.size() >= kMostBytes; }
  // Stores the values of the lines, cut at commas, into column_of(0) to
  // column_of(count - 1), line after line into each column: values past the
  // last column are dropped, and the columns past a short line's last
  // value get empty ones. The batch is left empty. column_of may give one
  // column for all, which then holds the values column after column.
  template <typename ColumnOf>
  void store(std::size_t count, ColumnOf column_of);

 private:
  // The lines one after the other; line l ends at ends_[l] and begins
  // where line l - 1 ends.
  std::vector<char> text_;
  std::vector<std::size_t> ends_;
  // While the lines are stored: where each line's next value begins.
  std::vector<const char*> cursors_;
};

void LineBatch::add(std::string_view line) {
  if (text_.empty() && line.size() + kValuePadding > text_.capacity()) {
    // The text takes its room at once, while it holds nothing, and is
    // stored before a line would pass it: grown as it fills, it would hold
    // its old bytes and its new ones at the same time. The room follows
    // the lines, so that a table of short wide lines (one of a chain of
    // thousands) takes 64 KiB, not kMostBytes.
    constexpr std::size_t kLeastRoom = std::size_t{64} << 10;
    const std::size_t room =
        std::min(kMostBytes, std::max(2 * kMostLines * line.size(), kLeastRoom));
    std::vector<char>().swap(text_);
    text_.reserve(room + kValuePadding);
  }
  text_.insert(text_.end(), line.begin(), line.end());
  ends_.push_back(text_.size());
}

template <typename ColumnOf>
void LineBatch::store(std::size_t count, ColumnOf column_of) {
  const std::size_t bytes = text_.size();
  // The last line keeps the padding contract too.
  text_.resize(bytes + kValuePadding, '\0');
  cursors_.resize(ends_.size());
  // Held apart from the vectors, which the stores into the columns could
  // otherwise change as far as the compiler can tell.
  const char* const text = text_.data();
  const std::size_t lines = ends_.size();
  const std::size_t* const ends = ends_.data();
  const char** const cursors = cursors_.data();
  for (std::size_t l = 0; l < lines; ++l) cursors[l] = text + (l == 0 ? 0 : ends[l - 1]);
  for (std::size_t i = 0; i < count; ++i) {
    Column* const column = &column_of(i);
    for (std::size_t l = 0; l < lines; ++l) {
      // A line whose values are all stored has its cursor past its end:
      // a short line gives empty values to the columns after its last.
      const char* const end = text + ends[l];
      const char* const value = cursors[l];
      if (value > end) {
        column->push_back({});
        continue;
      }
      const char* const value_end = find_byte(value, end, ',');
      column->push_back_padded(
          std::string_view(value, static_cast<std::size_t>(value_end - value)));
      cursors[l] = value_end + 1;
    }
  }
  text_.clear();
  ends_.clear();
}

}  // namespace

// The loop of a narrow table's lines has a function of its own, laid out
// for itself rather than around the reading of the header before it.
NATJOIN_NEVER_INLINE void Tabla::add_data_lines(LineReader& lines) {
  std::string_view line;
  for (;;) {
    // One test for the two lines that the loop leaves: the empty one that
    // ends the block, whose size less one wraps around, and a long one.
    bool more = false;
    while ((more = lines.next(line)) && line.size() - 1 < kLongLine - 1) add_data_line(line);
    if (!more || line.empty()) return;
    add_long_line(line, lines);
  }
}

NATJOIN_NEVER_INLINE void Tabla::add_data_lines_in_batches(LineReader& lines) {
  // The columns are made with the first lines stored into them: a table
  // whose lines all fit in its first batch, and are few, lies in a block.
  std::vector<Column>& separate = oszlopok.groups().front().columns();
  const auto make_columns = [&] {
    if (separate.size() != args.size()) separate.resize(args.size());
  };
  LineBatch batch;
  const auto store = [&] {
    make_columns();
    sorok_szama += static_cast<int>(batch.lines());
    Column* const columns = separate.data();
    batch.store(separate.size(), [columns](std::size_t i) -> Column& { return columns[i]; });
  };
  std::string_view line;
  while (lines.next(line) && !line.empty()) {
    // The line that passes the row limit goes in as add_data_line takes
    // it, after the rows before it, and is refused as it refuses it; so
    // does a line as long as a batch, which is not copied.
    if (batch.lines() == kMaxRows - static_cast<RowIndex>(sorok_szama) ||
        line.size() >= LineBatch::kMostBytes) {
      if (!batch.empty()) store();
      make_columns();
      if (line.size() < kLongLine) {
        add_data_line(line);
      } else {
        add_long_line(line, lines);
      }
      continue;
    }
    if (!batch.fits(line)) store();
    batch.add(line);
    if (batch.full()) store();
  }
  if (sorok_szama == 0 && separate.empty() && suits_a_block(batch.lines(), args.size())) {
    sorok_szama = static_cast<int>(batch.lines());
    auto block = std::make_unique<ColumnBlock>(batch.lines());
    block->append_columns(args.size(), [&](Column& cells) {
      batch.store(args.size(), [&cells](std::size_t) -> Column& { return cells; });
    });
    block->release_unused();
    oszlopok.groups().front() = ColumnGroup(std::move(block));
    return;
  }
  make_columns();
  if (!batch.empty()) store();
}

void Tabla::renew(int n) {
  const auto count = static_cast<std::size_t>(std::max(n, 0));
  // Columns far more than wanted (a wide table's, before) go back. A wide
  // table's are made as its lines are stored (see
  // add_data_lines_in_batches).
  std::vector<Column>& columns = oszlopok.separate_for_reuse();
  if (columns.capacity() > 2 * count + 64) std::vector<Column>().swap(columns);
  columns.resize(count < LineBatch::kWideTable ? count : 0);
  for (Column& column : columns) column.clear();
  args.reset_defaults(count);
  arg_szama = static_cast<int>(count);
  sorok_szama = 0;
}

std::size_t Tabla::Feltolt(LineReader& lines) {
  std::string_view line;
  do {
    if (!lines.next(line)) {
      Clear();
      return 0;
    }
  } while (line.empty());
  const std::size_t header_line = lines.line_number();
  // The header is read where the reader holds it, before its next line:
  // the attributes keep what they need of it.
  renew(arg_count(line));
  arg_list(line);
  if (args.size() < LineBatch::kWideTable) {
    add_data_lines(lines);
  } else {
    add_data_lines_in_batches(lines);
  }
  if (oszlopok.is_separate()) {
    for (Column& column : oszlopok.groups().front().columns()) column.release_unused();
  }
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

void put_declaration(RowPrinter& text, std::string_view name, std::int32_t length) {
  text.put(name);
  if (length != 0) {
    text.put(" char(");
    text.put(std::to_string(length));
    text.put(')');
  } else {
    text.put(" int");
  }
}

// The title line: the header as the reader accepts it, of the attributes
// of first and then those of second at the places that second_kept lists.
// Without attributes it is the name and "(" alone.
void put_title(RowPrinter& text, std::string_view name, const AttributeList& first,
               const AttributeList* second = nullptr,
               const std::vector<std::size_t>* second_kept = nullptr) {
  text.put(name);
  text.put('(');
  const std::size_t more = second_kept != nullptr ? second_kept->size() : 0;
  const std::size_t count = first.size() + more;
  for (std::size_t i = 0; i < count; ++i) {
    if (i < first.size()) {
      put_declaration(text, first.name(i), first.length(i));
    } else {
      const std::size_t j = (*second_kept)[i - first.size()];
      put_declaration(text, second->name(j), second->length(j));
    }
    text.put(i + 1 == count ? ")\n" : ", ");
  }
}

}  // namespace

void put_table(RowPrinter& text, const Tabla& table) {
  put_title(text, table.azonosito, table.args);
  text.put_rows(ColumnList(table.oszlopok), 0, static_cast<std::size_t>(table.sorok_szama));
  text.put('\n');
}

std::ostream& operator<<(std::ostream& out, const Tabla& table) {
  RowPrinter text(out);
  put_table(text, table);
  text.flush();
  out.flush();
  return out;
}

// ---------------------------------------------------------------------------
// Joining: planned and built in join.cpp, from the tables' parts.

int Tabla::kozos_arg(const Tabla& b, PairList& pairs) const {
  pairs = common_attributes(args, b.args);
  return static_cast<int>(pairs.size() / 2);
}

bool Tabla::egyenlo(const Tabla& b, const PairList& pairs, int a, int b_row) const {
  const auto a_index = static_cast<std::size_t>(a);
  const auto b_index = static_cast<std::size_t>(b_row);
  for (std::size_t m = 0; m + 1 < pairs.size(); m += 2) {
    if (value(static_cast<std::size_t>(pairs[m]), a_index) !=
        b.value(static_cast<std::size_t>(pairs[m + 1]), b_index)) {
      return false;
    }
  }
  return true;
}

void Tabla::write_join(RowPrinter& text, const Tabla& b, const JoinLimits& limits) const {
  const JoinSide a_side = side(), b_side = b.side();
  const JoinPlan plan(a_side, b_side, limits.memory);
  plan.check_values(limits.max_values);
  put_title(text, "result", args, &b.args, &plan.b_kept());
  write_join_rows(text, plan);
  text.put('\n');
}

void Tabla::write_join(std::ostream& out, const Tabla& b, long long max_values) const {
  RowPrinter text(out);
  JoinLimits limits;
  limits.max_values = max_values;
  write_join(text, b, limits);
  text.flush();
  out.flush();
}

Tabla& Tabla::join(Tabla& b, const JoinLimits& limits) const {
  return join_tables(*this, nullptr, b, &b != this, b, limits);
}

Tabla& Tabla::join_releasing(Tabla& b, const JoinLimits& limits) {
  try {
    // A table that is both sides is kept as it is until the result
    // replaces it.
    if (&b == this) return join_tables(*this, nullptr, b, false, b, limits);
    return join_tables(*this, this, b, true, b, limits);
  } catch (...) {
    Clear();
    throw;
  }
}

namespace {

// An operand of at most this many bytes of values is kept whole by
// join_in_place: holding it beside the result costs next to nothing, and
// its storage serves the next block loaded into it.
constexpr std::uint64_t kKeptOperandBytes = std::uint64_t{64} << 10;

}  // namespace

Tabla& Tabla::join_in_place(Tabla& b, const JoinLimits& limits) {
  try {
    if (&b == this) return join_tables(*this, nullptr, b, false, *this, limits);
    return join_tables(*this, this, b, b.value_bytes() > kKeptOperandBytes, *this, limits);
  } catch (...) {
    Clear();
    throw;
  }
}

Tabla& Tabla::join_tables(const Tabla& a, Tabla* release_a, Tabla& b, bool release_b, Tabla& into,
                          const JoinLimits& limits) {
  const JoinSide a_side = a.side(), b_side = b.side();
  JoinPlan plan(a_side, b_side, limits.memory);
  if (release_a != nullptr) plan.let_result_take_a();
  plan.check_held(limits);
  JoinedColumns joined;
  try {
    joined = build_join(plan, release_a != nullptr ? &release_a->oszlopok : nullptr,
                        release_b ? &b.oszlopok : nullptr);
  } catch (...) {
    // A table with some columns let go is no table: empty it.
    if (release_b) b.Clear();
    throw;
  }
  // B's kept attributes follow A's, B's list taken where B is let go.
  const auto append_b = [&](AttributeList& attributes) {
    if (release_b) {
      attributes.append(std::move(b.args), plan.b_kept());
      b.Clear();
    } else {
      attributes.append(b.args, plan.b_kept());
    }
  };
  if (release_a == &into) {
    // A's attributes stay where they are.
    append_b(into.args);
  } else {
    AttributeList attributes;
    if (release_a != nullptr) {
      attributes = std::move(release_a->args);
    } else {
      attributes = a.args;
    }
    append_b(attributes);
    if (release_a != nullptr) release_a->Clear();
    into.Clear();
    into.args = std::move(attributes);
  }
  into.arg_szama = static_cast<int>(into.args.size());
  into.oszlopok = std::move(joined.columns);
  into.sorok_szama = static_cast<int>(joined.rows);
  into.azonosito = "result";
  return into;
}
