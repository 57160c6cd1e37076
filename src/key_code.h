#ifndef NATJOIN_KEY_CODE_H_
#define NATJOIN_KEY_CODE_H_

// The codes that stand for join keys inside the row matcher's index, and
// where in the index each code goes.
//
// A short key is coded as its own bytes; any other key as a hash keyed for
// this process from the system's randomness (read once, on the first join),
// so that no job can be written to give distinct keys one hash, and the
// place of every code in the index is keyed too. The row matcher never
// relies on a hash for its pairs, only for its speed.
//
// Owns: the process's hash key, and the hash that tests may force.
// Assumes: the values keep the padding contract of bytes.h.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "bytes.h"
#include "column.h"
#include "rows.h"

// A column of key values, as a table shows it: a column's values directly,
// or through a row map (value r is then stored value map[r]), so that the
// key of a table that a join took under a map is read where it lies.
class KeyColumn {
 public:
  // Implicit, so that a column's address is a key column.
  KeyColumn(const Column* column, const RowIndex* map = nullptr) : column_(column), map_(map) {}

  // Calls f with the view of the values, as Column::visit does, each view
  // through the map where there is one.
  template <typename F>
  decltype(auto) visit(F&& f) const {
    if (map_ == nullptr) return column_->visit(std::forward<F>(f));
    return column_->visit([&](const auto& stored) {
      return f(Column::MappedView<std::decay_t<decltype(stored)>>(stored, map_));
    });
  }
  std::string_view operator[](std::size_t r) const {
    return (*column_)[map_ != nullptr ? map_[r] : r];
  }

 private:
  const Column* column_;
  const RowIndex* map_;
};

// One column per common attribute.
using KeyColumns = std::vector<KeyColumn>;

// Spreads every bit of x over all 64 bits of the result: the index takes
// partitions from the high bits and slots from the low ones. One-to-one.
NATJOIN_ALWAYS_INLINE std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdu;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53u;
  return x ^ (x >> 33);
}

// The key of this process's hashes. Words that no job can know make keys
// with equal hashes as rare as chance makes them, whatever the job holds.
struct HashKey {
  // Xored into every key's code before the code is spread into a
  // partition and a slot.
  std::uint64_t placement;
  // A long key's hash starts from this; each value's size is multiplied
  // by size_factor (odd, so that distinct sizes give distinct products) and
  // every 16 bytes are folded in with block (and the last ones with last).
  std::uint64_t start, size_factor, block, last;
};

// Made once per process, on the first join.
const HashKey& process_hash_key();

// A test hook, which changes how much work the row matcher does, never the
// pairs it finds. While `hash` holds a value, every key that is hashed gets
// that value as its hash (and so does every attribute name that the lists
// of attributes index), so that all of them collide and only their values
// tell them apart; std::nullopt brings the keyed hash back. Short keys of
// one value are never hashed and keep their codes; keys of several values
// are all hashed, never packed (see KeyPacking).
void set_hash_for_tests(std::optional<std::uint64_t> hash);
// The hash that set_hash_for_tests forces, if any.
const std::optional<std::uint64_t>& forced_hash_for_tests();

// The product of a and b with its two halves folded together: each bit of
// the result depends on every bit of both.
NATJOIN_ALWAYS_INLINE std::uint64_t fold_multiply(std::uint64_t a, std::uint64_t b) {
#if defined(__SIZEOF_INT128__)
  __extension__ typedef unsigned __int128 Product;
  const Product product = static_cast<Product>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
#else
  // The 128-bit product from four 64-bit products of 32-bit halves.
  constexpr std::uint64_t kLow = 0xffffffffu;
  const std::uint64_t low_low = (a & kLow) * (b & kLow), low_high = (a & kLow) * (b >> 32);
  const std::uint64_t high_low = (a >> 32) * (b & kLow), high_high = (a >> 32) * (b >> 32);
  const std::uint64_t middle = (low_low >> 32) + (low_high & kLow) + (high_low & kLow);
  const std::uint64_t low = (middle << 32) | (low_low & kLow);
  const std::uint64_t high = high_high + (low_high >> 32) + (high_low >> 32) + (middle >> 32);
  return low ^ high;
#endif
}

