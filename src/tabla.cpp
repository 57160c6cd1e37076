#include "tabla.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "buffers.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The first byte equal to c in [from, end), or end. It looks at 16 bytes at
// a time and so may read up to 15 bytes past end, which must be readable.
const char* find_byte(const char* from, const char* end, char c) {
#if defined(__SSE2__)
  const __m128i wanted = _mm_set1_epi8(c);
  for (; from < end; from += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    const auto hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, wanted)));
    if (hits != 0) return std::min(end, from + __builtin_ctz(hits));
  }
  return end;
#else
  const void* hit =
      from == end ? nullptr : std::memchr(from, c, static_cast<std::size_t>(end - from));
  return hit != nullptr ? static_cast<const char*>(hit) : end;
#endif
}

// The lines of a stream buffer, taken from it in chunks instead of one by
// one. Bytes taken but not handed out can be put back, so the stream goes on
// right after the last line handed out. Every line handed out is followed
// by kValuePadding readable bytes.
class ChunkedLines {
 public:
  explicit ChunkedLines(std::streambuf& source) : source_(source), chunk_(kValuePadding) {}

  // The next line, without its line break (a line feed, and a carriage
  // return right before it). False at the end of the input.
  bool next(std::string_view& line) {
    for (;;) {
      // Bytes already searched in vain are not searched again: a very long
      // line costs one pass, however many fills it takes.
      const char* const data = chunk_.data();
      const char* const line_feed =
          find_byte(data + std::max(position_, searched_), data + end_, '\n');
      if (line_feed != data + end_) {
        const char* begin = data + position_;
        std::size_t length = static_cast<std::size_t>(line_feed - begin);
        position_ += length + 1;
        searched_ = position_;
        if (length > 0 && begin[length - 1] == '\r') --length;
        line = std::string_view(begin, length);
        return true;
      }
      searched_ = end_;
      if (!fill()) {
        // The last line has no line feed, so a carriage return ending it is
        // data.
        if (position_ == end_) return false;
        line = std::string_view(chunk_.data() + position_, end_ - position_);
        position_ = searched_ = end_;
        return true;
      }
    }
  }

  // Returns the bytes not handed out to the stream buffer. They all come
  // from the last fill (what came before it ended before a line feed that
  // was handed out), which took no more than the buffer held, so the buffer
  // still has them. False if it refuses them anyway.
  bool give_back() {
    for (std::size_t end = end_; end > position_; --end) {
      if (std::char_traits<char>::eq_int_type(source_.sputbackc(chunk_[end - 1]),
                                              std::char_traits<char>::eof())) {
        return false;
      }
    }
    end_ = position_ = searched_ = 0;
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
    std::memmove(chunk_.data(), chunk_.data() + position_, end_ - position_);
    end_ -= position_;
    searched_ -= position_;
    position_ = 0;
    // Never more than the buffer holds: taking more would refill it and
    // lose what give_back needs.
    const std::streamsize held = source_.in_avail();
    const std::streamsize take = std::max<std::streamsize>(1, std::min(held, wanted_));
    wanted_ = std::min<std::streamsize>(wanted_ * 2, kLargestChunk);
    const std::size_t room = end_ + static_cast<std::size_t>(take) + kValuePadding;
    if (chunk_.size() < room) chunk_.resize(room);
    const std::streamsize got = source_.sgetn(chunk_.data() + end_, take);
    end_ += static_cast<std::size_t>(std::max<std::streamsize>(got, 0));
    return got > 0;
  }

  static constexpr std::streamsize kLargestChunk = 1 << 20;

  std::streambuf& source_;
  // Bytes taken from the stream buffer are chunk_[0, end_); the rest is
  // room, at least kValuePadding bytes, always initialised.
  std::vector<char> chunk_;
  std::size_t end_ = 0;
  // chunk_[position_, end_) is not handed out yet; chunk_[..., searched_)
  // holds no line feed after position_.
  std::size_t position_ = 0;
  std::size_t searched_ = 0;
  std::streamsize wanted_ = 4096;
};

}  // namespace

