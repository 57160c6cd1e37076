#include "wide_key_matcher.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "buffers.h"
#include "bytes.h"

namespace {

// Added to by every wide_key_matches that hands over to key_matches.
std::size_t fallbacks_so_far = 0;

NATJOIN_ALWAYS_INLINE bool same_value(std::string_view x, std::string_view y) {
  return x.size() == y.size() && same_bytes(x.data(), y.data(), x.size());
}

// B's rows grouped by the places of their keys' codes (KeyCoder::place,
// one to one with the codes), with no look at the keys themselves. Group
// g's rows are listed at b_rows[first] and the count - 1 places after it,
// in ascending order.
//
// The groups are sorted by place and found through a directory of the
// places' top bits: the groups of bucket k are those from directory_[k] to
// directory_[k + 1], a few dozen where the places are spread as keyed
// hashes spread them.
class HashGroups {
 public:
  struct Group {
    std::uint64_t place;
    RowIndex first;
    RowIndex count;
  };

  // Groups rows 0 to rows - 1, whose codes are codes[0] to codes[rows - 1]
  // (overwritten with their places), into b_rows (resized to rows).
  void group(const KeyCoder& coder, std::uint64_t* codes, std::size_t rows,
             Buffer<RowIndex>& b_rows) {
    bits_ = 0;
    while (bits_ < kMostBits && (std::size_t{kPerBucket} << (bits_ + 1)) <= rows) ++bits_;
    sort_rows(coder, codes, rows);
    b_rows.resize(rows);
    for (std::size_t p = 0; p < rows; ++p) b_rows[p] = groups_[p].first;
    gather_groups(rows);
  }

  // The group whose rows' codes have this place, or null.
  const Group* find(std::uint64_t place) const {
    const std::size_t k = bucket(place);
    const Group* const begin = groups_.data() + directory_[k];
    const Group* const end = groups_.data() + directory_[k + 1];
    const Group* const found = std::lower_bound(
        begin, end, place, [](const Group& group, std::uint64_t at) { return group.place < at; });
    return found != end && found->place == place ? found : nullptr;
  }

  const Buffer<Group>& groups() const { return groups_; }

 private:
  // A bucket holds kPerBucket to 2 kPerBucket rows on average.
  static constexpr std::size_t kPerBucket = 32;
  static constexpr unsigned kMostBits = 26;

  std::size_t bucket(std::uint64_t place) const {
    return bits_ == 0 ? 0 : static_cast<std::size_t>(place >> (64 - bits_));
  }

  // groups_ takes one entry per row, {place, row, 0}, sorted by place and,
  // within one place, by row: counted into buckets, then sorted within
  // each.
  void sort_rows(const KeyCoder& coder, std::uint64_t* codes, std::size_t rows) {
    const std::size_t buckets = std::size_t{1} << bits_;
    directory_.assign(buckets + 1, 0);
    for (std::size_t r = 0; r < rows; ++r) {
      codes[r] = coder.place(codes[r]);
      ++directory_[bucket(codes[r]) + 1];
    }
    for (std::size_t k = 0; k < buckets; ++k) directory_[k + 1] += directory_[k];
    groups_.resize(rows);
    // Each bucket's start serves as where its next row goes, and ends as
    // the next bucket's start.
    for (std::size_t r = 0; r < rows; ++r) {
      groups_[directory_[bucket(codes[r])]++] = Group{codes[r], static_cast<RowIndex>(r), 0};
    }
    for (std::size_t k = buckets; k > 0; --k) directory_[k] = directory_[k - 1];
    directory_[0] = 0;
    for (std::size_t k = 0; k < buckets; ++k) {
      std::sort(groups_.begin() + directory_[k], groups_.begin() + directory_[k + 1],
                [](const Group& x, const Group& y) {
                  return x.place != y.place ? x.place < y.place : x.first < y.first;
                });
    }
  }

  // Turns the sorted entries into one group for each run of one place, in
  // the same order, and points the directory at them.
  void gather_groups(std::size_t rows) {
    std::size_t count = 0;
    for (std::size_t p = 0; p < rows;) {
      const std::uint64_t place = groups_[p].place;
      std::size_t end = p + 1;
      while (end < rows && groups_[end].place == place) ++end;
      groups_[count++] = Group{place, static_cast<RowIndex>(p), static_cast<RowIndex>(end - p)};
      p = end;
    }
    groups_.resize(count);
    const std::size_t buckets = directory_.size() - 1;
    std::size_t g = 0;
    for (std::size_t k = 0; k < buckets; ++k) {
      while (g < count && bucket(groups_[g].place) < k) ++g;
      directory_[k] = static_cast<RowIndex>(g);
    }
    directory_[buckets] = static_cast<RowIndex>(count);
  }

  unsigned bits_ = 0;
  Buffer<Group> groups_;
  Buffer<RowIndex> directory_;
};

// Whether pairs of rows, one on x's key columns and one on y's, have equal
// keys: pairs are added one by one and compared a batch at a time, column
// by column, so that each column's values are read together.
class KeyCheck {
 public:
  KeyCheck(const KeyColumns& x, const KeyColumns& y) : x_(x), y_(y) {}

