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

// What a column holds: its bytes, and an offset a value.
std::uint64_t stored_size(const Column& column) {
  return column.bytes() + (column.is_fixed_width() ? 0 : 4 * (column.size() + 1));
}

// The same for a table's columns.
std::uint64_t columns_size(const std::vector<Column>& columns) {
  std::uint64_t size = 0;
  for (const Column& column : columns) size += stored_size(column);
  return size;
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

// The key column of side's attribute i: the side's own column, or where
// the side is in a block, a copy of the block's column, kept in copies
// (whose room was reserved, so that the columns in it stay where they are).
const Column* key_column(const JoinSide& side, std::size_t i, std::vector<Column>& copies) {
  if (side.block == nullptr) return &side.columns[i];
  copies.push_back(side.block->column(i));
  return &copies.back();
}

}  // namespace

// ---------------------------------------------------------------------------
// The plan

JoinPlan::JoinPlan(const JoinSide& a, const JoinSide& b, MemoryGauge* memory)
    : a_(a), b_(b), a_columns_(a.attributes.size()) {
  common_attributes(a.attributes, b.attributes, pairs_);
  // The pairs come in order of B's attributes: those they skip are kept.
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
      if (a.block != nullptr) a_copies.reserve(key_count);
      if (b.block != nullptr) b_copies.reserve(key_count);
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
  const std::vector<Column>& columns = a_.columns;
  const bool mapped = !columns.empty() && columns.front().row_map() != nullptr;
  a_rows_ = ARows::kGathered;
  if (!a_rows_at_most_once_) return;
  // A block's rows are taken as they stand by a result in a block only;
  // any other result gathers its columns from the block.
  if (result_rows_ == a_.rows && !mapped && (a_.block == nullptr || result_in_block())) {
    a_rows_ = ARows::kAsTheyStand;
  } else if (takes_a_ && a_.block == nullptr && b_.block == nullptr && !result_in_block() &&
             !columns.empty() && result_rows_ != 0 &&
             2 * result_rows_ >= columns.front().stored()) {
    a_rows_ = ARows::kMapped;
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
  const std::uint64_t grown = b_counted_            ? 0
                              : b_.block != nullptr ? stored_size(b_.block->cells())
                                                    : columns_size(b_.columns);
  b_counted_ = true;
  const std::uint64_t available = memory.claim(need, grown);
  if (need > available) {
    throw LimitError("the join of " + a_.name + " and " + b_.name + " would need " +
                     size_text(need) + " of memory, " + size_text(available) + " are available");
  }
}

std::uint64_t JoinPlan::held_size() const {
  if (result_in_block()) return block_size();
  // The lists of row pairs: B's rows always, A's unless they are A's own.
  // Under a row map, the list of A's rows becomes the map.
  const std::uint64_t list = buffer_size_for(result_rows_ * sizeof(RowIndex));
  std::uint64_t size = a_rows_ == ARows::kAsTheyStand ? list : 2 * list;
  switch (a_rows_) {
    case ARows::kGathered:
      for (std::size_t i = 0; i < a_columns_; ++i) {
        const Column& form = a_.block != nullptr ? a_.block->cells() : a_.columns[i];
        size += column_size(a_column_bytes(i), result_rows_, form);
      }
      break;
    case ARows::kAsTheyStand:
      // Copied, unless taken.
      if (!takes_a_) {
        for (const Column& column : a_.columns) {
          size += column_size(column.bytes(), column.stored(), column);
        }
      }
      break;
    case ARows::kMapped: {
      // B's columns are stored in all of A's places: with zero bytes in
      // the places the map leaves out where their values have one width,
      // with an offset for each place otherwise.
      const std::uint64_t places = a_.columns.front().stored();
      for (std::size_t j : b_kept_) {
        const Column& source = b_.columns[j];
        size += source.is_fixed_width()
                    ? buffer_size_for(places * (source.bytes() / source.stored()) + kValuePadding)
                    : column_size(b_column_bytes(j), places, source);
      }
      return size;
    }
  }
  for (std::size_t j : b_kept_) {
    const Column& form = b_.block != nullptr ? b_.block->cells() : b_.columns[j];
    size += column_size(b_column_bytes(j), result_rows_, form);
  }
  return size;
}

std::uint64_t JoinPlan::block_size() const {
  // The lists of row pairs, and the block's buffers: what A's block grows
  // by where the result takes it, else a block of all the result's values.
  const std::uint64_t list = buffer_size_for(result_rows_ * sizeof(RowIndex));
  if (result_takes_a_block()) {
    return list + a_.block->growth_for(b_kept_.size(), b_bytes_taken());
  }
  const std::uint64_t bytes = a_bytes_taken() + b_bytes_taken();
  const std::uint64_t offset_size = bytes > UINT32_MAX ? 8 : 4;
  return 2 * list + buffer_size_for(bytes + kValuePadding) +
         buffer_size_for((result_rows_ * result_columns() + 1) * offset_size);
}

std::uint64_t JoinPlan::a_bytes_taken() const {
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < a_columns_; ++i) {
    bytes += a_rows_ == ARows::kGathered ? a_column_bytes(i) : a_.column_bytes(i);
  }
  return bytes;
}

