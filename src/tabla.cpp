#include "tabla.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <utility>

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

bool read_line(std::istream& in, std::string& line) {
  if (!std::getline(in, line)) return false;
  // getline stops at end of input without a line feed by setting eof; only a
  // carriage return that a line feed follows belongs to the line break.
  if (!in.eof() && !line.empty() && line.back() == '\r') line.pop_back();
  return true;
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

namespace {

// The lines of a stream buffer, taken from it in chunks instead of one by
// one. Bytes taken but not handed out can be put back, so the stream goes on
// right after the last line handed out.
class ChunkedLines {
 public:
  explicit ChunkedLines(std::streambuf& source) : source_(source) {}

  // The next line, without its line break (a line feed, and a carriage
  // return right before it). False at the end of the input.
  bool next(std::string_view& line) {
    for (;;) {
      // Bytes already searched in vain are not searched again: a very long
      // line costs one pass, however many fills it takes.
      const std::size_t from = std::max(position_, searched_);
      const std::size_t left = chunk_.size() - from;
      // An empty chunk has no storage, and memchr must not see a null pointer.
      const void* line_feed = left == 0 ? nullptr : std::memchr(chunk_.data() + from, '\n', left);
      if (line_feed != nullptr) {
        const char* begin = chunk_.data() + position_;
        std::size_t length = static_cast<std::size_t>(static_cast<const char*>(line_feed) - begin);
        position_ += length + 1;
        searched_ = position_;
        if (length > 0 && begin[length - 1] == '\r') --length;
        line = std::string_view(begin, length);
        return true;
      }
      searched_ = chunk_.size();
      if (!fill()) {
        // The last line has no line feed, so a carriage return ending it is
        // data.
        if (position_ == chunk_.size()) return false;
        line = std::string_view(chunk_.data() + position_, chunk_.size() - position_);
        position_ = searched_ = chunk_.size();
        return true;
      }
    }
  }

  // Returns the bytes not handed out to the stream buffer. They all come
  // from the last fill (what came before it ended before a line feed that
  // was handed out), which took no more than the buffer held, so the buffer
  // still has them. False if it refuses them anyway.
  bool give_back() {
    for (std::size_t end = chunk_.size(); end > position_; --end) {
      if (std::char_traits<char>::eq_int_type(source_.sputbackc(chunk_[end - 1]),
                                              std::char_traits<char>::eof())) {
        return false;
      }
    }
    chunk_.clear();
    position_ = searched_ = 0;
    return true;
  }

 private:
  // Takes more bytes after those not handed out yet. Chunks start small and
  // double, so a small block costs little to give back and a large one
  // takes few fills.
  bool fill() {
    if (std::char_traits<char>::eq_int_type(source_.sgetc(), std::char_traits<char>::eof())) {
      return false;
    }
    chunk_.erase(chunk_.begin(), chunk_.begin() + static_cast<std::ptrdiff_t>(position_));
    searched_ -= position_;
    position_ = 0;
    // Never more than the buffer holds: taking more would refill it and
    // lose what give_back needs.
    const std::streamsize held = source_.in_avail();
    const std::streamsize take = std::max<std::streamsize>(1, std::min(held, wanted_));
    wanted_ = std::min<std::streamsize>(wanted_ * 2, kLargestChunk);
    const std::size_t old_size = chunk_.size();
    chunk_.resize(old_size + static_cast<std::size_t>(take));
    const std::streamsize got = source_.sgetn(chunk_.data() + old_size, take);
    chunk_.resize(old_size + static_cast<std::size_t>(std::max<std::streamsize>(got, 0)));
    return got > 0;
  }

  static constexpr std::streamsize kLargestChunk = 1 << 20;

  std::streambuf& source_;
  std::vector<char> chunk_;
  // chunk_[position_, ...) is not handed out yet; chunk_[..., searched_)
  // holds no line feed after position_.
  std::size_t position_ = 0;
  std::size_t searched_ = 0;
  std::streamsize wanted_ = 4096;
};

}  // namespace

void Tabla::add_data_line(std::string_view line) {
  const char* const end = line.data() + line.size();
  const char* value = line.data();
  std::size_t column = 0;
  while (column < oszlopok.size()) {
    const void* comma = std::memchr(value, ',', static_cast<std::size_t>(end - value));
    const char* value_end = comma != nullptr ? static_cast<const char*>(comma) : end;
    oszlopok[column++].push_back(
        std::string_view(value, static_cast<std::size_t>(value_end - value)));
    if (comma == nullptr) break;
    value = value_end + 1;
  }
  // A short line: the attributes it gives no value for get empty ones.
  for (; column < oszlopok.size(); ++column) oszlopok[column].push_back({});
  count_new_row();
}

bool Tabla::Feltolt(std::istream& in) {
  Clear();
  std::string header;
  do {
    if (!read_line(in, header)) return false;
  } while (header.empty());
  Set(arg_count(header));
  arg_list(header);
  if (in.rdbuf() == nullptr) return true;
  try {
    ChunkedLines lines(*in.rdbuf());
    std::string_view line;
    while (lines.next(line) && !line.empty()) add_data_line(line);
    if (!lines.give_back()) in.setstate(std::ios_base::badbit);
  } catch (const std::ios_base::failure&) {
    // A stream buffer reports a failed read by throwing; the stream itself
    // would have turned that into its bad state.
    in.setstate(std::ios_base::badbit);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Printing

namespace {

// Gathers text in a fixed buffer and hands it to the stream a chunk at a
// time, so a large table costs few writes and no flush per row.
class ChunkWriter {
 public:
  explicit ChunkWriter(std::ostream& out) : out_(out), buffer_(kSize) {}

  void put(std::string_view text) {
    if (text.size() > kSize - used_) {
      flush();
      if (text.size() > kSize) {
        out_.write(text.data(), static_cast<std::streamsize>(text.size()));
        return;
      }
    }
    if (!text.empty()) std::memcpy(buffer_.data() + used_, text.data(), text.size());
    used_ += text.size();
  }
  void put(char byte) {
    if (used_ == kSize) flush();
    buffer_[used_++] = byte;
  }
  void flush() {
    out_.write(buffer_.data(), static_cast<std::streamsize>(used_));
    used_ = 0;
  }

 private:
  static constexpr std::size_t kSize = 1 << 16;
  std::ostream& out_;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
};

}  // namespace

std::ostream& operator<<(std::ostream& out, const Tabla& table) {
  ChunkWriter text(out);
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

  const auto columns = static_cast<std::size_t>(table.add_arg_szama());
  const auto rows = static_cast<std::size_t>(table.add_sorok_szama());
  for (std::size_t r = 0; r < rows && out; ++r) {
    for (std::size_t j = 0; j < columns; ++j) {
      text.put(table.oszlopok[j][r]);
      text.put(' ');
    }
    text.put('\n');
  }
  text.put('\n');
  text.flush();
  out.flush();
  return out;
}

// ---------------------------------------------------------------------------
// Joining

int Tabla::kozos_arg(const Tabla& b, PairList& pairs) const {
  pairs.clear();
  for (int j = 0; j < b.arg_szama; ++j) {
    for (int i = 0; i < arg_szama; ++i) {
      if (args[static_cast<std::size_t>(i)] == b.args[static_cast<std::size_t>(j)]) {
        pairs.push_back(i);
        pairs.push_back(j);
      }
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

namespace {

using RowIndex = std::uint32_t;
constexpr RowIndex kNoGroup = std::numeric_limits<RowIndex>::max();

// How far ahead the probes start fetching what they will read.
constexpr std::size_t kSlotsAhead = 16;
constexpr std::size_t kKeysAhead = 8;

// A quick hash of a value, a word at a time: keys are mostly short, where
// the library's general-purpose hash spends several times as long.
std::uint64_t value_hash(std::string_view value) {
  constexpr std::uint64_t kMultiplier = 0xbf58476d1ce4e5b9u;
  std::uint64_t hash = 0x9e3779b97f4a7c15u ^ value.size();
  const char* bytes = value.data();
  std::size_t left = value.size();
  for (; left >= 8; bytes += 8, left -= 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes, 8);
    hash = (hash ^ word) * kMultiplier;
    hash ^= hash >> 31;
  }
  std::uint64_t tail = 0;
  for (std::size_t i = 0; i < left; ++i) {
    tail |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
  }
  return (hash ^ tail) * kMultiplier;
}

// Hash of a row's values on the attributes that the first element of each
// pair names (a table's own side of the list), taken in pair order, so that
// rows of A and B that match hash alike.
std::uint64_t key_hash(const Tabla& table, const Tabla::PairList& pairs, RowIndex row) {
  std::uint64_t hash = 0x84222325cbf29ce4u;
  for (std::size_t m = 0; m < pairs.size(); m += 2) {
    hash = (hash ^ value_hash(table.column(pairs[m])[row])) * 0x9e3779b97f4a7c15u;
  }
  // A full finalizer: the low bits pick the slot and the high bits make the
  // tag, so every bit must depend on every byte of the key.
  hash ^= hash >> 33;
  hash *= 0xff51afd7ed558ccdu;
  hash ^= hash >> 33;
  hash *= 0xc4ceb9fe1a85ec53u;
  return hash ^ (hash >> 33);
}

std::vector<std::uint64_t> key_hashes(const Tabla& table, const Tabla::PairList& pairs) {
  std::vector<std::uint64_t> hashes(static_cast<std::size_t>(table.add_sorok_szama()));
  for (std::size_t r = 0; r < hashes.size(); ++r) {
    hashes[r] = key_hash(table, pairs, static_cast<RowIndex>(r));
  }
  return hashes;
}

// B's rows grouped by their values on the common attributes. The rows of a
// group match exactly the same rows of A, and each group lists its rows in
// ascending order, so probing with A's rows in order yields the row pairs of
// the nested loop in the nested loop's order.
class MatchIndex {
 public:
  // One group holding every row of b: what each row of A pairs with in a
  // Cartesian product.
  explicit MatchIndex(const Tabla& b) : b_(b), group_starts_{0} {
    const auto rows = static_cast<RowIndex>(b.add_sorok_szama());
    group_rows_.resize(rows);
    for (RowIndex r = 0; r < rows; ++r) group_rows_[r] = r;
    group_starts_.push_back(rows);
  }

  // Groups b's rows on the B side of pairs (which must not be empty).
  MatchIndex(const Tabla& b, const Tabla::PairList& pairs) : b_(b), pairs_(&pairs) {
    // B's rows are grouped by comparing B with itself: each pair (i, j)
    // becomes (j, j).
    for (std::size_t m = 1; m < pairs.size(); m += 2) {
      b_pairs_.push_back(pairs[m]);
      b_pairs_.push_back(pairs[m]);
    }
    const std::vector<std::uint64_t> hashes = key_hashes(b, b_pairs_);
    const std::size_t rows = hashes.size();
    std::size_t slot_count = 16;
    while (slot_count < 2 * rows) slot_count *= 2;
    slots_.assign(slot_count, Slot{0, kNoGroup, 0});
    slot_mask_ = slot_count - 1;

    std::vector<RowIndex> group_of_row(rows);
    std::vector<RowIndex> group_sizes;
    group_sizes.reserve(rows);
    for (std::size_t r = 0; r < rows; ++r) {
      if (r + kSlotsAhead < rows) prefetch_slot(hashes[r + kSlotsAhead]);
      const auto row = static_cast<RowIndex>(r);
      Slot& slot = slots_[find_slot(hashes[r], b, b_pairs_, row)];
      if (slot.group == kNoGroup) {
        slot = Slot{tag_of(hashes[r]), static_cast<RowIndex>(group_sizes.size()), row};
        group_sizes.push_back(0);
      }
      group_of_row[r] = slot.group;
      ++group_sizes[slot.group];
    }

    // Counting sort by group; walking rows upwards keeps each group ascending.
    group_starts_.assign(group_sizes.size() + 1, 0);
    for (std::size_t g = 0; g < group_sizes.size(); ++g) {
      group_starts_[g + 1] = group_starts_[g] + group_sizes[g];
    }
    std::vector<RowIndex> next(group_starts_.begin(), group_starts_.end() - 1);
    group_rows_.resize(rows);
    for (std::size_t r = 0; r < rows; ++r) {
      group_rows_[next[group_of_row[r]]++] = static_cast<RowIndex>(r);
    }
  }

  // For every row of a in order, the group of b's rows it matches, or
  // kNoGroup.
  std::vector<RowIndex> probe(const Tabla& a) const {
    const auto rows = static_cast<std::size_t>(a.add_sorok_szama());
    if (pairs_ == nullptr) return std::vector<RowIndex>(rows, 0);
    const std::vector<std::uint64_t> hashes = key_hashes(a, *pairs_);
    const Column& first_key = b_.column((*pairs_)[1]);
    std::vector<RowIndex> groups(rows);
    for (std::size_t r = 0; r < rows; ++r) {
      if (r + kSlotsAhead < rows) prefetch_slot(hashes[r + kSlotsAhead]);
      if (r + kKeysAhead < rows) {
        // The slot has arrived meanwhile: start on the key it holds.
        const Slot& ahead = slots_[hashes[r + kKeysAhead] & slot_mask_];
        if (ahead.group != kNoGroup) first_key.prefetch_offsets(ahead.first_row);
      }
      groups[r] = slots_[find_slot(hashes[r], a, *pairs_, static_cast<RowIndex>(r))].group;
    }
    return groups;
  }

  std::size_t group_size(RowIndex group) const {
    return group_starts_[group + 1] - group_starts_[group];
  }
  const RowIndex* group_begin(RowIndex group) const {
    return group_rows_.data() + group_starts_[group];
  }

 private:
  // One entry of the open-addressing table: a group, the high bits of its
  // hash (which rule out most other keys without reading them), and the
  // group's first row, whose values are the group's key.
  struct Slot {
    std::uint32_t tag;
    RowIndex group;
    RowIndex first_row;
  };

  static std::uint32_t tag_of(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32); }

  void prefetch_slot(std::uint64_t hash) const {
#if defined(__GNUC__)
    __builtin_prefetch(&slots_[hash & slot_mask_]);
#else
    (void)hash;
#endif
  }

  // The slot of the group whose key equals row `row` of table, compared
  // through pairs (table's attribute first, B's second), or else the empty
  // slot where that group belongs.
  std::size_t find_slot(std::uint64_t hash, const Tabla& table, const Tabla::PairList& pairs,
                        RowIndex row) const {
    const std::uint32_t tag = tag_of(hash);
    for (std::size_t s = hash & slot_mask_;; s = (s + 1) & slot_mask_) {
      const Slot& slot = slots_[s];
      if (slot.group == kNoGroup ||
          (slot.tag == tag &&
           table.egyenlo(b_, pairs, static_cast<int>(row), static_cast<int>(slot.first_row)))) {
        return s;
      }
    }
  }

  const Tabla& b_;
  const Tabla::PairList* pairs_ = nullptr;
  Tabla::PairList b_pairs_;
  std::vector<Slot> slots_;
  std::size_t slot_mask_ = 0;
  std::vector<RowIndex> group_starts_;
  std::vector<RowIndex> group_rows_;
};

}  // namespace

Tabla& Tabla::join(Tabla& b, long long max_values) const {
  PairList pairs;
  const int pair_count = kozos_arg(b, pairs);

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
  const std::size_t result_columns = args.size() + b_kept.size();

  const MatchIndex index = pair_count == 0 ? MatchIndex(b) : MatchIndex(b, pairs);
  const std::vector<RowIndex> groups = index.probe(*this);
  unsigned long long result_rows = 0;
  for (RowIndex group : groups) {
    if (group != kNoGroup) result_rows += index.group_size(group);
  }
  if (result_rows > static_cast<unsigned long long>(std::numeric_limits<int>::max())) {
    throw std::length_error("the join result would have " + std::to_string(result_rows) +
                            " rows, more than a table holds");
  }
  if (result_columns != 0 &&
      result_rows > static_cast<unsigned long long>(max_values) / result_columns) {
    throw std::length_error("the join result would hold more than " + std::to_string(max_values) +
                            " values");
  }

  // The result's rows as (row of A, row of B), in nested-loop order.
  std::vector<RowIndex> a_rows, b_rows;
  a_rows.reserve(result_rows);
  b_rows.reserve(result_rows);
  for (std::size_t a_row = 0; a_row < groups.size(); ++a_row) {
    if (groups[a_row] == kNoGroup) continue;
    const std::size_t size = index.group_size(groups[a_row]);
    a_rows.insert(a_rows.end(), size, static_cast<RowIndex>(a_row));
    b_rows.insert(b_rows.end(), index.group_begin(groups[a_row]),
                  index.group_begin(groups[a_row]) + size);
  }

  Tabla result(0);
  result.args = args;
  for (int j : b_kept) result.args.push_back(b.args[static_cast<std::size_t>(j)]);
  result.arg_szama = static_cast<int>(result_columns);
  result.sorok_szama = static_cast<int>(result_rows);
  result.oszlopok.resize(result_columns);
  for (std::size_t i = 0; i < args.size(); ++i) {
    result.oszlopok[i].append_gather(oszlopok[i], a_rows.data(), a_rows.size());
  }
  for (std::size_t kept = 0; kept < b_kept.size(); ++kept) {
    result.oszlopok[args.size() + kept].append_gather(
        b.oszlopok[static_cast<std::size_t>(b_kept[kept])], b_rows.data(), b_rows.size());
  }

  b = std::move(result);
  return b;
}
