#include "join.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <unordered_set>

#include "buffers.h"
#include "bytes.h"
#include "wide_key_matcher.h"

// ---------------------------------------------------------------------------
// Common attributes

namespace {

// The attributes of a that the attributes of b met so far equal, each known
// by its first copy in a: a later copy in b of one of them is paired with
// that first copy only. A few are searched in a list of their own; where a
// has more and b is not much smaller, a mark for each attribute of a costs no
// more than b's own attributes; otherwise they go in a hash set.
class MetInA {
 public:
  MetInA(std::size_t a_size, std::size_t b_size) {
    if (a_size > kFew && b_size >= a_size / 8) marks_.assign(a_size, false);
  }
  // True when the attribute whose first copy is `first` was not met before.
  bool first_meeting(std::size_t first) {
    if (!marks_.empty()) {
      const bool met = marks_[first];
      marks_[first] = true;
      return !met;
    }
    if (many_.empty()) {
      if (std::find(few_, few_ + few_count_, first) != few_ + few_count_) return false;
      if (few_count_ < kFew) {
        few_[few_count_++] = first;
        return true;
      }
      many_.insert(few_, few_ + few_count_);
    }
    return many_.insert(first).second;
  }

 private:
  static constexpr std::size_t kFew = 16;
  std::vector<bool> marks_;
  std::size_t few_[kFew] = {};
  std::size_t few_count_ = 0;
  std::unordered_set<std::size_t> many_;
};

}  // namespace

std::vector<int> common_attributes(const AttributeList& a, const AttributeList& b) {
  AttributePairs pairs;
  common_attributes(a, b, pairs);
  return std::vector<int>(pairs.begin(), pairs.end());
}

void common_attributes(const AttributeList& a, const AttributeList& b, AttributePairs& pairs) {
  pairs.clear();
  // An attribute of b is usually common once or not at all.
  pairs.reserve(2 * std::min(a.size(), b.size()));
  MetInA met(a.size(), b.size());
  // The index of a large a lies far apart in memory: its places for b's
  // names are asked for a few names ahead.
  constexpr std::size_t kAhead = 8;
  AttributeList::NameHash hashes[kAhead] = {};
  const auto hash_soon = [&](std::size_t j) {
    if (j < b.size()) hashes[j % kAhead] = a.hash_soon(b.name(j), b.length(j));
  };
  for (std::size_t j = 0; j < kAhead; ++j) hash_soon(j);
  for (std::size_t j = 0; j < b.size(); ++j) {
    const AttributeList::NameHash hash = hashes[j % kAhead];
    hash_soon(j + kAhead);
    // a's first copy tells whether b met this attribute before: if so, j
    // is paired with that copy only.
    bool first_copy = true, every_copy = false;
    a.for_each_copy(b.name(j), b.length(j), hash, [&](std::size_t i) {
      if (first_copy) every_copy = met.first_meeting(i);
      first_copy = false;
      pairs.push_back(static_cast<int>(i));
      pairs.push_back(static_cast<int>(j));
      return every_copy;
    });
  }
}

// ---------------------------------------------------------------------------
// Memory

std::uint64_t MemoryGauge::claim(std::uint64_t need, std::uint64_t grown) {
  taken_ += grown;
  if (!asked_ || taken_ + need > answer_ / 8) {
    answer_ = ask_();
    asked_ = true;
    taken_ = 0;
  }
  const std::uint64_t available = answer_ - std::min(taken_, answer_);
  if (need <= available) taken_ += need;
  return available;
}

