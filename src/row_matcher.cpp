#include "row_matcher.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <string_view>
#include <type_traits>

namespace {

constexpr RowIndex kNoGroup = std::numeric_limits<RowIndex>::max();

// Added to by every key_matches, read by key_comparisons_for_tests.
std::uint64_t key_comparisons_so_far = 0;

// A key to look up among B's groups: a row on the key columns of A or of B.
struct Probe {
  const KeyColumns* keys;
  RowIndex row;
};

// Compares keys value by value, and counts the comparisons.
class KeyComparer {
 public:
  bool equal(const Probe& x, const Probe& y) {
    ++count_;
    for (std::size_t m = 0; m < x.keys->size(); ++m) {
      if ((*x.keys)[m][x.row] != (*y.keys)[m][y.row]) return false;
    }
    return true;
  }
  // Whether x's key comes before y's: their first unequal values decide,
  // compared as bytes.
  bool less(const Probe& x, const Probe& y) {
    ++count_;
    for (std::size_t m = 0; m < x.keys->size(); ++m) {
      const int order = (*x.keys)[m][x.row].compare((*y.keys)[m][y.row]);
      if (order != 0) return order < 0;
    }
    return false;
  }
  // Whether row's key, read by `key`, is the one kept at `stored`.
  template <typename Key>
  bool equal_stored(const Key& key, RowIndex row, const char* stored) {
    ++count_;
    return key.equals_stored(row, stored);
  }
  std::uint64_t count() const { return count_; }

 private:
  std::uint64_t count_ = 0;
};

// How far ahead of the row being read a loop over scattered rows fetches
// their keys: offsets, then bytes.
constexpr std::size_t kOffsetsAhead = 16, kBytesAhead = 8;

// Where a key is kept beside the index (see PartitionIndex): each value's
// size in a byte, then its bytes. Whether `value` is the one at `stored`,
// and where the next value begins.
NATJOIN_ALWAYS_INLINE bool same_as_stored(std::string_view value, const char*& stored) {
  const std::size_t size = static_cast<unsigned char>(*stored);
  const bool same = value.size() == size && same_bytes(value.data(), stored + 1, size);
  stored += 1 + size;
  return same;
}

// The keys of one side's rows, for loops over many rows: the codes of the
// rows' keys (long keys' codes have kLongKey set), in row order or for a
// list of scattered rows; hints that a row's key will be read soon (first
// its offsets, then, once they are at hand, its bytes); and the keys as
// the index keeps them beside its table.
//
// A key of one column, the usual case, is read straight from the view of
// the column's form.
template <typename View>
class OneColumnKey {
 public:
  OneColumnKey(const View& values, const KeyColumns& keys, const KeyCoder& coder)
      : values_(values), keys_(keys), coder_(coder) {}
  const KeyColumns& columns() const { return keys_; }
  // out[r] = coder.place(the code of row r's key) for rows 0 to rows - 1.
  // Whether a key had no packed code: never, as no key is packed.
  bool places(RowIndex rows, std::uint64_t* out) const {
    with_values(rows, [&](const auto& values) {
      for (RowIndex r = 0; r < rows; ++r) out[r] = coder_.place(coder_.value_code_at(values, r));
    });
    return false;
  }
  // Scattered rows are coded one at a time, each as it is used, so that
  // the keys fetched ahead arrive while the rows before them are used:
  // each(i, code) for i below count, code that of rows[i]; rows[i] is read
  // for i up to `listed` (at least count).
  static constexpr bool kCodesInBatches = false;
  template <typename Each>
  NATJOIN_ALWAYS_INLINE void each_code(const RowIndex* rows, std::size_t count, std::size_t listed,
                                       Each each) const {
    with_values(count, [&](const auto& values) NATJOIN_ALWAYS_INLINE_LAMBDA {
      for (std::size_t i = 0; i < count; ++i) {
        if (i + kOffsetsAhead < listed) values.prefetch_offsets(rows[i + kOffsetsAhead]);
        if (i + kBytesAhead < listed) values.prefetch_bytes(rows[i + kBytesAhead]);
        each(i, coder_.value_code_at(values, rows[i]));
      }
    });
  }
  void prefetch_offsets(RowIndex r) const { values_.prefetch_offsets(r); }
  void prefetch_bytes(RowIndex r) const { values_.prefetch_bytes(r); }
  // The size of row r's key as the index keeps it.
  std::size_t stored_size(RowIndex r) const { return 1 + values_.size(r); }
  // Writes row r's key at `out` as the index keeps it.
  void store(RowIndex r, char* out) const {
    const std::string_view value = values_[r];
    *out = static_cast<char>(value.size());
    if (!value.empty()) std::memcpy(out + 1, value.data(), value.size());
  }
  // Whether row r's key is the one kept at `stored`.
  bool equals_stored(RowIndex r, const char* stored) const {
    return same_as_stored(values_[r], stored);
  }