std::uint64_t JoinPlan::b_bytes_taken() const {
  std::uint64_t bytes = 0;
  for (std::size_t j : b_kept_) bytes += b_column_bytes(j);
  return bytes;
}

std::uint64_t JoinPlan::a_column_bytes(std::size_t i) const {
  measure();
  return a_bytes_[i];
}

std::uint64_t JoinPlan::b_column_bytes(std::size_t j) const {
  measure();
  return b_bytes_[j];
}

void JoinPlan::measure() const {
  if (measured_) return;
  measured_ = true;
  if (!b_kept_.empty()) b_bytes_.assign(b_.attributes.size(), 0);
  // Every row of A gives its values to each of its pairs; A's own columns
  // are not measured when the result takes them, so that a step costs
  // nothing for each of A's columns then.
  if (a_rows_ == ARows::kGathered) {
    a_bytes_.assign(a_columns_, 0);
    for (std::size_t i = 0; i < a_columns_; ++i) {
      // Where no row of A is taken twice, the column's own bytes bound what
      // the result takes, and the room past the values taken goes back
      // once they are gathered.
      if (a_rows_at_most_once_) {
        a_bytes_[i] = a_.column_bytes(i);
        continue;
      }
      a_bytes_[i] = a_.visit(i, [&](const auto& values) {
        std::uint64_t bytes = 0;
        for (std::size_t r = 0; r < a_.rows; ++r) {
          bytes += std::uint64_t{matches_.span(r).count} * values.size(r);
        }
        return bytes;
      });
    }
  }
  // B's values: their bytes up to each place of the match list, so that
  // each row of A's share of them is one subtraction.
  if (b_kept_.empty()) return;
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

// A column of the values of side's column i at rows, in that order, with
// exactly the room that their `bytes` take.
Column gathered(const JoinSide& side, std::size_t i, const Buffer<RowIndex>& rows,
                std::uint64_t bytes) {
  Column column;
  const auto size = static_cast<std::size_t>(bytes);
  column.reserve_more(rows.size(), size);
  if (side.block != nullptr) {
    column.append_gather_from(side.block->cells(), i * side.block->rows(), rows.data(), rows.size(),
                              size);
  } else {
    column.append_gather(side.columns[i], rows.data(), rows.size(), size);
  }
  column.release_unused();
  return column;
}

std::vector<const Column*> column_pointers(const std::vector<Column>& columns,
                                           const std::vector<std::size_t>& which) {
  std::vector<const Column*> pointers;
  pointers.reserve(which.size());
  for (std::size_t i : which) pointers.push_back(&columns[i]);
  return pointers;
}

}  // namespace