namespace {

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

// What a column of `rows` values holding `bytes` in all takes once built
// by a gather from `source`: its bytes with their padding, and offsets
// unless the values all have the source's one width.
std::uint64_t column_size(std::uint64_t bytes, std::uint64_t rows, const Column& source) {
  std::uint64_t size = buffer_size_for(bytes + kValuePadding);
  if (!source.is_fixed_width()) {
    const std::uint64_t offset_size = bytes > UINT32_MAX ? 8 : 4;
    size += buffer_size_for((rows + 1) * offset_size);
  }
  return size;
}

// What the matcher takes for a join of a_rows with b_rows, as row_matcher.h
// says: 8 bytes for each row of the larger side and 4 for each row of
// either, each list in a buffer of its own; and while it groups B, at most
// 8 bytes for each row of B and a table of no more slots than B has rows,
// counted at 8 bytes a slot.
std::uint64_t key_matches_size(std::uint64_t a_rows, std::uint64_t b_rows) {
  return buffer_size_for(8 * std::max(a_rows, b_rows)) + buffer_size_for(4 * a_rows) +
         buffer_size_for(4 * b_rows) + 2 * buffer_size_for(8 * b_rows);
}

// What a block of `rows` values for each of `columns` columns, holding
// `bytes` in all, takes once built: its bytes with their padding, and an
// offset a value.
std::uint64_t block_size(std::uint64_t bytes, std::uint64_t rows, std::uint64_t columns) {
  const std::uint64_t offset_size = bytes > UINT32_MAX ? 8 : 4;
  return buffer_size_for(bytes + kValuePadding) +
         buffer_size_for((rows * columns + 1) * offset_size);
}

// The matches of a join of few rows, found by comparing every pair on the
// common attributes `pairs` (as common_attributes lists them): each row of
// A gets a span of its own in the match list.
Matches nested_loop_matches(const JoinSide& a, const JoinSide& b, const AttributePairs& pairs) {
  Matches matches;
  matches.spans.resize(a.rows);
  matches.b_rows.reserve(a.rows * b.rows);
  for (std::size_t a_row = 0; a_row < a.rows; ++a_row) {
    const auto first = static_cast<RowIndex>(matches.b_rows.size());
    for (std::size_t b_row = 0; b_row < b.rows; ++b_row) {
      bool equal = true;
      for (std::size_t m = 0; equal && m < pairs.size(); m += 2) {
        equal = a.value(static_cast<std::size_t>(pairs[m]), a_row) ==
                b.value(static_cast<std::size_t>(pairs[m + 1]), b_row);
      }
      if (equal) matches.b_rows.push_back(static_cast<RowIndex>(b_row));
    }
    const auto count = static_cast<RowIndex>(matches.b_rows.size() - first);
    matches.spans[a_row] = Matches::pack(Matches::Span{first, count});
    matches.pairs += count;
  }
  return matches;
}

// The key column of side's attribute i: the side's own column, through its
// group's row map where it has one, or for a column in a block, a copy of
// the values it shows, kept in copies (whose room was reserved, so that the
// columns in it stay where they are).
KeyColumn key_column(const JoinSide& side, std::size_t i, std::vector<Column>& copies) {
  std::size_t j = 0;
  const ColumnGroup& group = side.columns.group_of(i, j);
  if (!group.is_block()) {
    return KeyColumn(&group.columns()[j], group.map() != nullptr ? group.map()->data() : nullptr);
  }
  copies.push_back(group.copy_shown(j, side.rows));
  return &copies.back();
}

}  // namespace

// ---------------------------------------------------------------------------
// The plan

JoinPlan::JoinPlan(const JoinSide& a, const JoinSide& b, MemoryGauge* memory)
    : a_(a), b_(b), a_columns_(a.attributes.size()) {
  common_attributes(a.attributes, b.attributes, pairs_);
  // The pairs come in order of B's attributes: those they skip are kept.
  std::size_t b_common = 0;
  for (std::size_t m = 1; m < pairs_.size(); m += 2) {
    b_common += m == 1 || pairs_[m] != pairs_[m - 2] ? 1 : 0;
  }
  b_kept_.reserve(b.attributes.size() - b_common);
  std::size_t next_pair = 1;
  for (std::size_t j = 0; j < b.attributes.size(); ++j) {
    bool common = false;
    for (; next_pair < pairs_.size() && static_cast<std::size_t>(pairs_[next_pair]) == j;
         next_pair += 2) {
      common = true;
    }
    if (!common) b_kept_.push_back(j);
  }
  if (pairs_.empty()) {
    matches_ = all_pairs(a.rows, b.rows);
  } else {
    // A join of a few rows a side is over before the matcher has set up
    // its index: a job of a million one-row tables costs a few compares a
    // step.
    constexpr std::size_t kFewRowPairs = 64;
    if (a.rows * b.rows <= kFewRowPairs) {
      matches_ = nested_loop_matches(a, b, pairs_);
    } else {
      const std::size_t key_count = pairs_.size() / 2;
      KeyColumns a_keys, b_keys;
      // The matcher reads a side in a block through copies of its key
      // columns.
      std::vector<Column> a_copies, b_copies;
      a_keys.reserve(key_count);
      b_keys.reserve(key_count);
      if (!a.columns.is_separate()) a_copies.reserve(key_count);
      if (!b.columns.is_separate()) b_copies.reserve(key_count);
      for (std::size_t m = 0; m < pairs_.size(); m += 2) {
        a_keys.push_back(key_column(a, static_cast<std::size_t>(pairs_[m]), a_copies));
        b_keys.push_back(key_column(b, static_cast<std::size_t>(pairs_[m + 1]), b_copies));
      }
      if (memory != nullptr) claim_memory(*memory, key_matches_size(a.rows, b.rows));
      // Keys of many columns are read a column at a time: a row at a time,
      // each value would lie in another column's buffer.
      matches_ = a_keys.size() >= kWideKeyColumns ? wide_key_matches(a_keys, a.rows, b_keys, b.rows)
                                                  : key_matches(a_keys, a.rows, b_keys, b.rows);
    }
  }
  result_rows_ = matches_.pairs;
  a_rows_at_most_once_ = true;
  for (std::size_t r = 0; a_rows_at_most_once_ && r < a.rows; ++r) {
    a_rows_at_most_once_ = matches_.span(r).count <= 1;
  }
  choose_a_rows();
}