// The first `count` bytes at `bytes` (at most eight) as a number, byte i
// in bits 8i to 8i + 7.
NATJOIN_ALWAYS_INLINE std::uint64_t load_bytes(const char* bytes, std::size_t count) {
  if (count == 0) return 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // The padding contract lets eight bytes be read at once; the ones past
  // `count` are masked off.
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word & (~std::uint64_t{0} >> (64 - 8 * count));
#else
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < count; ++i) {
    word |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
  }
  return word;
#endif
}

// Whether the `size` bytes at x and y are equal; both keep the padding
// contract, so that eight bytes may be read at a time.
NATJOIN_ALWAYS_INLINE bool same_bytes(const char* x, const char* y, std::size_t size) {
  for (; size > 8; x += 8, y += 8, size -= 8) {
    if (load_bytes(x, 8) != load_bytes(y, 8)) return false;
  }
  return load_bytes(x, size) == load_bytes(y, size);
}

// The hash of a key of several values, or of one long value, carried on
// from `hash` through one value. Its state is a 64-bit word that each step
// multiplies with fresh bytes into 128 bits and folds: without the key's
// words, which enter before every multiplication, the bytes give no hold
// on the state. Always inlined: the loops that hash a batch of values call
// it, and so does KeyCoder::value_code, which the loops over keys of one
// value take in whole; every other caller calls add_value_hash, which the
// compiler may inline or not as it sees fit.
NATJOIN_ALWAYS_INLINE std::uint64_t hash_value_into(std::uint64_t hash, std::string_view value,
                                                    const HashKey& key) {
  const char* bytes = value.data();
  std::size_t left = value.size();
  hash ^= value.size() * key.size_factor;
  for (; left > 16; bytes += 16, left -= 16) {
    hash = fold_multiply(load_bytes(bytes, 8) ^ key.block, load_bytes(bytes + 8, 8) ^ hash);
  }
  // The last 1 to 16 bytes (none for an empty value, whose bytes may be a
  // null pointer), read a word at a time as the padding contract allows.
  const std::uint64_t low = load_bytes(bytes, std::min<std::size_t>(left, 8));
  const std::uint64_t high = left > 8 ? load_bytes(bytes + 8, left - 8) : 0;
  return fold_multiply(low ^ key.last, high ^ hash);
}

inline std::uint64_t add_value_hash(std::uint64_t hash, std::string_view value,
                                    const HashKey& key) {
  return hash_value_into(hash, value, key);
}

// A key's code stands for the key inside the index.
//
// Short keys are coded as what they are, so equal codes mean equal keys and
// the index never reads the key again. A key of one value is short when it
// has at most seven bytes, or eight of which the last is at least 8 and
// below 0x80 (as in every number of eight digits): up to seven bytes are
// coded with their length in the top byte (0 to 7), eight bytes as they are
// (their last, 8 to 0x7f, is the top byte). A value of 9 to 16 digits, a
// number as most keys longer than eight bytes are, is short too: it is
// coded by its length and its digits, in codes that the first kind leaves
// unused (a top byte of 0 with bit 55 clear and bit 54 set for 9 to 12
// digits, see digits_code; a top byte of 0 to 6 with bit 55 set for longer
// ones, see short_index_code); so is a timestamp of 23 bytes,
// 2024-03-15T12:34:56.123, by its digits (those of the years 1900 to 2099
// with a top byte of 1 to 6, see common_timestamp_code; others as
// short_index_code places them).
//
// Any other key is long: it is coded as its hash with the top bit set, so
// it never shares a code with a short key; equal codes then only suggest
// equal keys, and the values are compared.
constexpr std::size_t kShortKeyBytes = 7;
constexpr std::uint64_t kLongKey = std::uint64_t{1} << 63;
constexpr std::size_t kMostDigits = 16;
constexpr std::size_t kTimestampBytes = 23;

// Whether the eight bytes of `word` (byte i in bits 8i) are all digits.
NATJOIN_ALWAYS_INLINE bool all_digits(std::uint64_t word) {
  // A byte is a digit when its high half is 3 and stays 3 once 6 is added;
  // a byte whose addition carries has a high half of 0xf already.
  constexpr std::uint64_t kHigh = 0xf0f0f0f0f0f0f0f0u;
  return ((word & kHigh) | (((word + 0x0606060606060606u) & kHigh) >> 4)) == 0x3333333333333333u;
}

