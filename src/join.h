#ifndef NATJOIN_JOIN_H_
#define NATJOIN_JOIN_H_

// The natural join of two tables A and B, or their Cartesian product where
// they have no attribute in common, from what a join needs of a table: its
// attributes, its columns and its row count. It knows nothing of how tables
// are read or named; Tabla's join members are built on it.
//
// A join is planned first (JoinPlan: the common attributes and the pairs of
// rows they match), then checked against its limits, then either built as a
// table that is held (build_join) or written straight to the report
// (write_join_rows), in nested-loop order: A's rows outer, B's inner.
//
// The result's attributes are all of A's in order, then those of B's that
// are not common, in order. A's attributes stay where they are and B's kept
// ones follow them, so a result that A is let go for takes A's columns,
// group by group (table_columns.h): as they are where its rows are A's
// rows, one each and in order; otherwise under row maps composed with the
// result's rows, whatever rows it drops or repeats. The columns it takes
// from B are appended to A's last group where that shows its rows as
// stored, stored at its places where its map keeps some rows in order,
// and form a group of their own otherwise. A chain of joins, however its
// steps change the rows, then costs each step its own rows and values, not
// the whole table again. A group is gathered afresh once it shows fewer
// than half of the rows it stores, and the last groups are gathered into
// one to keep them few (see TableColumns).
//
// Groups of few rows and many columns are held in blocks
// (column_block.h). Either side may have any groups, and is read through
// views of their columns.

#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "attributes.h"
#include "buffers.h"
#include "column.h"
#include "column_block.h"
#include "row_matcher.h"
#include "row_printer.h"
#include "rows.h"
#include "table_columns.h"

// A join whose result would pass one of natjoin's limits; what() says which,
// in words for the user. Nothing else is thrown as a limit.
class LimitError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The memory that a run may still take, asked of the system only when it
// matters: at the first join, and again once what the run took since the
// last answer, with what the next result needs, passes an eighth of it. A
// run of a million small joins then asks once, and a large result is always
// checked against a fresh answer.
class MemoryGauge {
 public:
  explicit MemoryGauge(std::uint64_t (*ask)()) : ask_(ask) {}
  // The bytes available for a result that needs `need` more, after `grown`
  // more were taken without a claim (a table loaded since the last call,
  // say). When need fits, it counts as taken.
  std::uint64_t claim(std::uint64_t need, std::uint64_t grown);

 private:
  std::uint64_t (*ask_)();
  bool asked_ = false;
  std::uint64_t answer_ = 0;
  // What the run took since the last answer, as far as it was told.
  std::uint64_t taken_ = 0;
};

// How large a join's result may be; a join over one throws LimitError.
struct JoinLimits {
  // Values in all: rows times attributes.
  long long max_values = LLONG_MAX;
  // Rows of a result that is held: a table counts its rows in an int.
  // Tests lower it.
  int max_rows = static_cast<int>(kMaxRows);
  // When set, a held result must fit in what it gives just before it is
  // built, building included. The program sets it; tests may.
  MemoryGauge* memory = nullptr;
};

// One side of a join, and its name for messages.
struct JoinSide {
  const AttributeList& attributes;
  const TableColumns& columns;
  std::size_t rows;
  const std::string& name;

  // Calls f with the view of column i, whichever group holds it.
  template <typename F>
  decltype(auto) visit(std::size_t i, F&& f) const {
    return columns.visit(i, std::forward<F>(f));
  }
  std::string_view value(std::size_t i, std::size_t r) const { return columns.value(i, r); }
};

// The common attributes of a and b as pairs (attribute of a, attribute of
// b), flattened, in order of b's attributes and, within one, of a's. Where
// an attribute is held r times in a and s times in b, it gives r + s - 1
// pairs: each copy in a with b's first copy, and a's first copy with each of
// b's later ones. Since equality is transitive, rows agree on those exactly
// when they agree on all r * s pairs, and b's copies are all common either
// way. One probe of a's index for each of b's m attributes (see
// AttributeList).
std::vector<int> common_attributes(const AttributeList& a, const AttributeList& b);
// The same into a buffer, as a join keeps them: a short list then costs no
// allocation of its own (see buffers.h).
using AttributePairs = Buffer<int>;
void common_attributes(const AttributeList& a, const AttributeList& b, AttributePairs& pairs);

// What a join of A with B is made of: its common attributes, the attributes
// of B that it keeps, and its rows as pairs of a row of A and a row of B.
class JoinPlan {
 public:
  // Finds the matches. When `memory` is set, what finding them takes is
  // checked first (see claim_memory).
  JoinPlan(const JoinSide& a, const JoinSide& b, MemoryGauge* memory = nullptr);

  // The pairs of common attributes, as common_attributes gives them.
  const AttributePairs& pairs() const { return pairs_; }
  // B's attributes that the result keeps, in order: those no pair names.
  const std::vector<std::size_t>& b_kept() const { return b_kept_; }
  const JoinSide& a() const { return a_; }
  const JoinSide& b() const { return b_; }
  std::size_t a_column_count() const { return a_columns_; }
  std::size_t result_columns() const { return a_columns_ + b_kept_.size(); }
  std::uint64_t result_rows() const { return result_rows_; }
  const Matches& matches() const { return matches_; }
  // How the result gets A's values.
  enum class ARows {
    // Gathered into a new group, row by row.
    kGathered,
    // A's groups as they are, taken or copied: the result's rows are A's
    // rows, each once and in order (each row of A matches exactly one of
    // B).
    kAsTheyStand,
    // A's groups, taken, their row maps composed with the rows of A that
    // the result's rows are.
    kMapped,
  };
  ARows a_rows() const { return a_rows_; }
  // Tells the plan that A is let go as the result is built, so that the
  // result may take A's groups, under row maps where its rows are not A's
  // as they stand. Without it, A's groups are copied or gathered.
  void let_result_take_a();