void JoinPlan::let_result_take_a() {
  takes_a_ = true;
  choose_a_rows();
}

void JoinPlan::choose_a_rows() {
  laid_out_ = false;
  if (a_rows_at_most_once_ && result_rows_ == a_.rows) {
    a_rows_ = ARows::kAsTheyStand;
  } else if (takes_a_ && result_rows_ != 0) {
    a_rows_ = ARows::kMapped;
  } else {
    a_rows_ = ARows::kGathered;
  }
}

void JoinPlan::check_values(long long max_values) const {
  const std::uint64_t columns = result_columns();
  if (columns != 0 && result_rows_ > static_cast<unsigned long long>(max_values) / columns) {
    throw LimitError("the join result would hold more than " + std::to_string(max_values) +
                     " values");
  }
}

void JoinPlan::check_held(const JoinLimits& limits) const {
  if (result_rows_ > static_cast<std::uint64_t>(std::max(limits.max_rows, 0))) {
    throw LimitError("the join result would have " + std::to_string(result_rows_) +
                     " rows, more than a table holds");
  }
  check_values(limits.max_values);
  if (limits.memory != nullptr) claim_memory(*limits.memory, held_size());
}

void JoinPlan::claim_memory(MemoryGauge& memory, std::uint64_t need) const {
  const std::uint64_t grown = b_counted_ ? 0 : b_.columns.stored_size();
  b_counted_ = true;
  const std::uint64_t available = memory.claim(need, grown);
  if (need > available) {
    throw LimitError("the join of " + a_.name + " and " + b_.name + " would need " +
                     size_text(need) + " of memory, " + size_text(available) + " are available");
  }
}

namespace {

const std::vector<ColumnGroup> kNoGroups;

// The groups of a side's columns that hold any: none for a table of no
// columns, whose one group is empty.
inline const std::vector<ColumnGroup>& groups_of(const JoinSide& side) {
  return side.columns.size() == 0 ? kNoGroups : side.columns.groups();
}

}  // namespace

bool JoinPlan::gathers(const ColumnGroup& group) const {
  return a_rows_ == ARows::kGathered ||
         (a_rows_ == ARows::kMapped && group.stored_rows() > 2 * result_rows_);
}

const JoinPlan::Layout& JoinPlan::layout() const {
  if (laid_out_) return layout_;
  laid_out_ = true;
  Layout& layout = layout_;
  layout = Layout();
  layout.merged_first = a_columns_;
  const std::vector<ColumnGroup>& groups = groups_of(a_);
  const std::uint64_t rows = result_rows_;
  const std::size_t kept = b_kept_.size();
  if (a_rows_ == ARows::kGathered) {
    // One group of A's columns, and B's appended to it.
    if (kept != 0) layout.b = Layout::BColumns::kAppended;
    return layout;
  }
  // A's groups as they are, as a chain of one-row tables on one attribute
  // takes them a million times.
  if (a_rows_ == ARows::kAsTheyStand && kept == 0) return layout;
  const ColumnGroup* const last = groups.empty() ? nullptr : &groups.back();
  if (kept != 0) {
    const bool last_gathered = last != nullptr && gathers(*last);
    const bool shows_stored =
        last != nullptr &&
        (last_gathered || (a_rows_ == ARows::kAsTheyStand && last->map() == nullptr));
    const bool keeps_order = a_rows_ == ARows::kAsTheyStand || a_rows_at_most_once_;
    if (shows_stored) {
      layout.b = Layout::BColumns::kAppended;
      const bool block = last_gathered ? suits_a_block(rows, last->size()) : last->is_block();
      layout.to_block = !block && suits_a_block(rows, last->size() + kept);
    } else if (last != nullptr && !last->is_block() && last->map_in_order() && keeps_order) {
      layout.b = Layout::BColumns::kSpread;
    } else {
      layout.b = Layout::BColumns::kOwnGroup;
    }
  }
  // The result's groups: A's, B's columns in the last or after it.
  const bool own_group = layout.b == Layout::BColumns::kOwnGroup;
  const std::size_t count = groups.size() + (own_group ? 1 : 0);
  const auto width = [&](std::size_t g) {
    if (g == groups.size()) return kept;
    return groups[g].size() + (g + 1 == groups.size() && !own_group ? kept : 0);
  };
  // The last groups are gathered into one while it would be more than half
  // as wide as the group before it.
  std::size_t merged = 1, merged_width = count == 0 ? 0 : width(count - 1);
  while (merged < count && 2 * merged_width > width(count - 1 - merged)) {
    merged_width += width(count - 1 - merged);
    ++merged;
  }
  std::size_t of_a = 0;
  if (merged >= 2) {
    // B's columns are gathered with them.
    layout.merged = merged;
    layout.to_block = false;
    of_a = merged - (own_group ? 1 : 0);
  } else if (layout.to_block) {
    of_a = 1;
  }
  for (std::size_t g = groups.size(); g-- > 0 && of_a > 0; --of_a) {
    layout.merged_first -= groups[g].size();
  }
  return layout;
}