// Whether the bytes of both words are all digits, in fewer steps than
// asking of each.
NATJOIN_ALWAYS_INLINE bool all_digits(std::uint64_t first, std::uint64_t second) {
  constexpr std::uint64_t kHigh = 0xf0f0f0f0f0f0f0f0u, kSix = 0x0606060606060606u;
  constexpr std::uint64_t kDigits = 0x3333333333333333u;
  const std::uint64_t one = (first & kHigh) | (((first + kSix) & kHigh) >> 4);
  const std::uint64_t two = (second & kHigh) | (((second + kSix) & kHigh) >> 4);
  return ((one ^ kDigits) | (two ^ kDigits)) == 0;
}

// The number that eight digits (byte i in bits 8i, the first the most
// significant) stand for.
NATJOIN_ALWAYS_INLINE std::uint64_t eight_digits_value(std::uint64_t word) {
  word -= 0x3030303030303030u;
  // Pairs of digits, then fours, then all eight.
  word = word * 10 + (word >> 8);
  return (((word & 0x000000ff000000ffu) * (100 + (1000000ull << 32))) +
          (((word >> 16) & 0x000000ff000000ffu) * (1 + (10000ull << 32)))) >>
         32;
}

// Short codes beyond the bytes of up to eight: index i, below 7 x 2^55, is
// code (i / 2^55) << 56, bit 55, i % 2^55. Their top bytes are 0 to 6,
// where the codes of values of up to six bytes all have bit 55 clear.
NATJOIN_ALWAYS_INLINE std::uint64_t short_index_code(std::uint64_t index) {
  constexpr std::uint64_t kLow = (std::uint64_t{1} << 55) - 1;
  return (index >> 55) << 56 | std::uint64_t{1} << 55 | (index & kLow);
}

// The code of a value of 9 to 16 bytes if they are all digits, else 0 (no
// such value has that code). The value and the padding after it are read
// as words.
//
// Numbers of 9 to 12 digits, the most common of them, are coded in the
// fewest steps: each digit's low four bits in a place of its own, digit i
// in bits 8i to 8i + 3 for i below 8 (digit 7 moved down to bits 36 to
// 39), digits 8 on in bits 4 to 7 of bytes 0 to 3; the length in bits 52
// and 53, and bit 54 set. With a top byte of 0 and bit 55 clear, no other
// key has such a code. Longer numbers are coded by length and value, as
// short_index_code places them.
NATJOIN_ALWAYS_INLINE std::uint64_t digits_code(std::string_view value) {
  const std::size_t head = value.size() - 8;  // 1 to 8 leading digits
  std::uint64_t first;
  std::memcpy(&first, value.data(), sizeof first);
  std::uint64_t last;
  std::memcpy(&last, value.data() + head, sizeof last);
  if (head <= 4) {
    if (!all_digits(first, last)) return 0;
    constexpr std::uint64_t kLowHalves = 0x0f0f0f0f0f0f0f0fu;
    // Digits 8 on, from the top of the last word down to its first bytes.
    const std::uint64_t rest = (last >> (8 * (8 - head))) & kLowHalves;
    const std::uint64_t code = (first & kLowHalves) | rest << 4;
    return (code & 0x00ffffffffffffffu) | ((code >> 20) & 0x000000f000000000u) |
           std::uint64_t{4 + head - 1} << 52;
  }
  // The leading digits moved up to the end of a word of eight, zeros before.
  if (head < 8) {
    first = first << (8 * (8 - head)) | 0x3030303030303030u >> (8 * head);
  }
  if (!all_digits(first, last)) return 0;
  // Values of each length take a stretch of their own, lengths in order:
  // stretch_start[n - 9] is the number of values of 9 to n - 1 digits.
  static constexpr std::uint64_t kStretchStart[] = {0u,
                                                    1000000000u,
                                                    11000000000u,
                                                    111000000000u,
                                                    1111000000000u,
                                                    11111000000000u,
                                                    111111000000000u,
                                                    1111111000000000u};
  // All of them below 2^55: short_index_code(i) is bit 55 and i.
  return std::uint64_t{1} << 55 |
         (kStretchStart[head - 1] + eight_digits_value(first) * 100000000u +
          eight_digits_value(last));
}

