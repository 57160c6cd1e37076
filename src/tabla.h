#ifndef NATJOIN_TABLA_H_
#define NATJOIN_TABLA_H_

#include <climits>
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "attributes.h"
#include "column.h"
#include "column_block.h"
#include "join.h"
#include "line_reader.h"
#include "row_printer.h"
#include "table_columns.h"

// A named relation with an ordered list of typed attributes, stored column by
// column. Every value is kept as the text that was read; nothing is converted
// to a number, and values compare as exact text.
//
// Invariants: args holds arg_szama entries, and oszlopok as many columns,
// each showing sorok_szama values: value r of column i is row r's value of
// attribute i. The columns lie in groups (table_columns.h): a loaded table
// has one, of separate columns or, for few rows and many attributes, a
// block (column_block.h); a join's result may have more, under row maps
// (see join.h). The join itself lives in join.h; the members here give it
// the table's parts.
class Tabla {
 public:
  // One attribute: a name and a declared length. Length 0 is an integer
  // attribute (printed "int"); any other length, negative ones included, is a
  // character attribute of that length (printed "char(" length ")").
  struct Arg {
    std::string nev;
    std::int32_t hossz;

    Arg() : hossz(0) {}
    Arg(std::string name, std::int32_t length) : nev(std::move(name)), hossz(length) {}
    Arg& operator=(const Arg& other) = default;
    Arg(const Arg& other) = default;

    // Same name (case-sensitive) and same length. "A int" and "A char(5)" are
    // different attributes. This decides what two tables have in common.
    bool operator==(const Arg& other) const { return hossz == other.hossz && nev == other.nev; }
  };

  // One row, one value per attribute in attribute order.
  using Row = std::vector<std::string>;
  // Common attributes of two tables, flattened: element 2m is an attribute
  // index of this table, element 2m+1 the index of the equal attribute of the
  // other table.
  using PairList = std::vector<int>;

  // A table of n default attributes (empty name, length 0), no rows, named
  // "result".
  explicit Tabla(int n) : arg_szama(0), sorok_szama(0) { Set(n); }
  ~Tabla() { Clear(); }

  // The name is not copied: the target is named "result" afterwards, like
  // every table an assignment produces. Assigning a table to itself only
  // renames it.
  Tabla& operator=(const Tabla& source);
  // As the copy, but takes the source's storage and leaves the source an
  // empty table without storage (as after Clear).
  Tabla& operator=(Tabla&& source) noexcept;
  Tabla(const Tabla&) = delete;

  // Gives the table fresh storage: n default attributes, n empty columns,
  // and the name "result". The row count is left as it is, so callers call
  // Clear first (or are the constructor). A negative n counts as 0.
  void Set(int n) {
    if (n < 0) n = 0;
    args.assign_defaults(static_cast<std::size_t>(n));
    oszlopok.clear();
    oszlopok.separate(0).assign(static_cast<std::size_t>(n), Column());
    arg_szama = n;
    azonosito = "result";
  }

  // Empties the table: empty name, no attributes, no rows, no storage. Such a
  // table may be printed, joined, assigned or cleared again; attributes and
  // rows can be added only after Set.
  void Clear();

  std::string add_azonosito() const { return azonosito; }
  int add_arg_szama() const { return arg_szama; }
  int add_sorok_szama() const { return sorok_szama; }

  // The attributes as the join reads them, for the companions.
  const AttributeList& attribute_list() const { return args; }
  // Read access for the tests, the benchmarks and the companions: attribute
  // i as a record of its own.
  Arg attribute(int i) const {
    const auto index = static_cast<std::size_t>(i);
    return Arg(std::string(args.name(index)), args.length(index));
  }
  // A table in a block, or under row maps, is given separate columns first.
  const Column& column(int i) const { return separate()[static_cast<std::size_t>(i)]; }