std::uint64_t JoinPlan::held_size() const {
  const std::uint64_t rows = result_rows_;
  // The lists of row pairs: B's rows always, A's unless they are A's own.
  // Under row maps, the list of A's rows becomes the map of the groups
  // that had none.
  const std::uint64_t list = buffer_size_for(rows * sizeof(RowIndex));
  std::uint64_t size = a_rows_ == ARows::kAsTheyStand ? list : 2 * list;
  if (a_rows_ == ARows::kGathered) return size + gathered_size(0, a_columns_, 0);
  // A's groups taken as they are, and nothing of B's.
  if (a_rows_ == ARows::kAsTheyStand && takes_a_ && b_kept_.empty()) return size;
  const Layout& layout = this->layout();
  const std::vector<ColumnGroup>& groups = groups_of(a_);
  // The first of A's columns that the merged groups hold: those are
  // gathered once, with B's, and the groups before them as the layout says.
  const std::size_t merged_first = this->merged_first();
  std::size_t first = 0;
  std::vector<const Buffer<RowIndex>*> composed;
  for (std::size_t g = 0; g < groups.size(); first += groups[g].size(), ++g) {
    const ColumnGroup& group = groups[g];
    if (first >= merged_first) break;
    if (gathers(group)) {
      size += gathered_size(first, first + group.size(), b_kept_.size());
      continue;
    }
    if (!takes_a_) size += group.stored_size() + group.size() * buffer_size_for(kValuePadding);
    // A composed map for each map the groups kept have.
    if (a_rows_ == ARows::kMapped && group.map() != nullptr &&
        std::find(composed.begin(), composed.end(), group.map().get()) == composed.end()) {
      composed.push_back(group.map().get());
      size += list;
    }
  }
  if (layout.merged != 0 || layout.to_block) {
    return size + gathered_size(merged_first, a_columns_, 0);
  }
  switch (layout.b) {
    case Layout::BColumns::kNone:
      break;
    case Layout::BColumns::kAppended: {
      const ColumnGroup& last = groups.back();
      if (!last.is_block() && !(gathers(last) && suits_a_block(rows, last.size()))) {
        size += gathered_size(a_columns_, a_columns_, 0);
      } else if (!gathers(last)) {
        std::uint64_t bytes = 0;
        for (std::size_t j : b_kept_) bytes += b_column_bytes(j);
        size += last.block()->growth_for(b_kept_.size(), bytes);
      } else {
        // A block that the last group was gathered into grows at most
        // twofold for B's columns.
        size += 2 * gathered_size(first - last.size(), a_columns_, 0);
      }
      break;
    }
    case Layout::BColumns::kSpread: {
      // B's columns are stored in all of the group's places: with zero
      // bytes in the places the map leaves out where their values have one
      // width, with an offset for each place otherwise.
      const std::uint64_t places = groups.back().stored_rows();
      for (std::size_t j : b_kept_) {
        std::size_t k = 0;
        const Column& source = b_.columns.group_of(j, k).holder(k);
        const std::uint64_t width =
            source.is_fixed_width() && source.size() != 0 ? source.bytes() / source.size() : 0;
        size += source.is_fixed_width() ? buffer_size_for(places * width + kValuePadding)
                                        : column_size(b_column_bytes(j), places, source);
      }
      break;
    }
    case Layout::BColumns::kOwnGroup:
      size += gathered_size(a_columns_, a_columns_, 0);
      break;
  }
  return size;
}