// The code of a timestamp of 23 bytes, 2024-03-15T12:34:56.123 or
// 2024-03-15 12:34:56.123, else 0: its 17 digits as a number, after the
// stretches of the numbers of 9 to 16 digits, one stretch for each of the
// two forms. Out of line, so that the loops that code keys of other shapes
// stay small.
NATJOIN_NEVER_INLINE inline std::uint64_t any_timestamp_code(std::string_view value) {
  // Three words: bytes 0-7, 8-15 and 16-23, the last one past the value,
  // which the padding contract lets be read.
  const char* const bytes = value.data();
  const std::uint64_t date = load_bytes(bytes, 8), middle = load_bytes(bytes + 8, 8);
  const std::uint64_t time = load_bytes(bytes + 16, 8);
  // The separators: '-' at 4 and 7, ':' at 13 and 16, '.' at 19, and 'T'
  // or ' ' at 10.
  const unsigned between = static_cast<unsigned>(middle >> 16) & 0xffu;
  if ((date & 0xff0000ff00000000u) != 0x2d00002d00000000u ||
      (middle & 0x0000ff0000000000u) != 0x00003a0000000000u ||
      (time & 0xff0000ffu) != 0x2e00003au || (between != 'T' && between != ' ')) {
    return 0;
  }
  // The digits in order: year, month and day (0-3, 5-6, 8-9), then hours,
  // minutes, seconds and the first two of the milliseconds (11-12, 14-15,
  // 17-18, 20-21), then the last (22).
  const std::uint64_t first =
      (date & 0xffffffffu) | ((date >> 8) & 0x0000ffff00000000u) | (middle << 48);
  const std::uint64_t second = ((middle >> 24) & 0xffffu) | ((middle >> 48) << 16) |
                               ((time >> 8) & 0xffffu) << 32 | ((time >> 32) & 0xffffu) << 48;
  const unsigned last = (static_cast<unsigned>(time >> 48) & 0xffu) - unsigned{'0'};
  if (!all_digits(first) || !all_digits(second) || last > 9) return 0;
  const std::uint64_t number =
      (eight_digits_value(first) * 100000000u + eight_digits_value(second)) * 10u + last;
  constexpr std::uint64_t kAfterDigits = 11111111000000000u;
  constexpr std::uint64_t kStretch = 100000000000000000u;
  return short_index_code(kAfterDigits + (between == ' ' ? kStretch : 0) + number);
}

// The code of a timestamp of 23 bytes in the form 2024-03-15T12:34:56.123
// (kBetween 'T') or 2024-03-15 12:34:56.123 (kBetween ' ') of the years
// 1900 to 2099, in fewer steps than any_timestamp_code takes, else 0. Where
// the tens of month, day, hours, minutes and seconds are at most 1, 3, 3, 7
// and 7, each digit's value goes to a place of its own, in as few bits as
// it needs. The first digit of the year and the tens of the month make the
// top byte 1 to 4 for the first form; for the second, the year's first
// digit makes it 5 or 6 and the month's tens go to bit 54. Bit 51 is set
// and bit 55 clear, so that the code is no short value's (whose top byte is
// its length, with nothing set from bit 8 x length on) and none that
// short_index_code gives.
template <char kBetween>
NATJOIN_ALWAYS_INLINE std::uint64_t common_timestamp_code(std::string_view value) {
  const char* const bytes = value.data();
  // Each word xored with what its bytes must be, the digits' places with
  // '0': a digit becomes its value, and a byte as it must be 0. A byte is
  // then right when it is at most the highest value that its place takes,
  // which adding 0x7f less that value to it tells by its bit 7. The last
  // byte of the third word, past the value, is not looked at.
  constexpr std::uint64_t kBit7 = 0x8080808080808080u;
  const std::uint64_t date = load_bytes(bytes, 8) ^ 0x2d30302d30303030u;
  constexpr std::uint64_t kBetweenByte = std::uint64_t{static_cast<unsigned char>(kBetween)} << 16;
  const std::uint64_t middle = load_bytes(bytes + 8, 8) ^ (0x30303a3030003030u | kBetweenByte);
  const std::uint64_t time = load_bytes(bytes + 16, 8) ^ 0x003030302e30303au;
  const std::uint64_t wrong = ((date | (date + 0x7f767e7f7676767du)) & kBit7) |
                              ((middle | (middle + 0x76787f767c7f767cu)) & kBit7) |
                              ((time | (time + 0x007676767f76787fu)) & (kBit7 >> 8));
  const auto century = static_cast<unsigned>(date & 0xffffu);
  if (wrong != 0 || (century != 0x0002u && century != 0x0901u)) return 0;
  // The date's digits (year 2 and 3, month 1) and the time's (seconds 0
  // and 1, milliseconds 0 to 2) a half byte up, side by side in one word;
  // day 0 and 1, hours 1 and minutes 0 stay where they are.
  const std::uint64_t sides = date | time << 4;
  const std::uint64_t code = (middle & 0x000f000f00000f0fu) | (sides & 0x0000f0f00ffff000u) |
                             ((sides >> 48) & 0xf0u) |               // milliseconds 2
                             ((sides >> 8) & 0x00000f0000000000u) |  // month 1
                             ((middle & 0x03000000u) << 28) |        // hours 0
                             ((middle >> 28) & 0xf0000000u) |        // minutes 1
                             std::uint64_t{1} << 51;
  // The top byte: year 0 (1 or 2), and twice month 0; or 4 more than year
  // 0, and month 0 in bit 54.
  if (kBetween == 'T') return code + (date << 56) + (date << 17 & std::uint64_t{1} << 57);
  return code + (date << 56) + (std::uint64_t{4} << 56) + (date << 14 & std::uint64_t{1} << 54);
}

