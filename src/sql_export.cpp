#include "sql_export.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "attributes.h"
#include "job.h"
#include "join.h"
#include "line_reader.h"
#include "rows.h"
#include "tabla.h"
#include "utf8.h"

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void put_escaped(std::string& out, unsigned char byte) {
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

// The ASCII bytes that are written as they are.
constexpr std::array<bool, 256> kept_bytes() {
  std::array<bool, 256> kept{};
  for (int byte = 0x21; byte < 0x7F; ++byte) kept[static_cast<std::size_t>(byte)] = true;
  kept['%'] = kept['"'] = kept['\\'] = false;
  return kept;
}
constexpr std::array<bool, 256> kKept = kept_bytes();

// A file of the folder, written through a buffer of its own; every failure
// is an ExportError naming it.
class OutputFile {
 public:
  explicit OutputFile(std::filesystem::path path) : path_(std::move(path)) {
    errno = 0;
    file_.open(path_, std::ios::out | std::ios::binary | std::ios::trunc);
    if (!file_.is_open()) throw ExportError(path_, errno);
    buffer_.reserve(kSize + 4096);
  }
  std::string& buffer() { return buffer_; }
  // Hands the buffer to the file once it is full.
  void written() {
    if (buffer_.size() >= kSize) flush();
  }
  void put(std::string_view text) {
    buffer_ += text;
    written();
  }
  void close() {
    flush();
    file_.close();
    if (!file_) throw ExportError(path_, errno);
  }

 private:
  static constexpr std::size_t kSize = std::size_t{1} << 20;
  void flush() {
    errno = 0;
    file_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    if (!file_) throw ExportError(path_, errno);
    buffer_.clear();
  }

  std::filesystem::path path_;
  std::ofstream file_;
  std::string buffer_;
};

// A table's title line as the report prints it, line break included.
std::string title_line(const Tabla& table) {
  std::ostringstream text;
  text << table;
  std::string printed = text.str();
  // A table without rows prints as its title line and an empty line.
  printed.pop_back();
  return printed;
}

// Where a column of the folded result comes from: a table, and the
// column's place among the values that table keeps (from 0).
struct Source {
  std::size_t table;
  std::size_t position;
};

// A piece of a join's key taken from the fold: values kept by one earlier
// table, by their places among them (from 0, ascending, a place repeated
// where it is paired more than once).
struct KeyPiece {
  std::size_t table;
  std::vector<std::size_t> positions;
};

// How a table's data file is laid out: the columns of its header whose
// values make up its key, in the key's order (a column repeated where it is
// paired more than once), and those it keeps, in order.
struct TableLayout {
  std::vector<std::size_t> key;
  std::vector<std::size_t> kept;
};

// A table as its data file lays it out, and the join that brings it in.
struct TableEntry {
  TableLayout layout;
  // The fold's side of the join's key, piece by piece; empty for a cross
  // join (and for the first table).
  std::vector<KeyPiece> key_pieces;
  std::size_t longest_line = 0;
};

std::string table_name(std::size_t table) { return "t" + std::to_string(table); }

// What the two dialects write differently: reading a table's file, and
// taking values out of its list of kept values.
class Dialect {
 public:
  virtual ~Dialect() = default;
  // What makes the table `name` over its data file, for views() to put
  // together.
  virtual std::string view(const std::string& name, const TableEntry& table) const = 0;
  // Of a table's kept values, as a list like v: the value at `position`
  // (from 0), ...
  virtual std::string element(const std::string& name, std::size_t position) const = 0;
  // ... the values from `first` to `last`, ...
  virtual std::string range(const std::string& name, std::size_t first, std::size_t last) const = 0;
  // ... and the values at `positions`, in that order.
  virtual std::string chosen(const std::string& name,
                             const std::vector<std::size_t>& positions) const = 0;

 protected:
  Dialect() = default;
  Dialect(const Dialect&) = default;
  Dialect& operator=(const Dialect&) = default;
};

// The SQL that both engines run alike, built table by table as the job is
// read: the tables' views over their data files, and the query that folds
// them and yields the report's lines in order.
//
// A table's data file holds, besides its row numbers, two text columns: k,
// the values of its key, and v, the values it keeps, each list written as
// the report writes a row, every value followed by a space, but coded (so
// that no value holds a space). A result line is the v of each table in
// turn; a join compares k with the same list built from the fold's kept
// values: one condition, however many attributes are common, so that a join
// on thousands of attributes costs the engines no more to plan than a join
// on one.
class Script {
 public:
  // Adds table number `table` (from 0); a table after the first is joined
  // to what came before. Returns how its data file is to be laid out.
  const TableLayout& add_table(std::size_t table, const Tabla& header) {
    const auto columns = static_cast<std::size_t>(header.add_arg_szama());
    AttributeList attributes = header.attribute_list();
    TableEntry entry;
    std::vector<bool> common(columns, false);
    if (table > 0) {
      const std::vector<int> pairs = common_attributes(folded_, attributes);
      // The pairs by where the fold's side comes from, so that the key is
      // built from each earlier table's values in one piece, in order.
      std::vector<std::pair<Source, std::size_t>> sorted;
      for (std::size_t k = 0; k < pairs.size(); k += 2) {
        const auto right = static_cast<std::size_t>(pairs[k + 1]);
        sorted.emplace_back(sources_[static_cast<std::size_t>(pairs[k])], right);
        common[right] = true;
      }
      std::sort(sorted.begin(), sorted.end(), [](const auto& x, const auto& y) {
        if (x.first.table != y.first.table) return x.first.table < y.first.table;
        if (x.first.position != y.first.position) return x.first.position < y.first.position;
        return x.second < y.second;
      });
      for (const auto& [source, right] : sorted) {
        if (entry.key_pieces.empty() || entry.key_pieces.back().table != source.table) {
          entry.key_pieces.push_back({source.table, {}});
        }
        entry.key_pieces.back().positions.push_back(source.position);
        entry.layout.key.push_back(right);
      }
    }
    for (std::size_t j = 0; j < columns; ++j) {
      if (!common[j]) {
        sources_.push_back({table, entry.layout.kept.size()});
        entry.layout.kept.push_back(j);
      }
    }
    folded_.append(std::move(attributes), entry.layout.kept);
    tables_.push_back(std::move(entry));
    return tables_.back().layout;
  }

  // The longest line of the last table's data file, without its line break.
  void set_longest_line(std::size_t length) { tables_.back().longest_line = length; }

  // The tables' views, `between` two of them.
  std::string views(const Dialect& dialect, const char* between) const {
    std::string text;
    for (std::size_t table = 0; table < tables_.size(); ++table) {
      if (table != 0) text += between;
      text += dialect.view(table_name(table), tables_[table]);
    }
    return text;
  }

  // The query of the report's lines, in nested-loop order: one column,
  // line, each value followed by a space.
  std::string query(const Dialect& dialect) const {
    std::string line;
    std::string from;
    std::string order;
    for (std::size_t table = 0; table < tables_.size(); ++table) {
      const TableEntry& entry = tables_[table];
      const std::string name = table_name(table);
      if (!entry.layout.kept.empty()) {
        line += (line.empty() ? "" : ", ") + name + ".v";
      }
      if (table == 0) {
        from = "FROM " + name + "\n";
      } else if (entry.key_pieces.empty()) {
        from += "CROSS JOIN " + name + "\n";
      } else {
        from += "JOIN " + name + " ON ";
        from += fold_key(dialect, entry.key_pieces);
        from += " = " + name + ".k\n";
      }
      order += (table == 0 ? "" : ", ") + name + ".rn";
    }
    return "SELECT " + (line.empty() ? std::string("''") : "concat(" + line + ")") + " AS line\n" +
           from + "ORDER BY " + order + "\n";
  }

 private:
  // The fold's side of a key, piece by piece, as the table's own side is
  // written into its data file.
  std::string fold_key(const Dialect& dialect, const std::vector<KeyPiece>& pieces) const {
    std::string text;
    // Whether the key is one table's v as it stands, which needs no concat.
    bool whole = false;
    for (const KeyPiece& piece : pieces) {
      if (!text.empty()) text += ", ";
      const std::string name = table_name(piece.table);
      const std::vector<std::size_t>& at = piece.positions;
      const bool run = std::adjacent_find(at.begin(), at.end(), [](std::size_t x, std::size_t y) {
                         return y != x + 1;
                       }) == at.end();
      if (run && at.front() == 0 && at.size() == tables_[piece.table].layout.kept.size()) {
        text += name + ".v";
        whole = pieces.size() == 1;
      } else if (at.size() == 1) {
        text += dialect.element(name, at.front());
      } else if (run) {
        text += dialect.range(name, at.front(), at.back());
      } else {
        text += dialect.chosen(name, at);
      }
    }
    return whole ? text : "concat(" + text + ")";
  }

  AttributeList folded_;
  std::vector<Source> sources_;
  std::vector<TableEntry> tables_;
};

// The columns of a table's data file, each with its type, `separator`
// between name and type: rn, then k where the table has a key, then v where
// it keeps any value. Neither k nor v is ever empty, which both engines'
// CSV readers would take for NULL.
std::string file_columns(const TableEntry& table, const char* number_type, const char* text_type,
                         const char* quote, const char* separator) {
  std::string text = std::string(quote) + "rn" + quote + separator + number_type;
  if (!table.layout.key.empty()) {
    text += std::string(", ") + quote + "k" + quote + separator + text_type;
  }
  if (!table.layout.kept.empty()) {
    text += std::string(", ") + quote + "v" + quote + separator + text_type;
  }
  return text;
}

std::string position_list(const std::vector<std::size_t>& positions) {
  std::string text;
  for (std::size_t position : positions) {
    text += (text.empty() ? "" : ",") + std::to_string(position + 1);
  }
  return text;
}

// DuckDB's CSV reader refuses lines longer than its max_line_size, 2 MiB
// unless told otherwise. Its buffers, one for each thread that reads,
// are 32 MiB unless told otherwise, which under a memory limit of a few
// hundred MiB leaves too little for the joins; a buffer must hold two
// lines.
constexpr std::size_t kDuckdbLineSize = std::size_t{2} << 20;
constexpr std::size_t kDuckdbBufferSize = std::size_t{4} << 20;

// DuckDB's tables are the query's common table expressions: one statement
// for the whole job, which saves DuckDB the work of a statement for each
// table, a good part of the time a small job takes.
class DuckdbDialect : public Dialect {
 public:
  std::string view(const std::string& name, const TableEntry& table) const override {
    const std::size_t line_size = std::max(kDuckdbLineSize, table.longest_line + 1);
    return name + " AS (SELECT * FROM read_csv('" + name +
           ".csv', header = false, delim = '\\t', quote = '', escape = '', "
           "auto_detect = false, max_line_size = " +
           std::to_string(line_size) +
           ", buffer_size = " + std::to_string(std::max(kDuckdbBufferSize, 2 * line_size)) +
           ", columns = {" + file_columns(table, "'BIGINT'", "'VARCHAR'", "'", ": ") + "}))";
  }
  std::string element(const std::string& name, std::size_t position) const override {
    return "split_part(" + name + ".v, ' ', " + std::to_string(position + 1) + "), ' '";
  }
  std::string range(const std::string& name, std::size_t first, std::size_t last) const override {
    return "array_to_string(string_split(" + name + ".v, ' ')[" + std::to_string(first + 1) + ":" +
           std::to_string(last + 1) + "], ' '), ' '";
  }
  std::string chosen(const std::string& name,
                     const std::vector<std::size_t>& positions) const override {
    return "array_to_string(list_select(string_split(" + name + ".v, ' '), [" +
           position_list(positions) + "]), ' '), ' '";
  }
};

// Spark's views give each table its kept values split once, as the array a.
class SparkDialect : public Dialect {
 public:
  std::string view(const std::string& name, const TableEntry& table) const override {
    std::string text = "CREATE TEMPORARY VIEW " + name + "_file (" +
                       file_columns(table, "BIGINT", "STRING", "", " ") +
                       ") USING csv OPTIONS (path '${dir}/" + name +
                       ".csv', header 'false', sep '\\t', quote '', escape '\\u0001', "
                       "ignoreLeadingWhiteSpace 'false', ignoreTrailingWhiteSpace 'false', "
                       "mode 'FAILFAST', multiLine 'false');\n";
    text += "CREATE TEMPORARY VIEW " + name + " AS SELECT *";
    if (!table.layout.kept.empty()) text += ", split(v, ' ', -1) AS a";
    return text + " FROM " + name + "_file;\n";
  }
  std::string element(const std::string& name, std::size_t position) const override {
    return "element_at(" + name + ".a, " + std::to_string(position + 1) + "), ' '";
  }
  std::string range(const std::string& name, std::size_t first, std::size_t last) const override {
    return "array_join(slice(" + name + ".a, " + std::to_string(first + 1) + ", " +
           std::to_string(last - first + 1) + "), ' '), ' '";
  }
  std::string chosen(const std::string& name,
                     const std::vector<std::size_t>& positions) const override {
    return "array_join(transform(array(" + position_list(positions) + "), i -> element_at(" + name +
           ".a, i)), ' '), ' '";
  }
};

std::string duckdb_script(const Script& script) {
  const DuckdbDialect dialect;
  return "-- natjoin's final table, computed by DuckDB from the data files beside this script;\n"
         "-- run with this folder as the working folder.\n" +
         std::string("COPY (\nWITH ") + script.views(dialect, ",\n") + "\n" +
         script.query(dialect) +
         ") TO 'result.txt' (FORMAT csv, HEADER false, QUOTE '', ESCAPE '', DELIMITER ',');\n";
}

std::string spark_script(const Script& script) {
  const SparkDialect dialect;
  return "-- natjoin's final table, computed by Spark SQL from the data files beside this script;\n"
         "-- run with the folder's path as the variable dir (spark-sql --hivevar dir=PATH).\n" +
         script.views(dialect, "") + "INSERT OVERWRITE DIRECTORY '${dir}/result' USING text\n" +
         script.query(dialect) + ";\n";
}

// Appends the coded values of `values` at `columns` to out, each followed
// by a space.
void put_list(std::string& out, const std::vector<std::string_view>& values,
              const std::vector<std::size_t>& columns) {
  for (std::size_t column : columns) {
    encode_value(out, values[column]);
    out += ' ';
  }
}

// Reads one block's data lines into the table's data file, laid out as
// `layout` says, and the head; returns the length of the longest line of
// the data file.
std::size_t export_rows(LineReader& lines, std::size_t columns, const TableLayout& layout,
                        OutputFile& data, OutputFile& head) {
  std::string_view line;
  RowIndex rows = 0;
  std::size_t longest = 0;
  // The line's values, one for each attribute: a short line's missing ones
  // empty, extra ones dropped.
  std::vector<std::string_view> values(columns);
  while (lines.next(line) && !line.empty()) {
    if (rows == kMaxRows) {
      throw LimitError("a table cannot hold more than " + std::to_string(kMaxRows) + " rows");
    }
    std::string& text = head.buffer();
    std::size_t start = 0;
    for (std::size_t column = 0; column < columns; ++column) {
      if (start > line.size()) {
        values[column] = std::string_view();
      } else {
        const std::size_t comma = std::min(line.find(',', start), line.size());
        values[column] = line.substr(start, comma - start);
        start = comma + 1;
      }
      text += values[column];
      text += ' ';
    }
    text += '\n';
    head.written();

    std::string& codes = data.buffer();
    const std::size_t line_start = codes.size();
    codes += std::to_string(rows++);
    if (!layout.key.empty()) {
      codes += '\t';
      put_list(codes, values, layout.key);
    }
    if (!layout.kept.empty()) {
      codes += '\t';
      put_list(codes, values, layout.kept);
    }
    longest = std::max(longest, codes.size() - line_start);
    codes += '\n';
    data.written();
  }
  return longest;
}

}  // namespace