 private:
  // Calls work(values) with a view of the values, for a loop over `count`
  // of them. Values of one width that is known while the loop is compiled
  // are coded without asking their size: numbers of 9 to 16 digits and
  // timestamps, whose codes take the most steps. Always inlined, and so is
  // each_code's loop: the grouping loop of every width is then compiled
  // with its codes in it, where the compiler, left to itself, took the
  // codes of some widths out of line, at about 20 instructions a row.
  template <typename Work>
  NATJOIN_ALWAYS_INLINE void with_values(std::size_t count, Work work) const {
    if constexpr (std::is_same_v<View, Column::FixedWidthView>) {
      if (count > 0) {
        const char* const bytes = values_[0].data();
        switch (values_.size(0)) {
          case 9:
            return work(ValuesOfWidth<9>(bytes));
          case 10:
            return work(ValuesOfWidth<10>(bytes));
          case 11:
            return work(ValuesOfWidth<11>(bytes));
          case 12:
            return work(ValuesOfWidth<12>(bytes));
          case 13:
            return work(ValuesOfWidth<13>(bytes));
          case 14:
            return work(ValuesOfWidth<14>(bytes));
          case 15:
            return work(ValuesOfWidth<15>(bytes));
          case 16:
            return work(ValuesOfWidth<16>(bytes));
          case kTimestampBytes:
            return work(ValuesOfWidth<kTimestampBytes>(bytes));
          default:
            break;
        }
      }
    }
    const View values = values_;
    work(values);
  }

  View values_;
  const KeyColumns& keys_;
  const KeyCoder& coder_;
};

// A key of several columns is packed where `packing` is given, else hashed.
class ManyColumnKey {
 public:
  ManyColumnKey(const KeyColumns& keys, const KeyCoder& coder, const KeyPacking* packing)
      : keys_(keys), coder_(coder), packing_(packing) {}
  const KeyColumns& columns() const { return keys_; }
  // out[r] = coder.place(the code of row r's key) for rows 0 to rows - 1,
  // worked out column by column, each through the view of its form.
  // Whether a key had no packed code (one with kLongKey), where keys are
  // packed.
  bool places(RowIndex rows, std::uint64_t* out) const {
    if (packing_ == nullptr) {
      coder_.row_codes(keys_, rows, out);
      for (RowIndex r = 0; r < rows; ++r) out[r] = coder_.place(out[r]);
      return false;
    }
    packing_->row_codes(keys_, rows, out);
    std::uint64_t any_set = 0;
    for (RowIndex r = 0; r < rows; ++r) {
      any_set |= out[r];
      out[r] = coder_.place(out[r]);
    }
    return (any_set & kLongKey) != 0;
  }
  // Scattered rows are coded a batch at a time, column by column: out[i]
  // is the code of rows[i] for i below count; rows[i] is read for i up to
  // `listed` (at least count), to fetch the keys of the rows ahead.
  static constexpr bool kCodesInBatches = true;
  void gathered_codes(const RowIndex* rows, std::size_t count, std::size_t listed,
                      std::uint64_t* out) const {
    if (packing_ != nullptr) {
      packing_->gathered_codes(keys_, rows, count, listed, out);
    } else {
      coder_.gathered_codes(keys_, rows, count, listed, out);
    }
  }
  // Always inlined, lambdas included, for the reason bytes.h gives at
  // prefetch.
  NATJOIN_ALWAYS_INLINE void prefetch_offsets(RowIndex r) const {
    for (const KeyColumn& column : keys_) {
      column.visit([r](const auto& values)
                       NATJOIN_ALWAYS_INLINE_LAMBDA { values.prefetch_offsets(r); });
    }
  }
  NATJOIN_ALWAYS_INLINE void prefetch_bytes(RowIndex r) const {
    for (const KeyColumn& column : keys_) {
      column.visit([r](const auto& values)
                       NATJOIN_ALWAYS_INLINE_LAMBDA { values.prefetch_bytes(r); });
    }
  }
  std::size_t stored_size(RowIndex r) const {
    std::size_t size = keys_.size();
    for (const KeyColumn& column : keys_) size += column[r].size();
    return size;
  }
  void store(RowIndex r, char* out) const {
    for (const KeyColumn& column : keys_) {
      const std::string_view value = column[r];
      *out++ = static_cast<char>(value.size());
      if (!value.empty()) std::memcpy(out, value.data(), value.size());
      out += value.size();
    }
  }
  bool equals_stored(RowIndex r, const char* stored) const {
    for (const KeyColumn& column : keys_) {
      if (!same_as_stored(column[r], stored)) return false;
    }
    return true;
  }