// The code of a timestamp of 23 bytes, else 0: the common one's if it has
// one, else any_timestamp_code's. Out of line, so that the loops that code
// keys of other shapes stay small.
NATJOIN_NEVER_INLINE inline std::uint64_t timestamp_code(std::string_view value) {
  std::uint64_t code = common_timestamp_code<'T'>(value);
  if (code == 0) code = common_timestamp_code<' '>(value);
  return code != 0 ? code : any_timestamp_code(value);
}

// The code of a key of one value that is short, or 0 for a long one (no
// short key of more than no bytes has code 0).
NATJOIN_ALWAYS_INLINE std::uint64_t short_code_or_0(std::string_view value) {
  if (usually(value.size() <= kShortKeyBytes)) {
    return std::uint64_t{value.size()} << 56 | load_bytes(value.data(), value.size());
  }
  if (value.size() == kShortKeyBytes + 1) {
    const auto last = static_cast<unsigned char>(value[kShortKeyBytes]);
    if (last >= kShortKeyBytes + 1 && last < 0x80) {
      return load_bytes(value.data(), kShortKeyBytes + 1);
    }
    return 0;
  }
  if (value.size() <= kMostDigits) return digits_code(value);
  if (value.size() == kTimestampBytes) return timestamp_code(value);
  return 0;
}

// Values of one width, kWidth bytes each from `bytes`, read as the
// column's views are: their codes take fewer steps where the width is
// known while the loop is compiled.
template <std::size_t kWidth>
class ValuesOfWidth {
 public:
  explicit ValuesOfWidth(const char* bytes) : bytes_(bytes) {}
  std::string_view operator[](std::size_t r) const {
    return std::string_view(bytes_ + r * kWidth, kWidth);
  }
  void prefetch_offsets(std::size_t /*r*/) const {}
  NATJOIN_ALWAYS_INLINE void prefetch_bytes(std::size_t r) const { prefetch(bytes_ + r * kWidth); }

 private:
  const char* bytes_;
};

// Codes keys of several values exactly, where B's keys allow it: each
// attribute's values are coded one to one, either as numbers of 1 to 16
// digits by length and value (where all of B's values are such numbers) or
// as short keys are (where all of B's values are short); the bits in which
// B's codes of an attribute differ are taken out and put side by side with
// the other attributes', when they come to at most 63 in all. Equal codes
// then mean equal keys, as for a short key of one value, and the top bit is
// clear. A key of A whose code has other bits than every key of B has
// there (or that is not coded at all) matches no key of B: its code gets
// the top bit, which no code of B has, and so it finds no group.
class KeyPacking {
 public:
  // The packing of keys like those of rows 0 to b_rows - 1 on b_keys, or
  // std::nullopt where they cannot be packed, and always while a test
  // forces the hash (see set_hash_for_tests).
  //
  // With `sampled`, planned from a sample of B's rows, which spares a pass
  // over all of them. A key of B whose bits the sample did not show then
  // gets kLongKey, as A's keys do that B lacks: its code still stands for
  // it alone among codes without kLongKey, and keys with kLongKey are told
  // apart by their values, as long keys are. That is right, but slow where
  // many keys share a code: whoever plans from a sample checks that no code
  // of B has kLongKey, and plans again from all rows where one has. A
  // sample that cannot be packed means that B's keys cannot be.
  static std::optional<KeyPacking> plan(const KeyColumns& b_keys, std::size_t b_rows,
                                        bool sampled = false);
  // How many rows a sample holds.
  static constexpr std::size_t kSampleRows = 4096;