  // Adds a pair; false once a pair was found unequal (later pairs are not
  // compared).
  bool add(RowIndex x_row, RowIndex y_row) {
    x_rows_[count_] = x_row;
    y_rows_[count_] = y_row;
    return ++count_ < kBatch || compare();
  }
  // Compares the pairs not compared yet: true when every pair added so far
  // has equal keys.
  bool compare() {
    if (failed_ || count_ == 0) return !failed_;
    for (std::size_t m = 0; m < x_.size() && !failed_; ++m) {
      x_[m].visit([&](const auto& values) {
        for (std::size_t i = 0; i < count_; ++i) {
          if (i + kOffsetsAhead < count_) values.prefetch_offsets(x_rows_[i + kOffsetsAhead]);
          if (i + kBytesAhead < count_) values.prefetch_bytes(x_rows_[i + kBytesAhead]);
          x_values_[i] = values[x_rows_[i]];
        }
      });
      failed_ = !y_[m].visit([&](const auto& values) {
        bool same = true;
        for (std::size_t i = 0; i < count_; ++i) {
          if (i + kOffsetsAhead < count_) values.prefetch_offsets(y_rows_[i + kOffsetsAhead]);
          if (i + kBytesAhead < count_) values.prefetch_bytes(y_rows_[i + kBytesAhead]);
          same = same_value(values[y_rows_[i]], x_values_[i]) && same;
        }
        return same;
      });
    }
    count_ = 0;
    return !failed_;
  }

 private:
  static constexpr std::size_t kBatch = 256;
  // How far ahead of the row being read its values are fetched: offsets,
  // then bytes.
  static constexpr std::size_t kOffsetsAhead = 16, kBytesAhead = 8;

  const KeyColumns& x_;
  const KeyColumns& y_;
  std::size_t count_ = 0;
  bool failed_ = false;
  RowIndex x_rows_[kBatch];
  RowIndex y_rows_[kBatch];
  std::string_view x_values_[kBatch];
};

// Whether every row of B in a group of several has its group's first
// row's key.
bool groups_hold_one_key(const HashGroups& groups, const Buffer<RowIndex>& b_rows,
                         const KeyColumns& b_keys) {
  KeyCheck check(b_keys, b_keys);
  for (const HashGroups::Group& group : groups.groups()) {
    const RowIndex first_row = b_rows[group.first];
    for (RowIndex p = group.first + 1; p < group.first + group.count; ++p) {
      if (!check.add(first_row, b_rows[p])) return false;
    }
  }
  return check.compare();
}

// Whether every row of A that found a group has the key of the group's
// first row.
bool found_groups_hold(const Matches& matches, const KeyColumns& a_keys, const KeyColumns& b_keys) {
  KeyCheck check(a_keys, b_keys);
  for (std::size_t a_row = 0; a_row < matches.a_rows(); ++a_row) {
    const Matches::Span span = matches.span(a_row);
    if (span.count == 0) continue;
    if (!check.add(static_cast<RowIndex>(a_row), matches.b_rows[span.first])) return false;
  }
  return check.compare();
}

}  // namespace

Matches wide_key_matches(const KeyColumns& a_keys, std::size_t a_rows, const KeyColumns& b_keys,
                         std::size_t b_rows) {
  const KeyCoder coder;
  // B's codes, then A's; each of A's gives way to its row's span.
  Buffer<std::uint64_t> codes(std::max(a_rows, b_rows));
  coder.row_codes(b_keys, static_cast<RowIndex>(b_rows), codes.data());
  Matches matches;
  bool confirmed;
  {
    HashGroups groups;
    groups.group(coder, codes.data(), b_rows, matches.b_rows);
    confirmed = groups_hold_one_key(groups, matches.b_rows, b_keys);
    if (confirmed) {
      coder.row_codes(a_keys, static_cast<RowIndex>(a_rows), codes.data());
      for (std::size_t a_row = 0; a_row < a_rows; ++a_row) {
        const HashGroups::Group* const group = groups.find(coder.place(codes[a_row]));
        codes[a_row] =
            group == nullptr ? 0 : Matches::pack(Matches::Span{group->first, group->count});
        if (group != nullptr) matches.pairs += group->count;
      }
    }
  }
  if (confirmed) {
    codes.resize(a_rows);
    release_unused(codes);
    matches.spans.swap(codes);
    confirmed = found_groups_hold(matches, a_keys, b_keys);
    if (confirmed) return matches;
  }
  // Keys that share a hash: told apart value by value.
  ++fallbacks_so_far;
  matches = Matches();
  Buffer<std::uint64_t>().swap(codes);
  return key_matches(a_keys, a_rows, b_keys, b_rows);
}

std::size_t wide_key_fallbacks_for_tests() { return fallbacks_so_far; }