 private:
  const KeyColumns& keys_;
  const KeyCoder& coder_;
  const KeyPacking* packing_;
};

// Calls work(key) with the reader of `keys` that suits them; `packing`
// packs keys of several columns, if given.
template <typename Work>
void read_keys(const KeyColumns& keys, const KeyCoder& coder, const KeyPacking* packing,
               Work work) {
  if (keys.size() == 1) {
    keys[0].visit([&](const auto& values) {
      work(OneColumnKey<std::decay_t<decltype(values)>>(values, keys, coder));
    });
  } else {
    work(ManyColumnKey(keys, coder, packing));
  }
}

// The rows of one side sorted into partitions by the high bits of their
// keys' hashes; each partition lists its rows in ascending order. Rows that
// match can only be in partitions of the same number, and a partition is
// small enough for its part of the index to stay in the processor's cache.
//
// The hashes are left in row order in a buffer of the caller's: hashes[r]
// is the hash of row r's key's code (KeyCoder::place), a one-to-one
// function of the code, so equal hashes mean equal codes. One buffer serves
// both sides, and no hash is copied next to its row.
class Partitions {
 public:
  // Sorts rows 0 to rows - 1, given their key columns; `hashes` holds at
  // least `rows` words.
  Partitions(const KeyColumns& keys, RowIndex rows, unsigned bits, const KeyCoder& coder,
             const KeyPacking* packing, Buffer<std::uint64_t>& hashes)
      : bits_(bits) {
    read_keys(keys, coder, packing, [&](const auto& key) { fill(rows, key, hashes); });
  }

  // Whether a row's key had no packed code, where keys are packed.
  bool unpacked_keys() const { return unpacked_keys_; }
  std::size_t count() const { return begins_.size() - 1; }
  // The rows in all partitions.
  std::size_t size() const { return begins_.back(); }
  std::size_t begin(std::size_t p) const { return begins_[p]; }
  std::size_t end(std::size_t p) const { return begins_[p + 1]; }
  // Entry k of the partitions taken one after the other.
  RowIndex row(std::size_t k) const { return rows_[k]; }
  // Entries k and on.
  const RowIndex* rows_from(std::size_t k) const { return rows_.data() + k; }

  // Replaces entry k: once a partition's entries have been read, its
  // stretch can hold another list of its rows.
  void set_row(std::size_t k, RowIndex row) { rows_[k] = row; }
  // Hands the room past the rows back to the system.
  void release_unused() { ::release_unused(rows_); }
  // Gives up the rows, as set_row left them.
  Buffer<RowIndex> take_rows() { return std::move(rows_); }

  // Enough bits that a partition of `rows` holds a few thousand rows, at
  // every size: its part of the index then stays in the processor's cache.
  static unsigned bits_for(std::size_t rows) {
    constexpr std::size_t kRowsPerPartition = 4096;
    unsigned bits = 0;
    while ((rows >> bits) > kRowsPerPartition) ++bits;
    return bits;
  }