  // Appends row r's values (0 <= r < sorok_szama), in attribute order, to
  // row. It does not empty row first, so calls on two tables one after the
  // other build a concatenated row.
  void get_sor(int r, Row& row) const;
  // Appends row's first arg_szama elements as a new row; elements past those
  // are ignored, missing ones are stored as empty values, so the table stays
  // rectangular.
  void set_sor(const Row& row);

  // Replaces the whole table with the next table block of the stream: empty
  // lines are skipped, the next line is the header, and every following line
  // up to an empty line (consumed) or the end of the input is a data row.
  // The stream is left just after the block, ready for the next call.
  // Returns false, leaving the table cleared, when the input ends before a
  // header is found (or the stream is not good); it never waits for more
  // input. A failed read sets the stream bad.
  // A data line is cut at every comma; a line with fewer values than the
  // table has attributes gets empty values for the rest, extra values are
  // dropped. Lines follow the line rule of line_reader.h. A table block of
  // 256 attributes or more and at most kBlockRowsMost rows is stored in a
  // block of columns (column_block.h).
  bool Feltolt(std::istream& in);
  // The same from lines already being read, for a caller that reads a whole
  // job with one reader: the reader is left just after the block. Returns
  // the line number of the block's header, or 0 (the table cleared) when
  // the input ends before a header.
  std::size_t Feltolt(LineReader& lines);

  // Sets the name and the attributes from a header line such as
  // "R(A int, B char(10))": the name is the text before the first "(", and
  // declarations separated by ", " give one attribute each (name up to the
  // first space; a length in parentheses after it, read like atoi and
  // saturated to the 32-bit range; no parentheses means length 0). Set must
  // have given the table arg_count(header) attributes; a malformed header
  // never writes past them, and attributes it has no declaration for keep
  // their defaults.
  void arg_list(std::string_view header);

  // Empties pairs, then appends the pairs (i, j) of an attribute i of this
  // table equal to an attribute j of b, in order of j and, within one j, of
  // i. Returns the number of pairs. An attribute held once on either side
  // gives a pair for every copy on the other. One held r times here and s
  // times in b gives r + s - 1 pairs, not all r * s: each copy here with b's
  // first copy, and the first copy here with each of b's later ones, which
  // rows agree on exactly when they agree on all r * s. Takes one probe of
  // a hash index for each of b's m attributes (and a search from end to
  // end of a table of at most 16), whatever their names; the index is
  // built once, in time linear in this table's names, and kept as a join
  // appends attributes to its result.
  int kozos_arg(const Tabla& b, PairList& pairs) const;

  // True when row a of this table and row b_row of b agree on every pair
  // (exact text comparison); true for an empty list.
  bool egyenlo(const Tabla& b, const PairList& pairs, int a, int b_row) const;

  // Natural join of this table with b on their common attributes, or the
  // Cartesian product when they have none. The result replaces b's content,
  // is named "result", and is returned; this table is not changed.
  // Attributes: all of this table's in order, then b's that are not common.
  // Rows: this table's rows outer, b's rows inner, duplicates kept. An
  // attribute repeated in this table must match b's attribute in every copy.
  // Runs in time proportional to the sizes of both tables and the result.
  // Throws LimitError, leaving b unchanged, when the result would pass a
  // limit: "the join result would have N rows, more than a table
  // holds", "... would hold more than N values", or "the join of A and B
  // would need X of memory, Y are available"; should memory run out while
  // the result is built, b is left empty (as after Clear).
  Tabla& join(Tabla& b, const JoinLimits& limits = JoinLimits()) const;

  // The same join for a caller that has no further use for this table: its
  // columns are let go one by one as the result is built, so that the two
  // are never held in full at once, and it is left empty (as after Clear),
  // even when the join throws.
  Tabla& join_releasing(Tabla& b, const JoinLimits& limits = JoinLimits());