std::uint64_t JoinPlan::gathered_size(std::size_t first, std::size_t last,
                                      std::size_t b_first) const {
  const std::uint64_t rows = result_rows_;
  const std::size_t b_count = b_kept_.size() - std::min(b_first, b_kept_.size());
  const std::uint64_t width = (last - first) + b_count;
  std::uint64_t size = 0;
  if (suits_a_block(rows, width)) {
    std::uint64_t bytes = 0;
    for (std::size_t i = first; i < last; ++i) bytes += a_column_bytes(i);
    for (std::size_t k = b_first; k < b_kept_.size(); ++k) bytes += b_column_bytes(b_kept_[k]);
    return block_size(bytes, rows, width);
  }
  for (std::size_t i = first; i < last; ++i) {
    std::size_t j = 0;
    size += column_size(a_column_bytes(i), rows, a_.columns.group_of(i, j).holder(j));
  }
  for (std::size_t k = b_first; k < b_kept_.size(); ++k) {
    std::size_t j = 0;
    const std::size_t b_column = b_kept_[k];
    size += column_size(b_column_bytes(b_column), rows, b_.columns.group_of(b_column, j).holder(j));
  }
  return size;
}

std::uint64_t JoinPlan::a_column_bytes(std::size_t i) const {
  measure();
  return a_bytes_[i - a_measured_first_];
}

std::uint64_t JoinPlan::b_column_bytes(std::size_t j) const {
  measure();
  return b_bytes_[j];
}

void JoinPlan::measure() const {
  if (measured_) return;
  measured_ = true;
  // Every row of A gives its values to each of its pairs. Only the columns
  // the result gathers are measured, so that a step costs nothing for each
  // of A's columns it takes.
  // A's columns from merged_first on are gathered with B's; where the rows
  // are A's as they stand, nothing else of A's is.
  const std::size_t merged_first = this->merged_first();
  if (a_rows_ == ARows::kAsTheyStand && merged_first == a_columns_) {
    a_measured_first_ = a_columns_;
    measure_b();
    return;
  }
  const std::vector<ColumnGroup>& groups = groups_of(a_);
  const auto measured = [&](std::size_t g, std::size_t end) {
    return gathers(groups[g]) || end > merged_first;
  };
  std::size_t first = 0;
  for (std::size_t g = 0; g < groups.size() && !measured(g, first + groups[g].size()); ++g) {
    first += groups[g].size();
  }
  a_measured_first_ = first;
  a_bytes_.assign(a_columns_ - first, 0);
  first = 0;
  for (std::size_t g = 0; g < groups.size(); first += groups[g].size(), ++g) {
    const ColumnGroup& group = groups[g];
    if (!measured(g, first + group.size())) continue;
    for (std::size_t j = 0; j < group.size(); ++j) {
      const std::size_t i = first + j;
      if (i < merged_first && !gathers(group)) continue;
      // Where no row of A is taken twice and the group shows no stored row
      // twice, the bytes stored bound what the result takes, and the room
      // past the values taken goes back once they are gathered.
      if (a_rows_at_most_once_ && group.map_in_order()) {
        a_bytes_[i - a_measured_first_] = group.stored_bytes(j);
        continue;
      }
      a_bytes_[i - a_measured_first_] = group.visit(j, [&](const auto& values) {
        std::uint64_t bytes = 0;
        for (std::size_t r = 0; r < a_.rows; ++r) {
          bytes += std::uint64_t{matches_.span(r).count} * values.size(r);
        }
        return bytes;
      });
    }
  }
  measure_b();
}

void JoinPlan::measure_b() const {
  // B's values: their bytes up to each place of the match list, so that
  // each row of A's share of them is one subtraction.
  if (b_kept_.empty()) return;
  b_bytes_.assign(b_.attributes.size(), 0);
  std::vector<std::uint64_t> before(matches_.b_rows.size() + 1, 0);
  for (std::size_t j : b_kept_) {
    b_.visit(j, [&](const auto& values) {
      for (std::size_t k = 0; k < matches_.b_rows.size(); ++k) {
        before[k + 1] = before[k] + values.size(matches_.b_rows[k]);
      }
    });
    std::uint64_t bytes = 0;
    for (std::size_t r = 0; r < a_.rows; ++r) {
      const Matches::Span span = matches_.span(r);
      bytes += before[span.first + span.count] - before[span.first];
    }
    b_bytes_[j] = bytes;
  }
}

// ---------------------------------------------------------------------------
// Building and writing

namespace {

// The rows of B that the result's rows take, in order, for a result whose
// rows are A's rows, one match each.
void list_b_rows(const Matches& matches, Buffer<RowIndex>& b_rows) {
  b_rows.resize(matches.a_rows());
  for (std::size_t r = 0; r < b_rows.size(); ++r) b_rows[r] = matches.b_rows[matches.span(r).first];
}

// The stored rows of a group that a list of its rows shows, for the groups
// of a side in turn: the list itself where the group has no map, else the
// list composed with the map, worked out once for each group.
class StoredRows {
 public:
  // `rows` (count of them) are rows of the groups to come, or all of their
  // rows in order where it is null.
  StoredRows(const RowIndex* rows, std::size_t count) : rows_(rows), count_(count) {}