 private:
  // Out of line: inlined at both places where key_matches makes B's
  // partitions, it cost the loops over keys of one column an instruction
  // a row.
  template <typename Key>
  NATJOIN_NEVER_INLINE void fill(RowIndex rows, const Key& key, Buffer<std::uint64_t>& hashes) {
    begins_.assign((std::size_t{1} << bits_) + 1, 0);
    unpacked_keys_ = key.places(rows, hashes.data());
    for (RowIndex r = 0; r < rows; ++r) ++begins_[partition_of(hashes[r]) + 1];
    for (std::size_t p = 1; p < begins_.size(); ++p) begins_[p] += begins_[p - 1];
    std::vector<std::size_t> next(begins_.begin(), begins_.end() - 1);
    rows_.resize(rows);
    for (RowIndex r = 0; r < rows; ++r) rows_[next[partition_of(hashes[r])]++] = r;
  }

  std::size_t partition_of(std::uint64_t hash) const {
    return bits_ == 0 ? 0 : static_cast<std::size_t>(hash >> (64 - bits_));
  }

  unsigned bits_;
  bool unpacked_keys_ = false;
  std::vector<std::size_t> begins_;
  Buffer<RowIndex> rows_;
};

// The open-addressing table of one partition of B: a slot per group, found
// from the low bits of the code's hash.
//
// Distinct long keys may share a hash, and then their groups take slots one
// after another in the same probe sequence. Once kMostAlike of them share
// one, the next key with that hash starts a crowd: all the groups of that
// hash go into an ordered map, and the first of their slots points to it,
// so that a lookup costs O(log n) comparisons instead of one for each group
// in the sequence.
//
// The keys of long groups of up to kMostStoredBytes lie in a store beside
// the table, so that telling keys apart reads the row being looked up and
// the store, which stays in the cache, not B's rows scattered over their
// columns.
class PartitionIndex {
 public:
  PartitionIndex(const KeyColumns& b_keys, KeyComparer& comparer)
      : b_keys_(b_keys), comparer_(comparer) {}

  // Empties the table for the groups of a partition of `rows` rows. It is
  // sized for as many groups as rows, up to kFirstGroups; past that it
  // grows with the groups it holds, so that a partition of many rows of a
  // few keys takes room for its groups, not for its rows.
  void reset(std::size_t rows) {
    std::size_t size = 16;
    while (size < 2 * std::min(rows, kFirstGroups)) size *= 2;
    slots_.assign(size, Slot{0, kNoGroup, 0});
    mask_ = size - 1;
    crowds_.clear();
    group_keys_.clear();
    stored_size_ = 0;
    long_groups_ = false;
  }

  // Whether any of the groups has a long key.
  bool has_long_groups() const { return long_groups_; }

  // The group of B's row `row`, whose key's code has this hash; when no
  // group holds that key yet, it becomes group `new_group`. Groups are
  // numbered from 0 in the order they come. b_key reads B's keys.
  template <typename Key>
  RowIndex group_of(std::uint64_t hash, bool long_key, RowIndex row, RowIndex new_group,
                    const Key& b_key) {
    const RowIndex group =
        locate<true>(hash, Probe{&b_keys_, long_key ? row | kLongRow : row}, new_group, b_key);
    if (group == new_group) {
      long_groups_ = long_groups_ || long_key;
      group_keys_.push_back(long_key ? store_key(b_key, row) : kNotStored);
      // At most half the slots are taken.
      if (2 * (std::size_t{new_group} + 1) > slots_.size()) grow();
    }
    return group;
  }

  // The group that holds the key of `row`, read by `key`, whose code has
  // this hash, or kNoGroup. Whether the key is long need not be told: a
  // group with the same hash has the same code, and so a key of the same
  // kind.
  template <typename Key>
  RowIndex find(std::uint64_t hash, const Key& key, RowIndex row) {
    return locate<false>(hash, Probe{&key.columns(), row}, kNoGroup, key);
  }