void encode_value(std::string& out, std::string_view value) {
  std::size_t at = 0;
  while (at < value.size()) {
    // Most values are printable ASCII throughout: such a run is appended
    // at once.
    std::size_t run = at;
    while (run < value.size() && kKept[static_cast<unsigned char>(value[run])]) ++run;
    out.append(value.data() + at, run - at);
    at = run;
    if (at == value.size()) break;
    const auto byte = static_cast<unsigned char>(value[at]);
    char32_t code_point = 0;
    const std::size_t length = byte < 0x80 ? 0 : utf8_sequence(value.substr(at), code_point);
    if (length == 0) {
      put_escaped(out, byte);
      ++at;
    } else {
      out.append(value.data() + at, length);
      at += length;
    }
  }
}

void export_job(std::istream& job, const std::filesystem::path& folder) {
  if (job.rdbuf() == nullptr) throw JobError(JobError::Stream::kJob, "read failed: no input");
  std::error_code made;
  std::filesystem::create_directories(folder, made);
  if (made) throw ExportError(folder, made.value());

  LineReader lines(*job.rdbuf());
  std::string_view first_line;
  const std::string job_line(lines.next(first_line) ? first_line : std::string_view());
  check_job(lines);
  const int announced = arg_count(job_line);

  OutputFile head(folder / "head.txt");
  head.put(job_line);
  head.put("\n\n");
  Script script;
  // The final table's title: the fold of the headers, as natjoin folds the
  // tables themselves (a job of one table prints it again under its name).
  Tabla first(0);
  Tabla second(0);
  Tabla* folded = &first;
  Tabla* loaded = &second;
  std::size_t last_block_to_end = 0;
  for (int found = 0; found < announced; ++found) {
    std::string_view line;
    do {
      if (!lines.next(line)) {
        check_job(lines);
        throw short_job_error(lines, job_line, announced, found, last_block_to_end);
      }
    } while (line.empty());
    const std::size_t header_line = lines.line_number();
    // The header on its own, without a line break: a carriage return that
    // ends it stays part of it, as it does when it ends the job file.
    std::istringstream header{std::string(line)};
    Tabla& table = found == 0 ? *folded : *loaded;
    table.Feltolt(header);
    head.put(title_line(table));

    const auto table_number = static_cast<std::size_t>(found);
    OutputFile data(folder / ("t" + std::to_string(table_number) + ".csv"));
    const TableLayout& layout = script.add_table(table_number, table);
    script.set_longest_line(
        export_rows(lines, static_cast<std::size_t>(table.add_arg_szama()), layout, data, head));
    check_job(lines);
    data.close();
    head.put("\n");
    last_block_to_end = lines.at_end() ? header_line : 0;

    if (found > 0) {
      // The result lands in the loaded table, which becomes the fold.
      folded->join_releasing(*loaded);
      std::swap(folded, loaded);
    }
  }
  head.put(title_line(*folded));
  head.close();

  OutputFile duckdb(folder / "join.duckdb.sql");
  duckdb.put(duckdb_script(script));
  duckdb.close();
  OutputFile spark(folder / "join.spark.sql");
  spark.put(spark_script(script));
  spark.close();
}
