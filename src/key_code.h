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
#include <vector>

#include "bytes.h"
#include "column.h"
#include "rows.h"

// One column per common attribute.
using KeyColumns = std::vector<const Column*>;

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
// that value as its hash, so that all of them collide and only their values
// tell them apart; std::nullopt brings the keyed hash back. Short keys are
// never hashed and keep their codes.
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

// The hash of a key of several values, or of one long value, carried on
// from `hash` through one value. Its state is a 64-bit word that each step
// multiplies with fresh bytes into 128 bits and folds: without the key's
// words, which enter before every multiplication, the bytes give no hold
// on the state.
inline std::uint64_t add_value_hash(std::uint64_t hash, std::string_view value,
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

// A key's code stands for the key inside the index.
//
// The short-key rule: a key of one value is short when it has at most seven
// bytes, or eight of which the last is at least 8 and below 0x80 (as in
// every number of eight digits). A short key is coded as its bytes, so equal
// codes mean equal keys and the index never reads the key again: up to
// seven bytes with their length in the top byte (0 to 7), eight bytes as
// they are (their last, 8 to 0x7f, is the top byte). Any other key is long:
// it is coded as its hash with the top bit set, so it never shares a code
// with a short key; equal codes then only suggest equal keys, and the
// values are compared.
constexpr std::size_t kShortKeyBytes = 7;
constexpr std::uint64_t kLongKey = std::uint64_t{1} << 63;

// Whether a key of this one value is short.
NATJOIN_ALWAYS_INLINE bool is_short_key(std::string_view value) {
  if (value.size() <= kShortKeyBytes) return true;
  if (value.size() != kShortKeyBytes + 1) return false;
  const auto last = static_cast<unsigned char>(value[kShortKeyBytes]);
  return last >= kShortKeyBytes + 1 && last < 0x80;
}

NATJOIN_ALWAYS_INLINE std::uint64_t short_key_code(std::string_view value) {
  // Eight bytes as they are; fewer with their length in the top byte.
  if (value.size() > kShortKeyBytes) return load_bytes(value.data(), kShortKeyBytes + 1);
  return std::uint64_t{value.size()} << 56 | load_bytes(value.data(), value.size());
}

// Codes keys with this process's hash key, or with the hash a test forces.
class KeyCoder {
 public:
  KeyCoder() : key_(process_hash_key()), forced_(forced_hash_for_tests()) {}

  // The code of a key of one value, as it lies in a column.
  NATJOIN_ALWAYS_INLINE std::uint64_t value_code(std::string_view value) const {
    if (is_short_key(value)) return short_key_code(value);
    return long_code(add_value_hash(key_.start, value, key_));
  }

  // The code of row's key on keys.
  std::uint64_t row_code(const KeyColumns& keys, RowIndex row) const {
    if (keys.size() == 1) return value_code((*keys[0])[row]);
    std::uint64_t hash = key_.start;
    for (const Column* column : keys) hash = add_value_hash(hash, (*column)[row], key_);
    return long_code(hash);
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