 private:
  struct Slot {
    // The hash of the group's key's code.
    std::uint64_t hash;
    // The group, kNoGroup in an empty slot, or in a crowd's first slot the
    // crowd marked with kCrowdGroup.
    RowIndex group;
    // The group's first row, whose values are the group's key, marked with
    // kLongRow when the key is long.
    RowIndex first_row;
  };
  // Row numbers, and so group numbers, stay below 2^31 - 1: neither mark
  // makes kNoGroup.
  // Both marks are the bit that row numbers leave free.
  static constexpr RowIndex kCrowdGroup = kRowFlag;
  static constexpr RowIndex kLongRow = kRowFlag;
  static bool is_crowd(const Slot& slot) {
    return slot.group != kNoGroup && (slot.group & kCrowdGroup) != 0;
  }
  static RowIndex row_of(const Slot& slot) { return slot.first_row & ~kLongRow; }
  static constexpr unsigned kMostAlike = 8;
  // A key is stored while its values' bytes and their sizes, a byte each,
  // come to at most this many.
  static constexpr std::size_t kMostStoredBytes = 72;
  static constexpr std::uint32_t kNotStored = std::numeric_limits<std::uint32_t>::max();
  // About what a partition of distinct keys holds (see
  // Partitions::bits_for): most never grow their table.
  static constexpr std::size_t kFirstGroups = 4096;

  // Orders B's groups in a crowd by their keys.
  class KeyOrder {
   public:
    explicit KeyOrder(KeyComparer& comparer) : comparer_(&comparer) {}
    bool operator()(const Probe& x, const Probe& y) const { return comparer_->less(x, y); }

   private:
    KeyComparer* comparer_;
  };
  // A group's first row, as a probe on B's keys, and the group.
  using Crowd = std::map<Probe, RowIndex, KeyOrder>;

  // probe.row carries kLongRow for a key of B that is long and may be
  // added; key reads probe's keys.
  template <bool kAdd, typename Key>
  NATJOIN_ALWAYS_INLINE RowIndex locate(std::uint64_t hash, Probe probe, RowIndex new_group,
                                        const Key& key) {
    for (std::size_t s = hash & mask_;; s = (s + 1) & mask_) {
      Slot& slot = slots_[s];
      if (slot.group == kNoGroup) {
        if (!kAdd) return kNoGroup;
        slot = Slot{hash, new_group, probe.row};
        return new_group;
      }
      if (slot.hash != hash) continue;
      if ((slot.first_row & kLongRow) == 0) return slot.group;
      probe.row &= ~kLongRow;
      return locate_long<kAdd>(s, probe, new_group, key);
    }
  }

  // The rest of locate for a long key, from the first slot with its hash:
  // the keys with that hash are told apart by their values. Out of line,
  // so that the loops over short keys stay small.
  template <bool kAdd, typename Key>
  NATJOIN_NEVER_INLINE RowIndex locate_long(std::size_t s, Probe probe, RowIndex new_group,
                                            const Key& key) {
    const std::uint64_t hash = slots_[s].hash;
    if (is_crowd(slots_[s])) {
      return in_crowd<kAdd>(crowds_[slots_[s].group & ~kCrowdGroup], probe, new_group);
    }
    // Distinct keys with this hash passed on the way.
    unsigned alike = 0;
    for (;; s = (s + 1) & mask_) {
      Slot& slot = slots_[s];
      if (slot.group == kNoGroup) {
        if (!kAdd) return kNoGroup;
        if (alike == kMostAlike) return start_crowd(hash, probe, new_group);
        slot = Slot{hash, new_group, probe.row | kLongRow};
        return new_group;
      }
      if (slot.hash != hash) continue;
      if (equals_group(probe, slot, key)) return slot.group;
      ++alike;
    }
  }

  template <bool kAdd>
  NATJOIN_NEVER_INLINE RowIndex in_crowd(Crowd& crowd, Probe probe, RowIndex new_group) {
    const auto place = crowd.lower_bound(probe);
    if (place != crowd.end() && !crowd.key_comp()(probe, place->first)) return place->second;
    if (!kAdd) return kNoGroup;
    crowd.emplace_hint(place, probe, new_group);
    return new_group;
  }

