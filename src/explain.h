#ifndef NATJOIN_EXPLAIN_H_
#define NATJOIN_EXPLAIN_H_

// What natjoin would do with a job, told to a person before it surprises
// anyone: natjoin-explain's work.
//
// The job is read through JobReader, as natjoin reads it, and folded as
// natjoin folds it, but no report is written: each step's rows are counted,
// and a result is built only where a later step needs it, as natjoin holds
// every result but the last.

#include <climits>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>

struct ExplainLimits {
  // As JobLimits: a result that a later step needs may have no more rows
  // than this, and, when available_memory is set, need no more memory than
  // it gives just before the result is built. Past them the explanation
  // says that natjoin stops there, and estimates the steps after it.
  int max_held_rows = INT_MAX;
  std::uint64_t (*available_memory)() = nullptr;
  // The key values compared across the two tables of a step, for values
  // that differ only by case or leading zeros, are those of about this
  // many rows of the step's first table (all of its rows when it has no
  // more), so that the look stays linear on big jobs.
  std::size_t compared_key_rows = 1 << 16;
};

// Writes the explanation of the job to out:
//   - the job line and the number of tables it names;
//   - each table: its title as the report prints it, the line its block's
//     header is on, its rows;
//   - each step of the fold: the two tables, the attributes matched (or
//     "product: no attribute in common") and the rows in and out, exact
//     ("about" for a step after a result too large to hold);
//   - the final table;
//   - notes, in line order, on what makes a job give what its writer did
//     not mean: an attribute of the same name and another length in the
//     two tables of a step, attributes with empty names (a CSV header
//     row), a block the job line does not announce, a data line shaped
//     like a header, a line of spaces or tabs, a UTF-16 file, key values
//     with spaces or quotes around them, and key values of the two tables
//     of a step that differ only by case or leading zeros.
// Lists of attributes and notes of one kind are cut short past a few
// dozen entries, saying how many were left out.
//
// Throws JobError (kJob) where natjoin stops reading the job, with its
// message, after writing what was read up to there and the notes found so
// far; std::bad_alloc when memory runs out for the tables themselves.
void explain_job(std::istream& job, std::ostream& out,
                 const ExplainLimits& limits = ExplainLimits());

#endif  // NATJOIN_EXPLAIN_H_