  // What becomes of the groups that the result takes or copies from A, and
  // where B's columns go (see the comment at the top). The plan works it
  // out from the groups' widths and maps; the builder follows it.
  struct Layout {
    enum class BColumns {
      kNone,
      // Appended to the last group, which shows its rows as stored; a group
      // of separate columns becomes a block first where to_block says so.
      kAppended,
      // Stored at the places of the last group, of separate columns, whose
      // map keeps some of its rows in order.
      kSpread,
      // A group of their own.
      kOwnGroup,
    };
    BColumns b = BColumns::kNone;
    bool to_block = false;
    // The last `merged` groups, B's included, are gathered into one; fewer
    // than two merge none. Where they merge, or the last group becomes a
    // block, B's columns are gathered with that group's, not placed apart.
    std::size_t merged = 0;
    // The first of A's columns gathered with B's, there; A's column count
    // where there are none.
    std::size_t merged_first = 0;
  };
  const Layout& layout() const;
  // True where the result gathers a group of A's afresh: as it would show
  // fewer than half of the rows it stores, or, for kGathered, any group.
  bool gathers(const ColumnGroup& group) const;
  std::size_t merged_first() const { return layout().merged_first; }
  // No row of A matches more than one of B.
  bool a_rows_at_most_once() const { return a_rows_at_most_once_; }

  // Throws LimitError when the result would hold more than max_values
  // values.
  void check_values(long long max_values) const;
  // Throws LimitError when a held result would pass limits: its rows, its
  // values, or the memory that building it takes (see held_size).
  void check_held(const JoinLimits& limits) const;
  // The memory that building the held result takes beyond what A and B
  // hold: its new columns and the groups it gathers afresh, at the size
  // their buffers will have, the row maps it composes, and the lists of row
  // pairs. A's columns count for nothing where the result takes them.
  std::uint64_t held_size() const;

  // Works out, once, the bytes of the values that the result takes from
  // each column; the builder asks before it lets the matches go.
  void measure() const;
  // The bytes of the values that the result shows of column i of A (or
  // column j of B), as measured: exactly, or, where no row of A is taken
  // twice and column i's group shows each stored row at most once, the
  // bytes it stores. Only A's columns that the result gathers are measured.
  std::uint64_t a_column_bytes(std::size_t i) const;
  std::uint64_t b_column_bytes(std::size_t j) const;

  // Lets the matches go, once the builder has listed the pairs.
  void release_matches() { matches_ = Matches(); }

 private:
  // The part of measure() for B's columns.
  void measure_b() const;
  // The memory that gathering A's columns first to last, and B's kept
  // ones from b_first on, into one group takes (see held_size).
  std::uint64_t gathered_size(std::size_t first, std::size_t last, std::size_t b_first) const;
  // Claims need bytes of memory, or throws LimitError naming both sides.
  // B is the table loaded since the last join: its memory counts as taken
  // at the first claim of the plan.
  void claim_memory(MemoryGauge& memory, std::uint64_t need) const;

  const JoinSide& a_;
  const JoinSide& b_;
  std::size_t a_columns_;
  AttributePairs pairs_;
  std::vector<std::size_t> b_kept_;
  Matches matches_;
  std::uint64_t result_rows_;
  // Chooses a_rows_ from what the matches and takes_a_ allow.
  void choose_a_rows();

  // No row of A matches more than one of B.
  bool a_rows_at_most_once_ = false;
  bool takes_a_ = false;
  ARows a_rows_ = ARows::kGathered;
  // What a_column_bytes and b_column_bytes give, once measured (a_bytes_
  // for the columns the result gathers, b_bytes_ by B's attribute index, 0
  // for the common ones).
  mutable std::vector<std::uint64_t> a_bytes_, b_bytes_;
  // The first of A's columns that a_bytes_ holds.
  mutable std::size_t a_measured_first_ = 0;
  mutable bool measured_ = false;
  mutable bool b_counted_ = false;
  mutable Layout layout_;
  mutable bool laid_out_ = false;
};

// A held result's columns, for a table to take, and its row count.
struct JoinedColumns {
  TableColumns columns;
  std::size_t rows = 0;
};

// Builds the held result of a planned join; the plan's matches are used up.
// Where `release_a` (or `release_b`) is the side's own columns, they may be
// taken or let go as soon as nothing more is read from them, so that the
// result and its sources are never held in full at once; null keeps the
// side as it is. release_a must be given when the plan takes A.
// Should memory run out, the released sides are left with some columns let
// go: their tables must be emptied.
JoinedColumns build_join(JoinPlan& plan, TableColumns* release_a, TableColumns* release_b);

// Writes the rows of a planned join to text, straight from the rows of both
// sides: the result is never held.
void write_join_rows(RowPrinter& text, const JoinPlan& plan);

#endif  // NATJOIN_JOIN_H_