namespace {

// Lets B's common columns go, when B is released: the result takes nothing
// from them.
void let_common_go(const JoinPlan& plan, std::vector<Column>* release_b) {
  if (release_b == nullptr) return;
  const AttributePairs& pairs = plan.pairs();
  for (std::size_t m = 1; m < pairs.size(); m += 2) {
    (*release_b)[static_cast<std::size_t>(pairs[m])] = Column();
  }
}

// The columns of B that the result keeps, gathered by b_rows, each let go
// from a released B once taken.
void gather_b(const JoinPlan& plan, const Buffer<RowIndex>& b_rows, std::vector<Column>* release_b,
              std::vector<Column>& result) {
  let_common_go(plan, release_b);
  for (std::size_t j : plan.b_kept()) {
    result.push_back(gathered(plan.b(), j, b_rows, plan.b_column_bytes(j)));
    if (release_b != nullptr) (*release_b)[j] = Column();
  }
}

// The result that takes A's columns under a row map: A's places of the
// rows it keeps, through A's own map if A has one, with B's columns stored
// at those places.
JoinedColumns mapped_join(JoinPlan& plan, std::vector<Column>& a, std::vector<Column>* release_b) {
  const Column::RowMap a_map = a.front().row_map();
  const std::size_t places = a.front().stored();
  Buffer<RowIndex> a_rows, b_rows;
  if (plan.result_rows() == plan.matches().a_rows()) {
    // Every row of A, once: A's map stays as it is.
    list_b_rows(plan.matches(), b_rows);
  } else {
    list_pairs(plan.matches(), a_rows, b_rows);
    if (a_map != nullptr) {
      for (RowIndex& row : a_rows) row = (*a_map)[row];
    }
  }
  plan.release_matches();
  const Column::RowMap map =
      a_rows.empty() ? a_map : std::make_shared<const Buffer<RowIndex>>(std::move(a_rows));
  JoinedColumns result;
  result.rows = b_rows.size();
  result.columns = std::move(a);
  let_common_go(plan, release_b);
  for (std::size_t j : plan.b_kept()) {
    Column column;
    column.store_spread(plan.b().columns[j], b_rows.data(), map->data(), b_rows.size(), places,
                        static_cast<std::size_t>(plan.b_column_bytes(j)));
    column.release_unused();
    result.columns.push_back(std::move(column));
    if (release_b != nullptr) (*release_b)[j] = Column();
  }
  for (Column& column : result.columns) column.show_through(map);
  return result;
}

// The result held in a block: A's block, taken where the plan says so, with
// B's columns appended; otherwise a new block of all the result's values,
// each column of a released side let go once copied.
JoinedColumns block_join(JoinPlan& plan, std::vector<Column>* release_a,
                         std::vector<Column>* release_b,
                         std::unique_ptr<ColumnBlock>* release_a_block) {
  const JoinSide& a = plan.a();
  const bool as_they_stand = plan.a_rows() == JoinPlan::ARows::kAsTheyStand;
  Buffer<RowIndex> a_rows, b_rows;
  if (as_they_stand) {
    list_b_rows(plan.matches(), b_rows);
  } else {
    list_pairs(plan.matches(), a_rows, b_rows);
  }
  plan.release_matches();
  const std::uint64_t b_bytes = plan.b_bytes_taken();
  JoinedColumns result;
  result.rows = b_rows.size();
  if (plan.result_takes_a_block() && release_a_block != nullptr) {
    result.block = std::move(*release_a_block);
    result.block->reserve(plan.b_kept().size(), static_cast<std::size_t>(b_bytes));
  } else {
    result.block = std::make_unique<ColumnBlock>(result.rows);
    result.block->reserve(plan.result_columns(),
                          static_cast<std::size_t>(plan.a_bytes_taken() + b_bytes));
    for (std::size_t i = 0; i < plan.a_column_count(); ++i) {
      a.visit(i, [&](const auto& values) {
        result.block->append_column(
            [&](std::size_t k) { return values[as_they_stand ? k : a_rows[k]]; });
      });
      if (release_a != nullptr && a.block == nullptr) (*release_a)[i] = Column();
    }
    if (release_a_block != nullptr) release_a_block->reset();
  }
  let_common_go(plan, release_b);
  for (std::size_t j : plan.b_kept()) {
    plan.b().visit(j, [&](const auto& values) {
      result.block->append_column([&](std::size_t k) { return values[b_rows[k]]; });
    });
    if (release_b != nullptr) (*release_b)[j] = Column();
  }
  result.block->release_unused();
  return result;
}

}  // namespace