  // The same join for a caller that folds a job into this table: the result
  // replaces this table's content and is returned, this table's columns let
  // go as it is built. b, the table loaded last, is kept as it is where its
  // values take little room, so that the next block loaded into it fills
  // its storage again (see Feltolt); a larger b is let go in the same way,
  // and left empty (as after Clear). Should the join throw, this table is
  // left empty, and b as join_releasing leaves it.
  Tabla& join_in_place(Tabla& b, const JoinLimits& limits = JoinLimits());

  // Writes the printed block of this table joined with b, byte for byte what
  // printing the result of join(b) would write, but straight from the rows
  // of both tables as their pairs are found: the result is never held, so
  // neither memory nor a row count limits it. Neither table changes. Throws
  // LimitError, before writing anything, when the result would hold more
  // than max_values values. The stream is flushed once, at the end.
  void write_join(std::ostream& out, const Tabla& b, long long max_values = LLONG_MAX) const;
  // The same into a printer that a caller keeps for a whole report; nothing
  // is flushed. Of the limits, max_values and memory hold: the memory that
  // finding the pairs takes is checked, when it is given.
  void write_join(RowPrinter& text, const Tabla& b, const JoinLimits& limits) const;

  // Writes the printed block: the title line (the header as the reader
  // accepts it), one line per row with every value followed by a space, and
  // an empty line. The stream is flushed once, at the end of the block.
  friend std::ostream& operator<<(std::ostream& out, const Tabla& table);
  // The same block into a printer that a caller keeps for a whole report,
  // so that a job of many small tables does not flush each; nothing is
  // flushed.
  friend void put_table(RowPrinter& text, const Tabla& table);

 private:
  // Appends one data line, cut at commas, as a row. The line keeps the
  // padding contract of bytes.h, as the reader's lines do.
  void add_data_line(std::string_view line);
  // The same for a line of many megabytes (kLongLine in tabla.cpp) that
  // `lines` handed out last: the reader's pages of it go back to the system
  // as its values are stored, so that the line is held once, in the
  // columns, not twice.
  void add_long_line(std::string_view line, LineReader& lines);
  // Grows the row count by one, refusing to pass kMaxRows.
  void count_new_row();
  // Appends the data lines up to the block's end with add_data_line: a
  // narrow table's.
  void add_data_lines(LineReader& lines);
  // The same, a batch of lines at a time (see LineBatch): a wide table's.
  void add_data_lines_in_batches(LineReader& lines);
  // The join of a with b, into `into` (a or b, whose content it replaces);
  // when release_a is a (not null), a's storage is taken or let go as it is
  // used, and when release_b, b's, and the table is left empty.
  static Tabla& join_tables(const Tabla& a, Tabla* release_a, Tabla& b, bool release_b, Tabla& into,
                            const JoinLimits& limits);
  // Gives the table n default attributes (a negative n counts as 0), n
  // empty columns and no rows, keeping what storage of its content before
  // is small (see Column::clear), so that a table loaded block after block
  // allocates little for small blocks. The name is left for the header to
  // give.
  void renew(int n);
  JoinSide side() const {
    return JoinSide{args, oszlopok, static_cast<std::size_t>(sorok_szama), azonosito};
  }
  // Value r of attribute i, whichever group holds it.
  std::string_view value(std::size_t i, std::size_t r) const { return oszlopok.value(i, r); }
  // The bytes of all values stored.
  std::uint64_t value_bytes() const { return oszlopok.stored_bytes(); }
  // Gives the table separate columns without row maps, with the same
  // values, and returns them.
  std::vector<Column>& separate() const {
    return oszlopok.separate(static_cast<std::size_t>(sorok_szama));
  }

  std::string azonosito;
  int arg_szama;
  int sorok_szama;
  AttributeList args;
  // The form of the columns is the table's own affair, not part of its
  // value: members that need separate columns change a table's groups to
  // them, const ones included.
  mutable TableColumns oszlopok;
};

// Number of comma-separated items of a line: its commas plus one (saturated
// at INT_MAX).
int arg_count(std::string_view line);

#endif  // NATJOIN_TABLA_H_
