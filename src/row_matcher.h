#ifndef NATJOIN_ROW_MATCHER_H_
#define NATJOIN_ROW_MATCHER_H_

// Finds which rows of two tables, A and B, pair up in a join, from their key
// columns alone: for the natural join the rows whose keys are equal value by
// value (exact text), for the Cartesian product every pair. It knows nothing
// of tables: a key is a list of columns, one per common attribute, in the
// same order on both sides.
//
// The pairs come out in nested-loop order: A's rows in order, and for each
// the rows of B it matches, in order. The matcher works on hashes and
// partitions, but the pairs never depend on them.
//
// The hashes are keyed with random bytes that each process takes from the
// system once, so that whoever writes a job cannot choose keys that share a
// hash. Should many distinct keys share one anyway, the matcher tells them
// apart in an ordered structure, so that a join never costs more than
// O(n log n) key comparisons for n rows on both sides.
//
// How key_matches goes about it, in three steps. It partitions both sides
// by the high bits of their keys' hashes, so that rows that match are in
// partitions of the same number. Then, partition by partition, it groups
// B's rows by key in a small hash table and probes that table with A's
// rows of the partition. Keys of several columns are packed into exact
// codes where B's keys allow it (see KeyPacking), so that, like short keys
// of one column, they are never read again. Where keys are long, a copy of
// each group's key (of up to 72 bytes, the values' sizes counted) is kept
// beside the table, so that telling keys with one hash apart reads the
// copy, which stays in the cache, and not B's rows, scattered over their
// columns.
//
// One buffer of 64-bit words, as long as the larger side, carries the work
// from step to step. Partitioning B leaves B's hashes in it, row by row;
// they are not kept, but found again from B's keys when each partition is
// grouped. Partitioning A then overwrites them with A's hashes, and the
// buffer shrinks to A's rows. Probing reads row r's hash and puts r's span
// in its place, so that the buffer ends as Matches::spans. B's partitions,
// lists of row numbers, become Matches::b_rows, each partition's stretch
// rewritten group by group.
//
// Assumes: row counts below 2^31, and every key column shows at least as
// many values as its side has rows.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "buffers.h"
#include "column.h"
#include "key_code.h"

// Which rows of B each row of A pairs with. B's rows are grouped by key;
// the rows of a group match the same rows of A, and each group lists its
// rows in ascending order.
struct Matches {
  struct Span {
    RowIndex first;
    RowIndex count;
  };
  // Row r of A matches the rows of B at b_rows[span(r).first] and the
  // span(r).count - 1 places after it.
  Span span(std::size_t r) const {
    const std::uint64_t packed = spans[r];
    return Span{static_cast<RowIndex>(packed), static_cast<RowIndex>(packed >> 32)};
  }
  static std::uint64_t pack(Span span) { return span.first | std::uint64_t{span.count} << 32; }
  std::size_t a_rows() const { return spans.size(); }

  // A span for each row of A, packed (first in the low 32 bits): 64-bit
  // words, so that key_matches can build them in the buffer where it kept
  // A's hashes.
  Buffer<std::uint64_t> spans;
  // B's rows, group after group.
  Buffer<RowIndex> b_rows;
  // The number of pairs: the sum of the counts.
  std::uint64_t pairs = 0;
};

// The Cartesian product: every row of A matches every row of B.
Matches all_pairs(std::size_t a_rows, std::size_t b_rows);

// The natural join: row a of A matches row b of B when (*a_keys[m])[a]
// equals (*b_keys[m])[b] for every m. a_keys and b_keys have the same size,
// at least 1. Memory grows with the rows of both sides, and so does time:
// in proportion, on keys that do not share hashes; by O(n log n) key
// comparisons at worst. It takes 8 bytes for each row of the larger side
// and 4 for each row of either, the matches included; and, while it groups
// B's rows, 8 bytes for each row of B's largest partition and a table
// sized by the partition's distinct keys, with the copies of their keys. A
// partition holds a few thousand rows unless many rows share keys.
Matches key_matches(const KeyColumns& a_keys, std::size_t a_rows, const KeyColumns& b_keys,
                    std::size_t b_rows);

// Lists the pairs one by one, in nested-loop order: pair k is (a_rows[k],
// b_rows[k]). The lists are resized to matches.pairs.
void list_pairs(const Matches& matches, Buffer<RowIndex>& a_rows, Buffer<RowIndex>& b_rows);

// A test hook (see also set_hash_for_tests in key_code.h): it tells how
// much work key_matches does, never changes the pairs it finds.
// How many times key_matches has compared two keys value by value, in all
// its calls in this process.
std::uint64_t key_comparisons_for_tests();

#endif  // NATJOIN_ROW_MATCHER_H_