  const RowIndex* of(const ColumnGroup& group) {
    if (&group == group_) return stored_;
    group_ = &group;
    const RowMap& map = group.map();
    if (map != nullptr && rows_ == nullptr) return stored_ = map->data();
    if (map == nullptr && rows_ != nullptr) return stored_ = rows_;
    composed_.resize(count_);
    for (std::size_t k = 0; k < count_; ++k) {
      const RowIndex row = rows_ != nullptr ? rows_[k] : static_cast<RowIndex>(k);
      composed_[k] = map != nullptr ? (*map)[row] : row;
    }
    return stored_ = composed_.data();
  }

 private:
  const RowIndex* rows_;
  std::size_t count_;
  const ColumnGroup* group_ = nullptr;
  const RowIndex* stored_ = nullptr;
  Buffer<RowIndex> composed_;
};

// A group of the result's rows being built, column after column: a block
// where its rows and width suit one, separate columns otherwise.
class GroupBuilder {
 public:
  // A new group of `width` columns holding `bytes` in all.
  GroupBuilder(std::size_t rows, std::size_t width, std::uint64_t bytes) : rows_(rows) {
    if (suits_a_block(rows, width)) {
      group_ = ColumnGroup(std::make_unique<ColumnBlock>(rows));
      group_.block()->reserve(width, static_cast<std::size_t>(bytes));
    } else {
      group_.columns().reserve(width);
    }
  }
  // The same for `more` columns appended to a group that shows its rows as
  // stored, `rows` of them.
  GroupBuilder(ColumnGroup&& group, std::size_t rows, std::size_t more, std::uint64_t bytes)
      : rows_(rows), group_(std::move(group)) {
    if (group_.is_block()) group_.block()->reserve(more, static_cast<std::size_t>(bytes));
  }

  // Appends the values of column j of `from` at its stored rows `stored`,
  // one for each row, `bytes` in all.
  void add(const ColumnGroup& from, std::size_t j, const RowIndex* stored, std::uint64_t bytes) {
    if (group_.is_block()) {
      from.visit_stored(j, [&](const auto& values) {
        group_.block()->append_column([&](std::size_t k) { return values[stored[k]]; });
      });
      return;
    }
    Column column;
    const auto size = static_cast<std::size_t>(bytes);
    column.reserve_more(rows_, size);
    if (from.is_block()) {
      column.append_gather_from(from.block()->cells(), j * from.block()->rows(), stored, rows_,
                                size);
    } else {
      column.append_gather(from.columns()[j], stored, rows_, size);
    }
    column.release_unused();
    group_.columns().push_back(std::move(column));
  }

  ColumnGroup finish() {
    if (group_.is_block()) group_.block()->release_unused();
    return std::move(group_);
  }