// Data lines are many and short: the reader's loop takes this function in
// whole, call and all.
#if defined(__GNUC__)
#define NATJOIN_ALWAYS_INLINE __attribute__((always_inline))
#else
#define NATJOIN_ALWAYS_INLINE
#endif

// The line lies in the reader's chunk, followed by kValuePadding readable
// bytes.
NATJOIN_ALWAYS_INLINE inline void Tabla::add_data_line(std::string_view line) {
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
// time, so a large table costs few writes and no flush per row. The buffer
// has kValuePadding bytes of room after its end.
class ChunkWriter {
 public:
  explicit ChunkWriter(std::ostream& out) : out_(out), buffer_(kSize + kValuePadding) {}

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
  // Where the next `length` bytes go, with kValuePadding bytes of room
  // after them, or null if the buffer cannot hold that many. The text
  // written there counts once advance_to is told where it ends.
  char* room(std::size_t length) {
    if (length > kSize) return nullptr;
    if (length > kSize - used_) flush();
    return buffer_.data() + used_;
  }
  void advance_to(const char* end) { used_ = static_cast<std::size_t>(end - buffer_.data()); }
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
  // Columns whose offsets are not wide, as almost all are, are read
  // through views, and rows go out in batches measured from the offsets of
  // their first and last rows alone, so that the values are copied into the
  // buffer without a check for room at each one.
  std::vector<Column::NarrowView> views;
  for (const Column& column : table.oszlopok) {
    if (column.is_wide()) break;
    views.push_back(column.narrow_view());
  }
  const bool all_narrow = views.size() == columns;
  constexpr std::size_t kBatchRows = 64;
  for (std::size_t r = 0; r < rows && out;) {
    std::size_t batch = std::min(kBatchRows, rows - r);
    char* at = nullptr;
    while (all_narrow) {
      std::size_t length = batch * (columns + 1);
      for (const Column& column : table.oszlopok) length += column.bytes_between(r, r + batch);
      at = text.room(length);
      // Long rows: a batch of one.
      if (at != nullptr || batch == 1) break;
      batch = 1;
    }
    if (at == nullptr) {
      // Wide offsets, or more text than the buffer holds: value by value.
      for (const Column& column : table.oszlopok) {
        text.put(column[r]);
        text.put(' ');
      }
      text.put('\n');
      ++r;
      continue;
    }
    for (const std::size_t end = r + batch; r < end; ++r) {
      for (const Column::NarrowView& column : views) {
        const std::string_view value = column[r];
        if (!value.empty()) copy_value(at, value.data(), value.size());
        at += value.size();
        *at++ = ' ';
      }
      *at++ = '\n';
    }
    text.advance_to(at);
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

// Spreads every bit of x over all 64 bits of the result: the index takes
// partitions from the high bits and slots from the low ones.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdu;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53u;
  return x ^ (x >> 33);
}

// A key's code stands for the key inside the index. A short key (one
// attribute, at most seven bytes) is coded as its bytes and its length, so
// equal codes mean equal keys and the index never reads the key again. Any
// other key is coded as its hash with the top bit set; equal codes then
// only suggest equal keys, and the values are compared.
constexpr std::size_t kShortKeyBytes = 7;
constexpr std::uint64_t kLongKey = std::uint64_t{1} << 63;

// Whether key_code codes a row's key as its bytes.
bool has_short_key(const Tabla& table, const Tabla::PairList& pairs, RowIndex row) {
  return pairs.size() == 2 && table.column(pairs[0])[row].size() <= kShortKeyBytes;
}

// The code of a short key's one value, as it lies in a column.
std::uint64_t short_key_code(std::string_view value) {
  std::uint64_t code = std::uint64_t{value.size()} << 56;
  if (value.empty()) return code;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // A column's values are followed by kValuePadding bytes, so eight can be
  // read at once and the ones past the value masked off.
  std::uint64_t word;
  std::memcpy(&word, value.data(), sizeof word);
  return code | (word & (~std::uint64_t{0} >> (64 - 8 * value.size())));
#else
  for (std::size_t i = 0; i < value.size(); ++i) {
    code |= std::uint64_t{static_cast<unsigned char>(value[i])} << (8 * i);
  }
  return code;
#endif
}

// The code of a row's key on the attributes that the first element of each
// pair names (a table's own side of the list), in pair order, so that rows
// of A and B that match get the same code.
std::uint64_t key_code(const Tabla& table, const Tabla::PairList& pairs, RowIndex row) {
  if (pairs.size() == 2) {
    const std::string_view value = table.column(pairs[0])[row];
    if (value.size() <= kShortKeyBytes) return short_key_code(value);
  }
  std::uint64_t hash = 0x84222325cbf29ce4u;
  for (std::size_t m = 0; m < pairs.size(); m += 2) {
    hash = (hash ^ value_hash(table.column(pairs[m])[row])) * 0x9e3779b97f4a7c15u;
  }
  return mix(hash) | kLongKey;
}

// The rows of a table with the hashes of their keys' codes, sorted into
// partitions by the high bits of the hash; each partition lists its rows in
// ascending order. Rows that match can only be in partitions of the same
// number, and a partition is small enough for its part of the index to stay
// in the processor's cache.
class Partitions {
 public:
  Partitions(const Tabla& table, const Tabla::PairList& pairs, unsigned bits) : bits_(bits) {
    const auto rows = static_cast<RowIndex>(table.add_sorok_szama());
    if (pairs.size() == 2 && !table.column(pairs[0]).is_wide()) {
      // A key of one attribute, the usual case: read straight from its
      // column.
      const Column::NarrowView keys = table.column(pairs[0]).narrow_view();
      fill(
          rows,
          [&](RowIndex r) {
            const std::string_view key = keys[r];
            return key.size() <= kShortKeyBytes ? short_key_code(key) : key_code(table, pairs, r);
          },
          [&](RowIndex r) { return keys[r].size() <= kShortKeyBytes; });
    } else {
      fill(
          rows, [&](RowIndex r) { return key_code(table, pairs, r); },
          [&](RowIndex r) { return has_short_key(table, pairs, r); });
    }
  }

  std::size_t count() const { return begins_.size() - 1; }
  std::size_t begin(std::size_t p) const { return begins_[p]; }
  std::size_t end(std::size_t p) const { return begins_[p + 1]; }
  // Entry k of the partitions taken one after the other: a row, the hash
  // of its key's code, and whether the key is long. The hash is a one-to-one
  // function of the code, so equal hashes mean equal codes.
  std::uint64_t hash(std::size_t k) const { return hashes_[k]; }
  RowIndex row(std::size_t k) const { return rows_[k] & ~kLongKeyRow; }
  bool long_key(std::size_t k) const { return (rows_[k] & kLongKeyRow) != 0; }

  // Enough bits that a partition of `rows` holds a few thousand rows.
  static unsigned bits_for(std::size_t rows) {
    constexpr std::size_t kRowsPerPartition = 4096;
    constexpr unsigned kMostBits = 11;
    unsigned bits = 0;
    while (bits < kMostBits && (rows >> bits) > kRowsPerPartition) ++bits;
    return bits;
  }

 private:
  // Sorts rows 0 to rows - 1 into the partitions, given the code of a row's
  // key and whether it is short.
  template <typename CodeOf, typename IsShort>
  void fill(RowIndex rows, CodeOf code_of, IsShort is_short) {
    begins_.assign((std::size_t{1} << bits_) + 1, 0);
    Buffer<std::uint64_t> hashes(rows);
    for (RowIndex r = 0; r < rows; ++r) {
      hashes[r] = mix(code_of(r));
      ++begins_[partition_of(hashes[r]) + 1];
    }
    for (std::size_t p = 1; p < begins_.size(); ++p) begins_[p] += begins_[p - 1];
    std::vector<std::size_t> next(begins_.begin(), begins_.end() - 1);
    hashes_.resize(rows);
    rows_.resize(rows);
    for (RowIndex r = 0; r < rows; ++r) {
      const std::size_t k = next[partition_of(hashes[r])]++;
      hashes_[k] = hashes[r];
      rows_[k] = is_short(r) ? r : r | kLongKeyRow;
    }
  }

  std::size_t partition_of(std::uint64_t hash) const {
    return bits_ == 0 ? 0 : static_cast<std::size_t>(hash >> (64 - bits_));
  }

  // Marks a row whose key is long; row numbers stay below 2^31.
  static constexpr RowIndex kLongKeyRow = RowIndex{1} << 31;

  unsigned bits_;
  std::vector<std::size_t> begins_;
  Buffer<std::uint64_t> hashes_;
  Buffer<RowIndex> rows_;
};

// Which rows of B each row of A pairs with. B's rows are grouped by their
// values on the common attributes; the rows of a group match exactly the
// same rows of A, and each group lists its rows in ascending order, so
// taking A's rows in order and each one's group in order gives the row pairs
// of the nested loop in the nested loop's order.
struct Matches {
  // Row r of A matches the rows of B at b_rows[of_a_row[r].first] and the
  // of_a_row[r].count - 1 places after it.
  struct Span {
    RowIndex first;
    RowIndex count;
  };
  Buffer<Span> of_a_row;
  // B's rows, group after group.
  Buffer<RowIndex> b_rows;
};

// The Cartesian product: every row of a matches every row of b.
Matches all_pairs(const Tabla& a, const Tabla& b) {
  Matches matches;
  const auto a_rows = static_cast<std::size_t>(a.add_sorok_szama());
  const auto b_rows = static_cast<RowIndex>(b.add_sorok_szama());
  matches.of_a_row.assign(a_rows, Matches::Span{0, b_rows});
  matches.b_rows.resize(b_rows);
  for (RowIndex r = 0; r < b_rows; ++r) matches.b_rows[r] = r;
  return matches;
}

// The open-addressing table of one partition of B: a slot per group, found
// from the low bits of the code's hash.
class PartitionIndex {
 public:
  struct Slot {
    // The hash of the group's key's code.
    std::uint64_t hash;
    // The group, or kNoGroup in an empty slot.
    RowIndex group;
    // The group's first row, whose values are the group's key.
    RowIndex first_row;
  };

  // Empties the table and sizes it for up to `rows` groups.
  void reset(std::size_t rows) {
    std::size_t size = 16;
    while (size < 2 * rows) size *= 2;
    slots_.assign(size, Slot{0, kNoGroup, 0});
    mask_ = size - 1;
  }

  // The slot holding the group of a row whose key's code has this hash,
  // confirmed with same_key(first_row) for a long key, or else the empty
  // slot where that group belongs.
  template <typename SameKey>
  Slot& find(std::uint64_t hash, bool long_key, SameKey same_key) {
    for (std::size_t s = hash & mask_;; s = (s + 1) & mask_) {
      Slot& slot = slots_[s];
      if (slot.group == kNoGroup) return slot;
      if (slot.hash == hash && (!long_key || same_key(slot.first_row))) return slot;
    }
  }

 private:
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

// The natural join's matches on the common attributes in pairs (not empty).
Matches key_matches(const Tabla& a, const Tabla& b, const Tabla::PairList& pairs) {
  // B is grouped by comparing B with itself: each pair (i, j) becomes
  // (j, j).
  Tabla::PairList b_pairs;
  for (std::size_t m = 1; m < pairs.size(); m += 2) {
    b_pairs.push_back(pairs[m]);
    b_pairs.push_back(pairs[m]);
  }
  const auto b_rows = static_cast<std::size_t>(b.add_sorok_szama());
  const unsigned bits = Partitions::bits_for(b_rows);
  const Partitions b_parts(b, b_pairs, bits);
  const Partitions a_parts(a, pairs, bits);

  Matches matches;
  matches.of_a_row.assign(static_cast<std::size_t>(a.add_sorok_szama()), Matches::Span{0, 0});
  matches.b_rows.resize(b_rows);
  PartitionIndex index;
  std::vector<RowIndex> group_of_entry;
  // The partition's groups: group g's rows go to b_rows[starts[g]] up to
  // b_rows[starts[g + 1]].
  std::vector<RowIndex> starts;
  std::vector<RowIndex> next_place;
  for (std::size_t p = 0; p < b_parts.count(); ++p) {
    const std::size_t begin = b_parts.begin(p), end = b_parts.end(p);
    if (begin == end) continue;
    // Group the partition's rows of B, counting each group's rows; groups
    // are numbered in the order their first rows come.
    index.reset(end - begin);
    starts.assign(1, 0);
    group_of_entry.resize(end - begin);
    for (std::size_t k = begin; k < end; ++k) {
      const std::uint64_t hash = b_parts.hash(k);
      const RowIndex row = b_parts.row(k);
      PartitionIndex::Slot& slot = index.find(hash, b_parts.long_key(k), [&](RowIndex first_row) {
        return b.egyenlo(b, b_pairs, static_cast<int>(row), static_cast<int>(first_row));
      });
      if (slot.group == kNoGroup) {
        slot = PartitionIndex::Slot{hash, static_cast<RowIndex>(starts.size() - 1), row};
        starts.push_back(0);
      }
      group_of_entry[k - begin] = slot.group;
      ++starts[slot.group + 1];
    }
    // The partition's groups take its stretch of b_rows, each group's rows
    // in ascending order (the order the partition lists them in).
    starts[0] = static_cast<RowIndex>(begin);
    for (std::size_t g = 1; g < starts.size(); ++g) starts[g] += starts[g - 1];
    next_place.assign(starts.begin(), starts.end() - 1);
    for (std::size_t k = begin; k < end; ++k) {
      matches.b_rows[next_place[group_of_entry[k - begin]]++] = b_parts.row(k);
    }

    for (std::size_t k = a_parts.begin(p); k < a_parts.end(p); ++k) {
      const RowIndex row = a_parts.row(k);
      const PartitionIndex::Slot& slot =
          index.find(a_parts.hash(k), a_parts.long_key(k), [&](RowIndex first_row) {
            return a.egyenlo(b, pairs, static_cast<int>(row), static_cast<int>(first_row));
          });
      if (slot.group == kNoGroup) continue;
      matches.of_a_row[row] =
          Matches::Span{starts[slot.group], starts[slot.group + 1] - starts[slot.group]};
    }
  }
  return matches;
}

}  // namespace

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
    const Matches matches = pair_count == 0 ? all_pairs(a, b) : key_matches(a, b, pairs);
    unsigned long long result_rows = 0;
    for (const Matches::Span& span : matches.of_a_row) result_rows += span.count;
    if (result_rows > static_cast<unsigned long long>(std::numeric_limits<int>::max())) {
      throw std::length_error("the join result would have " + std::to_string(result_rows) +
                              " rows, more than a table holds");
    }
    if (result_columns != 0 &&
        result_rows > static_cast<unsigned long long>(max_values) / result_columns) {
      throw std::length_error("the join result would hold more than " + std::to_string(max_values) +
                              " values");
    }
    a_rows.resize(result_rows);
    b_rows.resize(result_rows);
    std::size_t k = 0;
    const std::size_t rows = matches.of_a_row.size();
    for (std::size_t a_row = 0; a_row < rows; ++a_row) {
      // B's rows lie scattered: fetch a few rows ahead.
      constexpr std::size_t kAhead = 16;
      if (a_row + kAhead < rows) {
        prefetch(matches.b_rows.data() + matches.of_a_row[a_row + kAhead].first);
      }
      const RowIndex* from = matches.b_rows.data() + matches.of_a_row[a_row].first;
      for (RowIndex n = matches.of_a_row[a_row].count; n > 0; --n, ++k) {
        a_rows[k] = static_cast<RowIndex>(a_row);
        b_rows[k] = *from++;
      }
    }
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