  // codes[r] = the code of row r's key, for rows 0 to rows - 1, worked out
  // column by column.
  void row_codes(const KeyColumns& keys, RowIndex rows, std::uint64_t* codes) const;

  // codes[i] = the code of row rows[i]'s key for i below count, worked out
  // as KeyCoder::gathered_codes does, rows[i] read for i up to `listed`.
  // Both out of line, in a unit of their own: their loops, one for each
  // form of column and each way of coding, are many.
  void gathered_codes(const KeyColumns& keys, const RowIndex* rows, std::size_t count,
                      std::size_t listed, std::uint64_t* codes) const;

  // How an attribute's values are coded before their bits are taken out.
  enum class Coding { kNumber, kShort };
  // How the bits are taken out: one stretch of them; the same stretch of
  // each of the eight bytes; or any runs.
  enum class Extraction { kStretch, kLanes, kRuns };

 private:
  // A run of bits: `mask` of them from bit `from`, put at bit `to`.
  struct Run {
    unsigned from, to;
    std::uint64_t mask;
  };
  struct Attribute {
    Coding coding;
    Extraction extraction;
    // The bits that differ among B's codes, and what the others are.
    std::uint64_t differ, same;
    // kStretch: the stretch, mask bits from `from`; kLanes: the stretch of
    // each byte, `width` bits from bit `from` of the byte, its mask
    // repeated in every byte. Both put at bit `to`.
    unsigned from, width, to;
    std::uint64_t mask;
    // kRuns: the runs.
    std::vector<Run> runs;
  };

  // An attribute's bits under each way of taking them out.
  struct Widths {
    unsigned stretch, lanes, runs;
    unsigned of(Extraction extraction) const;
  };
  // The steps of plan: which bits of an attribute's codes differ among B's
  // rows (false where a value of B has no short code); which way each
  // attribute's bits are taken out, so that all fit in 63 bits (false where
  // they cannot); and where each attribute's bits go.
  static bool measure(const KeyColumn& column, std::size_t rows, std::size_t step,
                      Attribute& attribute, Widths& width);
  static bool fit(std::vector<Attribute>& attributes, const std::vector<Widths>& widths);
  static void place(std::vector<Attribute>& attributes, const std::vector<Widths>& widths);

  // Calls work(values, code_of) with the view of column's form and the
  // function that gives the packed bits of attribute m's value.
  template <typename Work>
  void with_coding(std::size_t m, const KeyColumn& column, Work work) const {
    const Attribute& attribute = attributes_[m];
    column.visit([&](const auto& column_values) {
      with_one_width(column_values, [&](const auto& values) { code_by(attribute, values, work); });
    });
  }

  // Calls work with `values`, or with a ValuesOfWidth view of them where they
  // all have one width of 1 to 8 bytes.
  template <typename View, typename Work>
  static void with_one_width(const View& values, Work work) {
    if constexpr (std::is_same_v<View, Column::FixedWidthView>) {
      const char* const bytes = values[0].data();
      switch (values.size(0)) {
        case 1:
          return work(ValuesOfWidth<1>(bytes));
        case 2:
          return work(ValuesOfWidth<2>(bytes));
        case 3:
          return work(ValuesOfWidth<3>(bytes));
        case 4:
          return work(ValuesOfWidth<4>(bytes));
        case 5:
          return work(ValuesOfWidth<5>(bytes));
        case 6:
          return work(ValuesOfWidth<6>(bytes));
        case 7:
          return work(ValuesOfWidth<7>(bytes));
        case 8:
          return work(ValuesOfWidth<8>(bytes));
        default:
          break;
      }
    }
    work(values);
  }

