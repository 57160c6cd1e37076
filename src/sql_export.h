#ifndef NATJOIN_SQL_EXPORT_H_
#define NATJOIN_SQL_EXPORT_H_

// A job turned into what an SQL engine needs to compute its report: the
// tables' rows as data files, the report's head, and a script that folds
// the joins as natjoin does. The job is read with natjoin's line reader and
// header rules, and the joins pair attributes with common_attributes, so the
// engine's result is natjoin's final table, row for row.
//
// Written into the folder, which is made if missing (files of the same
// names are replaced):
//   head.txt           the report up to the final table's rows: the job
//                      line, an empty line, every input table as natjoin
//                      prints it, and the final table's title line. The
//                      report is head.txt, then the result's lines decoded
//                      (each "%XX" as its byte, see encode_value), then one
//                      empty line.
//   tN.csv             table N's rows (N from 0), one line each, in fields
//                      separated by tabs: the row's number from 0; where the
//                      table shares attributes with the tables before it,
//                      its key, the values of those attributes in the order
//                      the join compares them; where it keeps attributes of
//                      its own (the first table: all of them), their values
//                      in order. Each list is written as a report's line
//                      but coded: every value encoded (see encode_value),
//                      then a space. A short data line's missing values are
//                      empty, extra ones dropped.
//   join.duckdb.sql    loads the files, computes the result's lines in
//                      report order and writes them to result.txt, one a
//                      line, encoded.
//   join.spark.sql     the same query for Spark SQL, with the folder as the
//                      variable ${dir}, writing text files to ${dir}/result.
// Memory does not grow with the rows: they are read and written a line at a
// time.

#include <filesystem>
#include <istream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

// A file of the folder that could not be written; code() is errno's value.
class ExportError : public std::runtime_error {
 public:
  ExportError(std::filesystem::path path, int error_number)
      : std::runtime_error("cannot write"), path_(std::move(path)), error_number_(error_number) {}
  const std::filesystem::path& path() const { return path_; }
  int error_number() const { return error_number_; }

 private:
  std::filesystem::path path_;
  int error_number_;
};

// Appends value to out so that a CSV reader with quoting off reads it back
// as valid UTF-8 text, unchanged: every byte up to 0x20 (the space
// included), 0x7F, '%', '"' and '\\', and every byte that is not part of a
// well-formed UTF-8 sequence (shortest form, no surrogates, nothing past
// U+10FFFF), is written as '%' and two upper-case hex digits; all else as
// it is. Two values are equal exactly when their codes are, and a code holds
// no space, tab or line break, and no comma that the value did not hold:
// decoding a whole result line, its separating spaces included, gives the
// line of the report.
void encode_value(std::string& out, std::string_view value);

// Exports the job read from `job` into `folder`. Throws JobError (job.h)
// for a job shorter than its job line, with the message natjoin gives,
// LimitError (join.h) for a block of more rows than a table holds, and
// ExportError when a file cannot be written.
void export_job(std::istream& job, const std::filesystem::path& folder);

#endif  // NATJOIN_SQL_EXPORT_H_
