#ifndef NATJOIN_WIDE_KEY_MATCHER_H_
#define NATJOIN_WIDE_KEY_MATCHER_H_

// Matches rows on keys of many columns, as key_matches does, in steps that
// each read one column at a time.
//
// key_matches reads a row's key value by value, each value in another
// column: for a key of a thousand columns, telling two rows apart touches a
// thousand scattered cache lines, and every row of A that finds its group
// does so again. Here every step walks the key's columns one after the
// other instead. Both sides' keys are hashed column by column over all
// their rows; B's rows are grouped by hash alone and A's rows find their
// groups by hash alone, as if equal hashes meant equal keys. Then that is
// checked, column by column over batches of row pairs: each row of B
// against its group's first row, each row of A that found a group against
// that row. Should any pair differ (two keys that share a hash, which the
// process's keyed hash makes as rare as chance, or every key while a test
// forces one hash), the matches are found again by key_matches.
//
// The pairs are those of key_matches, in the same order; only where
// Matches::b_rows lists each group may differ. Memory: 8 bytes for each
// row of the larger side, 4 for each row of B, and while B is grouped 16
// bytes for each of its rows and an eighth of a byte for the directory of
// its groups: no more than key_matches takes.

#include <cstddef>

#include "key_code.h"
#include "row_matcher.h"

// Keys of at least this many columns are worth the column-by-column steps;
// key_matches suits shorter ones better.
constexpr std::size_t kWideKeyColumns = 16;

// The natural join's matches on a_keys and b_keys, which have the same
// size, at least 1, as key_matches gives them.
Matches wide_key_matches(const KeyColumns& a_keys, std::size_t a_rows, const KeyColumns& b_keys,
                         std::size_t b_rows);

// A test hook: how many times wide_key_matches has found a pair of keys
// unequal and handed the join to key_matches, in this process.
std::size_t wide_key_fallbacks_for_tests();

#endif  // NATJOIN_WIDE_KEY_MATCHER_H_