 private:
  std::size_t rows_;
  ColumnGroup group_;
};

// Lets B's common columns go, when B is released: the result takes nothing
// from them. Columns in a block go with their table.
void let_common_go(const JoinPlan& plan, TableColumns* release_b) {
  if (release_b == nullptr) return;
  const AttributePairs& pairs = plan.pairs();
  for (std::size_t m = 1; m < pairs.size(); m += 2) {
    std::size_t j = 0;
    ColumnGroup& group = release_b->group_of(static_cast<std::size_t>(pairs[m]), j);
    if (!group.is_block()) group.columns()[j] = Column();
  }
}

// Appends B's kept columns at the result's rows b_rows to a group being
// built, each let go from a released B once taken.
void add_b(const JoinPlan& plan, const Buffer<RowIndex>& b_rows, TableColumns* release_b,
           GroupBuilder& into) {
  StoredRows stored(b_rows.data(), b_rows.size());
  for (std::size_t j : plan.b_kept()) {
    std::size_t k = 0;
    const ColumnGroup& group = plan.b().columns.group_of(j, k);
    into.add(group, k, stored.of(group), plan.b_column_bytes(j));
    if (release_b != nullptr && !group.is_block())
      release_b->group_of(j, k).columns()[k] = Column();
  }
}

std::uint64_t b_bytes(const JoinPlan& plan) {
  std::uint64_t bytes = 0;
  for (std::size_t j : plan.b_kept()) bytes += plan.b_column_bytes(j);
  return bytes;
}

// Stores B's kept columns at the places of the result's last group, whose
// map keeps some of its stored rows in order (see Column::store_spread).
void spread_b(const JoinPlan& plan, const Buffer<RowIndex>& b_rows, TableColumns* release_b,
              ColumnGroup& last) {
  StoredRows stored(b_rows.data(), b_rows.size());
  const RowIndex* places = last.map()->data();
  for (std::size_t j : plan.b_kept()) {
    std::size_t k = 0;
    const ColumnGroup& group = plan.b().columns.group_of(j, k);
    const std::size_t first = group.is_block() ? k * group.block()->rows() : 0;
    Column column;
    column.store_spread(group.holder(k), first, stored.of(group), places, b_rows.size(),
                        last.stored_rows(), static_cast<std::size_t>(plan.b_column_bytes(j)));
    column.release_unused();
    last.columns().push_back(std::move(column));
    if (release_b != nullptr && !group.is_block())
      release_b->group_of(j, k).columns()[k] = Column();
  }
}

// Gathers groups, whose first column is A's column `first`, at their rows
// `rows` (all of them where null) into a group being built. Where `release`
// is given, it is the same groups, to be changed: each separate column is
// let go once gathered, so that a group is never held twice in full.
void add_groups(const JoinPlan& plan, const ColumnGroup* groups, std::size_t count,
                std::size_t first, const RowIndex* rows, GroupBuilder& into, ColumnGroup* release) {
  StoredRows stored(rows, static_cast<std::size_t>(plan.result_rows()));
  for (std::size_t g = 0; g < count; ++g) {
    const ColumnGroup& group = groups[g];
    for (std::size_t j = 0; j < group.size(); ++j) {
      into.add(group, j, stored.of(group), plan.a_column_bytes(first + j));
      if (release != nullptr && !group.is_block()) release[g].columns()[j] = Column();
    }
    first += group.size();
  }
}

std::uint64_t a_bytes(const JoinPlan& plan, std::size_t first, std::size_t last) {
  std::uint64_t bytes = 0;
  for (std::size_t i = first; i < last; ++i) bytes += plan.a_column_bytes(i);
  return bytes;
}

// Shows a group through its map composed with the result's rows of A
// (rows_map): once for each map that the groups share, kept in `done`.
void compose(ColumnGroup& group, const RowMap& rows_map, bool in_order,
             std::vector<std::pair<RowMap, RowMap>>& done) {
  if (group.map() == nullptr) {
    group.show_through(rows_map, in_order);
    return;
  }
  in_order = in_order && group.map_in_order();
  for (const auto& [from, to] : done) {
    if (from == group.map()) {
      group.show_through(to, in_order);
      return;
    }
  }
  const Buffer<RowIndex>& old = *group.map();
  Buffer<RowIndex> composed(rows_map->size());
  for (std::size_t k = 0; k < composed.size(); ++k) composed[k] = old[(*rows_map)[k]];
  done.emplace_back(group.map(), std::make_shared<const Buffer<RowIndex>>(std::move(composed)));
  group.show_through(done.back().second, in_order);
}

// The result whose A rows are gathered: one group of A's columns and B's.
ColumnGroup gathered_join(const JoinPlan& plan, const Buffer<RowIndex>& a_rows,
                          const Buffer<RowIndex>& b_rows, TableColumns* release_a,
                          TableColumns* release_b) {
  const std::size_t a_count = plan.a_column_count();
  GroupBuilder builder(static_cast<std::size_t>(plan.result_rows()), plan.result_columns(),
                       a_bytes(plan, 0, a_count) + b_bytes(plan));
  if (a_count != 0) {
    const std::vector<ColumnGroup>& groups = plan.a().columns.groups();
    std::size_t first = 0;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const std::size_t width = groups[g].size();
      add_groups(plan, &groups[g], 1, first, a_rows.data(), builder,
                 release_a != nullptr ? &release_a->groups()[g] : nullptr);
      // Each group of a released A goes once gathered, a block included.
      if (release_a != nullptr) release_a->groups()[g] = ColumnGroup();
      first += width;
    }
  }
  add_b(plan, b_rows, release_b, builder);
  return builder.finish();
}