  // Gathers the groups whose keys' codes have this hash, the new one
  // included, into a crowd. The first slot of the hash is the first that a
  // lookup of it meets (slots are never emptied), and turns into the
  // crowd's; the others stay as they are, passed over by lookups of other
  // hashes and reached by none of their own.
  NATJOIN_NEVER_INLINE RowIndex start_crowd(std::uint64_t hash, Probe probe, RowIndex new_group) {
    Crowd crowd{KeyOrder(comparer_)};
    Slot* first = nullptr;
    for (std::size_t s = hash & mask_; slots_[s].group != kNoGroup; s = (s + 1) & mask_) {
      Slot& slot = slots_[s];
      if (slot.hash != hash) continue;
      crowd.emplace(Probe{&b_keys_, row_of(slot)}, slot.group);
      if (first == nullptr) first = &slot;
    }
    crowd.emplace(probe, new_group);
    crowds_.push_back(std::move(crowd));
    first->group = static_cast<RowIndex>(crowds_.size() - 1) | kCrowdGroup;
    return new_group;
  }

  // Twice the slots, the groups in them as before. A crowd's first slot
  // goes in first, so that it is still the first of its hash that a lookup
  // meets; the other slots of its hash, which no lookup reaches, are left
  // out.
  NATJOIN_NEVER_INLINE void grow() {
    std::vector<Slot> old(2 * slots_.size(), Slot{0, kNoGroup, 0});
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (is_crowd(slot)) move_in(slot);
    }
    for (const Slot& slot : old) {
      if (slot.group != kNoGroup && !is_crowd(slot)) move_in(slot);
    }
  }
  void move_in(const Slot& slot) {
    std::size_t s = slot.hash & mask_;
    for (; slots_[s].group != kNoGroup; s = (s + 1) & mask_) {
      if (slots_[s].hash == slot.hash && is_crowd(slots_[s])) return;
    }
    slots_[s] = slot;
  }

  // Whether probe's key, read by `key`, is the key of slot's group.
  template <typename Key>
  bool equals_group(const Probe& probe, const Slot& slot, const Key& key) {
    const std::uint32_t at = group_keys_[slot.group];
    if (at == kNotStored) return comparer_.equal(probe, Probe{&b_keys_, row_of(slot)});
    return comparer_.equal_stored(key, probe.row, stored_keys_.data() + at);
  }

  // Copies the key of B's row into the store, if it is short enough: where
  // it begins there, or kNotStored. The store keeps the padding contract.
  template <typename Key>
  NATJOIN_ALWAYS_INLINE std::uint32_t store_key(const Key& b_key, RowIndex row) {
    const std::size_t size = b_key.stored_size(row);
    const std::size_t at = stored_size_;
    if (size > kMostStoredBytes || at + size >= kNotStored) return kNotStored;
    if (at + size + kValuePadding > stored_keys_.size()) {
      stored_keys_.resize(std::max(2 * stored_keys_.size(), at + size + kValuePadding));
    }
    b_key.store(row, stored_keys_.data() + at);
    stored_size_ = at + size;
    return static_cast<std::uint32_t>(at);
  }

  const KeyColumns& b_keys_;
  KeyComparer& comparer_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::vector<Crowd> crowds_;
  // For each group, where its key begins in stored_keys_, or kNotStored
  // for a short key or one too long to be stored.
  std::vector<std::uint32_t> group_keys_;
  // The stored keys, in stored_size_ bytes; the rest is padding.
  std::vector<char> stored_keys_;
  std::size_t stored_size_ = 0;
  bool long_groups_ = false;
};

// B's rows of one partition, grouped by key: group g's rows are at
// b_rows[first(g)] and the count(g) - 1 places after it, in ascending
// order. The partition's stretch of the row list is rewritten to hold them.
class PartitionGroups {
 public:
  template <typename Key>
  void group(const Key& b_key, const KeyCoder& coder, Partitions& b_parts, std::size_t p,
             PartitionIndex& index) {
    const std::size_t begin = b_parts.begin(p), end = b_parts.end(p);
    empty_ = begin == end;
    number_rows(b_key, coder, b_parts, begin, end, index);
    // The groups take the partition's stretch one after another, each its
    // rows in the order the partition lists them.
    starts_[0] = static_cast<RowIndex>(begin);
    for (std::size_t g = 1; g < starts_.size(); ++g) starts_[g] += starts_[g - 1];
    next_place_.assign(starts_.begin(), starts_.end() - 1);
    grouped_.resize(end - begin);
    for (std::size_t k = begin; k < end; ++k) {
      grouped_[next_place_[group_of_entry_[k - begin]]++ - begin] = b_parts.row(k);
    }
    for (std::size_t k = begin; k < end; ++k) b_parts.set_row(k, grouped_[k - begin]);
  }