  // Calls work(values, code_of) with the function that gives the packed
  // bits of the attribute's value.
  template <typename Values, typename Work>
  static void code_by(const Attribute& attribute, const Values& values, Work& work) {
    const auto by_coding = [&](auto code) {
      const std::uint64_t differ = attribute.differ, same = attribute.same;
      const unsigned from = attribute.from, width = attribute.width, to = attribute.to;
      const std::uint64_t mask = attribute.mask;
      const auto checked = [differ, same](std::uint64_t value_code) {
        return (value_code & ~differ) == same ? 0 : kLongKey;
      };
      switch (attribute.extraction) {
        case Extraction::kStretch:
          work(values, [&](std::string_view value) NATJOIN_ALWAYS_INLINE_LAMBDA {
            const std::uint64_t c = code(value);
            return (((c >> from) & mask) << to) | checked(c);
          });
          break;
        case Extraction::kLanes:
          work(values, [&](std::string_view value) NATJOIN_ALWAYS_INLINE_LAMBDA {
            const std::uint64_t c = code(value);
            return (lanes((c >> from) & mask, width) << to) | checked(c);
          });
          break;
        case Extraction::kRuns:
          work(values, [&](std::string_view value) NATJOIN_ALWAYS_INLINE_LAMBDA {
            const std::uint64_t c = code(value);
            std::uint64_t packed = 0;
            for (const Run& run : attribute.runs) {
              packed |= ((c >> run.from) & run.mask) << run.to;
            }
            return packed | checked(c);
          });
          break;
      }
    };
    if (attribute.coding == Coding::kNumber) {
      by_coding([](std::string_view value)
                    NATJOIN_ALWAYS_INLINE_LAMBDA { return number_code(value); });
    } else {
      by_coding([](std::string_view value)
                    NATJOIN_ALWAYS_INLINE_LAMBDA { return short_part_code(value); });
    }
  }

 public:
  // The code of a number of 1 to 16 digits, by length and value, below
  // 2^54; else kLongKey.
  NATJOIN_ALWAYS_INLINE static std::uint64_t number_code(std::string_view value) {
    const std::size_t size = value.size();
    if (size - 1 >= kMostDigits) return kLongKey;  // empty, or too long
    // stretch_start[n - 1] is the number of values of 1 to n - 1 digits.
    static constexpr std::uint64_t kStretchStart[] = {0u,
                                                      10u,
                                                      110u,
                                                      1110u,
                                                      11110u,
                                                      111110u,
                                                      1111110u,
                                                      11111110u,
                                                      111111110u,
                                                      1111111110u,
                                                      11111111110u,
                                                      111111111110u,
                                                      1111111111110u,
                                                      11111111111110u,
                                                      111111111111110u,
                                                      1111111111111110u};
    std::uint64_t first;
    std::memcpy(&first, value.data(), sizeof first);
    if (size <= 8) {
      // The digits moved up to the end of a word of eight, zeros before.
      if (size < 8) first = first << (8 * (8 - size)) | 0x3030303030303030u >> (8 * size);
      if (!all_digits(first)) return kLongKey;
      return kStretchStart[size - 1] + eight_digits_value(first);
    }
    const std::size_t head = size - 8;
    std::uint64_t last;
    std::memcpy(&last, value.data() + head, sizeof last);
    if (head < 8) first = first << (8 * (8 - head)) | 0x3030303030303030u >> (8 * head);
    if (!all_digits(first) || !all_digits(last)) return kLongKey;
    return kStretchStart[size - 1] + eight_digits_value(first) * 100000000u +
           eight_digits_value(last);
  }

  // The code of a short value as a key of one value has it (the empty one
  // 0), else kLongKey.
  NATJOIN_ALWAYS_INLINE static std::uint64_t short_part_code(std::string_view value) {
    if (value.empty()) return 0;
    const std::uint64_t code = short_code_or_0(value);
    return code != 0 ? code : kLongKey;
  }

  // The low `width` bits (1 to 7) of each byte of x, whose other bits are
  // clear, packed side by side.
  NATJOIN_ALWAYS_INLINE static std::uint64_t lanes(std::uint64_t x, unsigned width) {
    // Pairs of bytes, then fours, then all eight, each the higher put next
    // to the lower.
    constexpr std::uint64_t kEvenBytes = 0x00ff00ff00ff00ffu, kEvenPairs = 0x0000ffff0000ffffu;
    x = (x & kEvenBytes) | (((x >> 8) & kEvenBytes) << width);
    x = (x & kEvenPairs) | (((x >> 16) & kEvenPairs) << (2 * width));
    return (x & 0xffffffffu) | ((x >> 32) << (4 * width));
  }