JoinedColumns build_join(JoinPlan& plan, std::vector<Column>* release_a,
                         std::vector<Column>* release_b,
                         std::unique_ptr<ColumnBlock>* release_a_block) {
  // Measured while the matches are at hand.
  plan.measure();
  // A block of B is let go whole, by its table.
  if (plan.b().block != nullptr) release_b = nullptr;
  if (plan.result_in_block()) return block_join(plan, release_a, release_b, release_a_block);
  if (plan.a_rows() == JoinPlan::ARows::kMapped) return mapped_join(plan, *release_a, release_b);
  // A in a block has its columns gathered (see choose_a_rows).
  const std::vector<Column>& a_columns = plan.a().columns;
  const ColumnBlock* const a_block = plan.a().block;
  JoinedColumns result;
  result.rows = static_cast<std::size_t>(plan.result_rows());
  // The result's rows as (row of A, row of B), in nested-loop order; A's
  // need no list when they are A's rows as they stand.
  const bool a_as_they_stand = plan.a_rows() == JoinPlan::ARows::kAsTheyStand;
  Buffer<RowIndex> a_rows, b_rows;
  if (a_as_they_stand) {
    // No list at all where B gives the result no column.
    if (!plan.b_kept().empty()) list_b_rows(plan.matches(), b_rows);
  } else {
    list_pairs(plan.matches(), a_rows, b_rows);
  }
  plan.release_matches();

  const std::size_t a_count = plan.a_column_count();
  const bool take_a = a_as_they_stand && release_a != nullptr;
  if (take_a) {
    // a_columns is the moved vector from here on, and is not read again.
    result.columns = std::move(*release_a);
  } else {
    result.columns.resize(a_count);
  }
  // A column of B (or of a released A) is let go as soon as nothing more is
  // taken from it, so that the result and its sources are never held in
  // full at the same time.
  gather_b(plan, b_rows, release_b, result.columns);
  Buffer<RowIndex>().swap(b_rows);
  if (a_as_they_stand) {
    // A's rows as they stand: taken, or copied from a table that stays.
    if (!take_a) {
      for (std::size_t i = 0; i < a_count; ++i) result.columns[i] = a_columns[i];
    }
    return result;
  }
  for (std::size_t i = 0; i < a_count; ++i) {
    result.columns[i] = gathered(plan.a(), i, a_rows, plan.a_column_bytes(i));
    if (release_a != nullptr && a_block == nullptr) (*release_a)[i] = Column();
  }
  if (a_block != nullptr && release_a_block != nullptr) release_a_block->reset();
  return result;
}

void write_join_rows(RowPrinter& text, const JoinPlan& plan) {
  const JoinSide& a = plan.a();
  const JoinSide& b = plan.b();
  std::vector<const Column*> a_columns, b_columns;
  if (a.block == nullptr) {
    a_columns.reserve(a.columns.size());
    for (const Column& column : a.columns) a_columns.push_back(&column);
  }
  if (b.block == nullptr) b_columns = column_pointers(b.columns, plan.b_kept());
  text.put_pairs(a.block != nullptr ? ColumnList(*a.block) : ColumnList(a_columns),
                 b.block != nullptr ? ColumnList(*b.block, plan.b_kept()) : ColumnList(b_columns),
                 plan.matches());
}