  bool empty() const { return empty_; }
  RowIndex first(RowIndex g) const { return starts_[g]; }
  RowIndex count(RowIndex g) const { return starts_[g + 1] - starts_[g]; }

 private:
  // Finds the group of each of the partition's rows, numbering groups in
  // the order their first rows come, and counts each group's rows:
  // group_of_entry_[k - begin] is entry k's group, starts_[g + 1] group
  // g's count.
  template <typename Key>
  void number_rows(const Key& b_key, const KeyCoder& coder, const Partitions& b_parts,
                   std::size_t begin, std::size_t end, PartitionIndex& index) {
    const std::size_t entries = b_parts.size();
    index.reset(end - begin);
    starts_.assign(1, 0);
    group_of_entry_.resize(end - begin);
    RowIndex groups = 0;
    const auto add_row = [&](std::size_t k, RowIndex row,
                             std::uint64_t code) NATJOIN_ALWAYS_INLINE_LAMBDA {
      const RowIndex group =
          index.group_of(coder.place(code), (code & kLongKey) != 0, row, groups, b_key);
      if (group == groups) {
        ++groups;
        starts_.push_back(0);
      }
      group_of_entry_[k - begin] = group;
      ++starts_[group + 1];
    };
    const RowIndex* const rows = b_parts.rows_from(begin);
    if constexpr (Key::kCodesInBatches) {
      // Keys of several columns are coded a batch at a time, column by
      // column.
      constexpr std::size_t kBatch = 256;
      std::uint64_t codes[kBatch];
      for (std::size_t k = begin; k < end; k += kBatch) {
        const std::size_t count = std::min(kBatch, end - k);
        b_key.gathered_codes(rows + (k - begin), count, entries - k, codes);
        for (std::size_t i = 0; i < count; ++i) add_row(k + i, rows[k - begin + i], codes[i]);
      }
    } else {
      b_key.each_code(rows, end - begin, entries - begin,
                      [&](std::size_t i, std::uint64_t code)
                          NATJOIN_ALWAYS_INLINE_LAMBDA { add_row(begin + i, rows[i], code); });
    }
  }

  bool empty_ = true;
  std::vector<RowIndex> starts_{0};
  std::vector<RowIndex> next_place_;
  std::vector<RowIndex> group_of_entry_;
  std::vector<RowIndex> grouped_;
};

// Each row of A in partition p finds its group among B's, grouped in
// `groups` and held in `index`; its hash, in matches.spans, gives way to
// its span. a_key reads A's keys; with kFetchKeys, they are fetched ahead,
// to be compared with B's.
template <bool kFetchKeys, typename Key>
void probe_partition(const Key& a_key, const Partitions& a_parts, std::size_t p,
                     PartitionIndex& index, const PartitionGroups& groups, Matches& matches) {
  // A's hashes lie scattered over the buffer: fetched a few rows ahead.
  constexpr std::size_t kHashesAhead = 16;
  std::uint64_t* const spans = matches.spans.data();
  const std::size_t entries = a_parts.size();
  for (std::size_t k = a_parts.begin(p); k < a_parts.end(p); ++k) {
    if (k + kHashesAhead < entries) prefetch(spans + a_parts.row(k + kHashesAhead));
    if (kFetchKeys) {
      if (k + kOffsetsAhead < entries) a_key.prefetch_offsets(a_parts.row(k + kOffsetsAhead));
      if (k + kBytesAhead < entries) a_key.prefetch_bytes(a_parts.row(k + kBytesAhead));
    }
    const RowIndex row = a_parts.row(k);
    const RowIndex group = groups.empty() ? kNoGroup : index.find(spans[row], a_key, row);
    if (group == kNoGroup) {
      spans[row] = 0;
      continue;
    }
    const RowIndex count = groups.count(group);
    spans[row] = Matches::pack(Matches::Span{groups.first(group), count});
    matches.pairs += count;
  }
}

}  // namespace