 private:
  std::vector<Attribute> attributes_;
};

// Codes keys with this process's hash key, or with the hash a test forces.
class KeyCoder {
 public:
  KeyCoder() : key_(process_hash_key()), forced_(forced_hash_for_tests()) {}

  // The code of a key of one value, as it lies in a column.
  NATJOIN_ALWAYS_INLINE std::uint64_t value_code(std::string_view value) const {
    // The empty value is the one short key with code 0.
    if (value.empty()) return 0;
    const std::uint64_t code = short_code_or_0(value);
    if (code != 0) return code;
    return long_code(hash_value_into(key_.start, value, key_));
  }

  // value_code(values[r]), for a view of values of one column: where they
  // are all timestamps, the common ones are coded in the caller's loop.
  template <typename Values>
  NATJOIN_ALWAYS_INLINE std::uint64_t value_code_at(const Values& values, RowIndex r) const {
    if constexpr (std::is_same_v<Values, ValuesOfWidth<kTimestampBytes>>) {
      const std::uint64_t code = common_timestamp_code<'T'>(values[r]);
      if (code != 0) return code;
    }
    return value_code(values[r]);
  }

  // The code of row's key on keys.
  std::uint64_t row_code(const KeyColumns& keys, RowIndex row) const {
    if (keys.size() == 1) return value_code(keys[0][row]);
    std::uint64_t hash = key_.start;
    for (const KeyColumn& column : keys) hash = add_value_hash(hash, column[row], key_);
    return long_code(hash);
  }

  // codes[r] = row_code(keys, r) for rows 0 to rows - 1, worked out column
  // by column, each through the view of its form: the same codes, for keys
  // of several columns, in far fewer steps than one row at a time.
  void row_codes(const KeyColumns& keys, RowIndex rows, std::uint64_t* codes) const {
    if (keys.size() == 1) {
      keys[0].visit([&](const auto& values) {
        for (RowIndex r = 0; r < rows; ++r) codes[r] = value_code(values[r]);
      });
      return;
    }
    for (RowIndex r = 0; r < rows; ++r) codes[r] = key_.start;
    for (const KeyColumn& column : keys) {
      column.visit([&](const auto& values) {
        for (RowIndex r = 0; r < rows; ++r) codes[r] = add_value_hash(codes[r], values[r], key_);
      });
    }
    for (RowIndex r = 0; r < rows; ++r) codes[r] = long_code(codes[r]);
  }

  // codes[i] = row_code(keys, rows[i]) for i from 0 to count - 1, worked
  // out column by column as row_codes does, for rows that lie scattered
  // over their columns: the keys of rows a few places ahead are fetched
  // while a row is coded, and so rows[i] is read for i up to `listed`
  // (at least count).
  void gathered_codes(const KeyColumns& keys, const RowIndex* rows, std::size_t count,
                      std::size_t listed, std::uint64_t* codes) const {
    constexpr std::size_t kOffsetsAhead = 16, kBytesAhead = 8;
    for (std::size_t i = 0; i < count; ++i) codes[i] = key_.start;
    for (const KeyColumn& column : keys) {
      column.visit([&](const auto& values) {
        for (std::size_t i = 0; i < count; ++i) {
          if (i + kOffsetsAhead < listed) values.prefetch_offsets(rows[i + kOffsetsAhead]);
          if (i + kBytesAhead < listed) values.prefetch_bytes(rows[i + kBytesAhead]);
          codes[i] = hash_value_into(codes[i], values[rows[i]], key_);
        }
      });
    }
    for (std::size_t i = 0; i < count; ++i) codes[i] = long_code(codes[i]);
  }

  // Where a code goes: its partition from the high bits, its slot from the
  // low ones. The key is mixed in for short keys as well: their codes are
  // the job's own bytes, and a job that knew where each code lands could
  // pile thousands of them into the slots of one stretch of the index.
  // One-to-one, so equal results mean equal codes.
  NATJOIN_ALWAYS_INLINE std::uint64_t place(std::uint64_t code) const {
    return mix(code ^ key_.placement);
  }

 private:
  std::uint64_t long_code(std::uint64_t hash) const {
    return (forced_.has_value() ? *forced_ : hash) | kLongKey;
  }

  const HashKey& key_;
  std::optional<std::uint64_t> forced_;
};

#endif  // NATJOIN_KEY_CODE_H_