// The result's groups of A's columns, from A's as the plan lays them out:
// taken, or copied up to merged_first (A's groups from there on are read
// where they are), shown through their maps composed with the result's rows
// of A, and, before merged_first, gathered afresh where the plan says so.
// `kept` is the number of groups before merged_first.
std::vector<ColumnGroup> a_groups(const JoinPlan& plan, Buffer<RowIndex>& a_rows,
                                  TableColumns* release_a, std::size_t& kept) {
  const std::size_t merged_first = plan.merged_first();
  const bool mapped = plan.a_rows() == JoinPlan::ARows::kMapped;
  std::vector<ColumnGroup> groups;
  kept = 0;
  if (plan.a_column_count() == 0) return groups;
  if (release_a != nullptr) {
    groups = std::move(release_a->groups());
    if (!mapped && merged_first == plan.a_column_count()) {
      // Taken as they are.
      kept = groups.size();
      return groups;
    }
  } else {
    const std::vector<ColumnGroup>& source = plan.a().columns.groups();
    for (std::size_t g = 0, first = 0; first < merged_first; first += source[g++].size()) {
      groups.push_back(source[g]);
    }
  }
  const RowMap rows_map =
      mapped ? std::make_shared<const Buffer<RowIndex>>(std::move(a_rows)) : nullptr;
  std::vector<std::pair<RowMap, RowMap>> composed;
  std::size_t first = 0;
  for (ColumnGroup& group : groups) {
    const bool gathered = first < merged_first && plan.gathers(group);
    if (first < merged_first) ++kept;
    if (mapped) compose(group, rows_map, plan.a_rows_at_most_once(), composed);
    if (gathered) {
      GroupBuilder builder(group.rows(), group.size(), a_bytes(plan, first, first + group.size()));
      // The group is the result's own: taken from A, or copied.
      add_groups(plan, &group, 1, first, nullptr, builder, &group);
      group = builder.finish();
    }
    first += group.size();
  }
  return groups;
}

}  // namespace

JoinedColumns build_join(JoinPlan& plan, TableColumns* release_a, TableColumns* release_b) {
  if (plan.a_rows() == JoinPlan::ARows::kAsTheyStand && plan.b_kept().empty() &&
      release_a != nullptr) {
    // A's columns as they are, and nothing of B's, as a chain of one-row
    // tables on one attribute takes them a million times.
    let_common_go(plan, release_b);
    return JoinedColumns{std::move(*release_a), static_cast<std::size_t>(plan.result_rows())};
  }
  // Measured while the matches are at hand.
  plan.measure();
  const JoinPlan::Layout& layout = plan.layout();
  const auto rows = static_cast<std::size_t>(plan.result_rows());
  // The result's rows as (row of A, row of B), in nested-loop order; A's
  // need no list when they are A's rows as they stand, nor B's where B
  // gives the result no column.
  Buffer<RowIndex> a_rows, b_rows;
  if (plan.a_rows() == JoinPlan::ARows::kAsTheyStand) {
    if (!plan.b_kept().empty()) list_b_rows(plan.matches(), b_rows);
  } else {
    list_pairs(plan.matches(), a_rows, b_rows);
  }
  plan.release_matches();
  let_common_go(plan, release_b);
  JoinedColumns result;
  result.rows = rows;
  std::vector<ColumnGroup>& groups = result.columns.groups();
  if (plan.a_rows() == JoinPlan::ARows::kGathered) {
    groups.push_back(gathered_join(plan, a_rows, b_rows, release_a, release_b));
    result.columns.recount();
    return result;
  }
  std::size_t kept = 0;
  groups = a_groups(plan, a_rows, release_a, kept);
  const std::size_t merged_first = plan.merged_first();
  if (merged_first < plan.a_column_count()) {
    // The groups from merged_first on, and B's columns, into one.
    const std::vector<ColumnGroup>& from =
        release_a != nullptr ? groups : plan.a().columns.groups();
    GroupBuilder builder(rows, plan.result_columns() - merged_first,
                         a_bytes(plan, merged_first, plan.a_column_count()) + b_bytes(plan));
    add_groups(plan, from.data() + kept, from.size() - kept, merged_first, nullptr, builder,
               release_a != nullptr ? groups.data() + kept : nullptr);
    add_b(plan, b_rows, release_b, builder);
    groups.resize(kept);
    groups.push_back(builder.finish());
  } else {
    switch (layout.b) {
      case JoinPlan::Layout::BColumns::kNone:
        break;
      case JoinPlan::Layout::BColumns::kAppended: {
        GroupBuilder builder(std::move(groups.back()), rows, plan.b_kept().size(), b_bytes(plan));
        add_b(plan, b_rows, release_b, builder);
        groups.back() = builder.finish();
        break;
      }
      case JoinPlan::Layout::BColumns::kSpread:
        spread_b(plan, b_rows, release_b, groups.back());
        break;
      case JoinPlan::Layout::BColumns::kOwnGroup: {
        GroupBuilder builder(rows, plan.b_kept().size(), b_bytes(plan));
        add_b(plan, b_rows, release_b, builder);
        groups.push_back(builder.finish());
        break;
      }
    }
  }
  result.columns.recount();
  return result;
}

void write_join_rows(RowPrinter& text, const JoinPlan& plan) {
  text.put_pairs(ColumnList(plan.a().columns), ColumnList(plan.b().columns, plan.b_kept()),
                 plan.matches());
}