Matches all_pairs(std::size_t a_rows, std::size_t b_rows) {
  Matches matches;
  matches.spans.assign(a_rows, Matches::pack(Matches::Span{0, static_cast<RowIndex>(b_rows)}));
  matches.b_rows.resize(b_rows);
  for (std::size_t r = 0; r < b_rows; ++r) matches.b_rows[r] = static_cast<RowIndex>(r);
  matches.pairs = std::uint64_t{a_rows} * b_rows;
  return matches;
}

Matches key_matches(const KeyColumns& a_keys, std::size_t a_rows, const KeyColumns& b_keys,
                    std::size_t b_rows) {
  const unsigned bits = Partitions::bits_for(b_rows);
  const KeyCoder coder;
  // Keys of several columns are packed into exact codes where they can be,
  // planned from a sample of B's keys; where a key of B shows bits that the
  // sample did not, planned again from all of them.
  std::optional<KeyPacking> packing =
      b_keys.size() > 1 ? KeyPacking::plan(b_keys, b_rows, true) : std::nullopt;
  // The buffer of hashes, as row_matcher.h tells: B's, then A's, then A's
  // spans.
  Buffer<std::uint64_t> hashes(std::max(a_rows, b_rows));
  std::optional<Partitions> b_parts;
  b_parts.emplace(b_keys, static_cast<RowIndex>(b_rows), bits, coder,
                  packing.has_value() ? &*packing : nullptr, hashes);
  if (b_parts->unpacked_keys()) {
    packing = KeyPacking::plan(b_keys, b_rows);
    b_parts.emplace(b_keys, static_cast<RowIndex>(b_rows), bits, coder,
                    packing.has_value() ? &*packing : nullptr, hashes);
  }
  const KeyPacking* const packed = packing.has_value() ? &*packing : nullptr;
  // Room in the buffers' last huge pages goes back as soon as they are full.
  b_parts->release_unused();
  release_unused(hashes);
  Partitions a_parts(a_keys, static_cast<RowIndex>(a_rows), bits, coder, packed, hashes);
  a_parts.release_unused();
  hashes.resize(a_rows);
  release_unused(hashes);

  Matches matches;
  matches.spans.swap(hashes);
  KeyComparer comparer;
  PartitionIndex index(b_keys, comparer);
  PartitionGroups groups;
  read_keys(b_keys, coder, packed, [&](const auto& b_key) {
    read_keys(a_keys, coder, packed, [&](const auto& a_key) {
      for (std::size_t p = 0; p < b_parts->count(); ++p) {
        groups.group(b_key, coder, *b_parts, p, index);
        // A's keys are compared with B's long ones only: fetched ahead
        // where B's partition has any.
        if (index.has_long_groups()) {
          probe_partition<true>(a_key, a_parts, p, index, groups, matches);
        } else {
          probe_partition<false>(a_key, a_parts, p, index, groups, matches);
        }
      }
    });
  });
  matches.b_rows = b_parts->take_rows();
  key_comparisons_so_far += comparer.count();
  return matches;
}

void list_pairs(const Matches& matches, Buffer<RowIndex>& a_rows, Buffer<RowIndex>& b_rows) {
  const auto pairs = static_cast<std::size_t>(matches.pairs);
  a_rows.resize(pairs);
  b_rows.resize(pairs);
  std::size_t k = 0;
  const std::size_t rows = matches.a_rows();
  for (std::size_t a_row = 0; a_row < rows; ++a_row) {
    // B's rows lie scattered: fetch a few rows ahead.
    constexpr std::size_t kAhead = 16;
    if (a_row + kAhead < rows) {
      prefetch(matches.b_rows.data() + matches.span(a_row + kAhead).first);
    }
    const Matches::Span span = matches.span(a_row);
    const RowIndex* from = matches.b_rows.data() + span.first;
    for (RowIndex n = span.count; n > 0; --n, ++k) {
      a_rows[k] = static_cast<RowIndex>(a_row);
      b_rows[k] = *from++;
    }
  }
}

std::uint64_t key_comparisons_for_tests() { return key_comparisons_so_far; }
