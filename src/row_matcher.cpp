#include "row_matcher.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

namespace {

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
// partitions from the high bits and slots from the low ones. One-to-one.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdu;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53u;
  return x ^ (x >> 33);
}

// The hash of a key of several values, taken in key order.
constexpr std::uint64_t kKeyHashStart = 0x84222325cbf29ce4u;
std::uint64_t add_to_key_hash(std::uint64_t hash, std::string_view value) {
  return (hash ^ value_hash(value)) * 0x9e3779b97f4a7c15u;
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
  if (value.empty()) return 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // The padding contract lets eight bytes be read at once; the ones past
  // the value are masked off.
  std::uint64_t word;
  std::memcpy(&word, value.data(), sizeof word);
  if (value.size() > kShortKeyBytes) return word;
  return std::uint64_t{value.size()} << 56 |
         (word & (~std::uint64_t{0} >> (64 - 8 * value.size())));
#else
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    word |= std::uint64_t{static_cast<unsigned char>(value[i])} << (8 * i);
  }
  if (value.size() > kShortKeyBytes) return word;
  return std::uint64_t{value.size()} << 56 | word;
#endif
}

// The code of a key of one value, as it lies in a column.
NATJOIN_ALWAYS_INLINE std::uint64_t value_code(std::string_view value) {
  if (is_short_key(value)) return short_key_code(value);
  return mix(add_to_key_hash(kKeyHashStart, value)) | kLongKey;
}

// The code of row's key on keys.
std::uint64_t row_code(const KeyColumns& keys, RowIndex row) {
  if (keys.size() == 1) return value_code((*keys[0])[row]);
  std::uint64_t hash = kKeyHashStart;
  for (const Column* key : keys) hash = add_to_key_hash(hash, (*key)[row]);
  return mix(hash) | kLongKey;
}

// Whether row a on a_keys and row b on b_keys hold the same key.
bool same_key(const KeyColumns& a_keys, RowIndex a, const KeyColumns& b_keys, RowIndex b) {
  for (std::size_t m = 0; m < a_keys.size(); ++m) {
    if ((*a_keys[m])[a] != (*b_keys[m])[b]) return false;
  }
  return true;
}

// The rows of one side with the hashes of their keys' codes, sorted into
// partitions by the high bits of the hash; each partition lists its rows in
// ascending order. Rows that match can only be in partitions of the same
// number, and a partition is small enough for its part of the index to stay
// in the processor's cache.
class Partitions {
 public:
  // scratch holds at least `rows` hashes: one buffer serves both sides, so
  // that the second takes no fresh memory for them.
  Partitions(const KeyColumns& keys, RowIndex rows, unsigned bits, Buffer<std::uint64_t>& scratch)
      : bits_(bits) {
    if (keys.size() == 1 && !keys[0]->is_wide()) {
      // A key of one attribute, the usual case: read straight from its
      // column.
      const Column::NarrowView values = keys[0]->narrow_view();
      fill(
          rows, [&](RowIndex r) { return value_code(values[r]); },
          [&](RowIndex r) { return !is_short_key(values[r]); }, scratch);
    } else {
      fill(
          rows, [&](RowIndex r) { return row_code(keys, r); },
          [&](RowIndex r) { return keys.size() != 1 || !is_short_key((*keys[0])[r]); }, scratch);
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

  // Enough bits that a partition of `rows` holds a few thousand rows, at
  // every size: its part of the index then stays in the processor's cache.
  static unsigned bits_for(std::size_t rows) {
    constexpr std::size_t kRowsPerPartition = 4096;
    unsigned bits = 0;
    while ((rows >> bits) > kRowsPerPartition) ++bits;
    return bits;
  }

 private:
  // Sorts rows 0 to rows - 1 into the partitions, given the code of a row's
  // key and whether that key is long.
  template <typename CodeOf, typename IsLong>
  void fill(RowIndex rows, CodeOf code_of, IsLong is_long, Buffer<std::uint64_t>& scratch) {
    begins_.assign((std::size_t{1} << bits_) + 1, 0);
    for (RowIndex r = 0; r < rows; ++r) {
      scratch[r] = mix(code_of(r));
      ++begins_[partition_of(scratch[r]) + 1];
    }
    for (std::size_t p = 1; p < begins_.size(); ++p) begins_[p] += begins_[p - 1];
    std::vector<std::size_t> next(begins_.begin(), begins_.end() - 1);
    hashes_.resize(rows);
    rows_.resize(rows);
    for (RowIndex r = 0; r < rows; ++r) {
      const std::size_t k = next[partition_of(scratch[r])]++;
      hashes_[k] = scratch[r];
      rows_[k] = is_long(r) ? r | kLongKeyRow : r;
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
  // confirmed with is_key_of(first_row) for a long key, or else the empty
  // slot where that group belongs.
  template <typename IsKeyOf>
  Slot& find(std::uint64_t hash, bool long_key, IsKeyOf is_key_of) {
    for (std::size_t s = hash & mask_;; s = (s + 1) & mask_) {
      Slot& slot = slots_[s];
      if (slot.group == kNoGroup) return slot;
      if (slot.hash == hash && (!long_key || is_key_of(slot.first_row))) return slot;
    }
  }

 private:
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

}  // namespace

Matches all_pairs(std::size_t a_rows, std::size_t b_rows) {
  Matches matches;
  matches.of_a_row.assign(a_rows, Matches::Span{0, static_cast<RowIndex>(b_rows)});
  matches.b_rows.resize(b_rows);
  for (std::size_t r = 0; r < b_rows; ++r) matches.b_rows[r] = static_cast<RowIndex>(r);
  matches.pairs = std::uint64_t{a_rows} * b_rows;
  return matches;
}

Matches key_matches(const KeyColumns& a_keys, std::size_t a_rows, const KeyColumns& b_keys,
                    std::size_t b_rows) {
  const unsigned bits = Partitions::bits_for(b_rows);
  Buffer<std::uint64_t> scratch(std::max(a_rows, b_rows));
  const Partitions b_parts(b_keys, static_cast<RowIndex>(b_rows), bits, scratch);
  const Partitions a_parts(a_keys, static_cast<RowIndex>(a_rows), bits, scratch);
  Buffer<std::uint64_t>().swap(scratch);

  Matches matches;
  matches.of_a_row.assign(a_rows, Matches::Span{0, 0});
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
        return same_key(b_keys, row, b_keys, first_row);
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
          index.find(a_parts.hash(k), a_parts.long_key(k),
                     [&](RowIndex first_row) { return same_key(a_keys, row, b_keys, first_row); });
      if (slot.group == kNoGroup) continue;
      const RowIndex count = starts[slot.group + 1] - starts[slot.group];
      matches.of_a_row[row] = Matches::Span{starts[slot.group], count};
      matches.pairs += count;
    }
  }
  return matches;
}

void list_pairs(const Matches& matches, Buffer<RowIndex>& a_rows, Buffer<RowIndex>& b_rows) {
  const auto pairs = static_cast<std::size_t>(matches.pairs);
  a_rows.resize(pairs);
  b_rows.resize(pairs);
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
