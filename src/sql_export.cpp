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
  for (int byte = 0x20; byte < 0x7F; ++byte) kept[static_cast<std::size_t>(byte)] = true;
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

// Where a column of the folded result comes from: table and attribute.
struct Source {
  std::size_t table;
  std::size_t column;
};

std::string column_name(const Source& source) {
  return "t" + std::to_string(source.table) + ".c" + std::to_string(source.column);
}

// The SQL that both engines run alike, built table by table as the job is
// read: the tables' views over their data files, and the query that folds
// them and yields the report's lines in order.
class Script {
 public:
  // Adds table number `table` (from 0) with `columns` attributes; a table
  // after the first is joined to what came before.
  void add_table(std::size_t table, const Tabla& header, std::size_t longest_line) {
    longest_lines_.push_back(longest_line);
    const auto columns = static_cast<std::size_t>(header.add_arg_szama());
    AttributeList attributes = header.attribute_list();
    column_counts_.push_back(columns);
    const std::string name = "t" + std::to_string(table);
    std::vector<std::size_t> kept;
    if (table == 0) {
      from_ = "FROM " + name + "\n";
      for (std::size_t j = 0; j < columns; ++j) kept.push_back(j);
    } else {
      const std::vector<int> pairs = common_attributes(folded_, attributes);
      std::vector<bool> common(columns, false);
      for (std::size_t k = 0; k < pairs.size(); k += 2) {
        common[static_cast<std::size_t>(pairs[k + 1])] = true;
      }
      for (std::size_t j = 0; j < columns; ++j) {
        if (!common[j]) kept.push_back(j);
      }
      if (pairs.empty()) {
        from_ += "CROSS JOIN " + name + "\n";
      } else {
        from_ += "JOIN " + name + " ON ";
        for (std::size_t k = 0; k < pairs.size(); k += 2) {
          if (k != 0) from_ += " AND ";
          from_ += column_name(sources_[static_cast<std::size_t>(pairs[k])]) + " = " +
                   column_name({table, static_cast<std::size_t>(pairs[k + 1])});
        }
        from_ += "\n";
      }
    }
    for (std::size_t j : kept) sources_.push_back({table, j});
    folded_.append(std::move(attributes), kept);
  }

  // The query of the report's lines, in nested-loop order: one column,
  // line, each value followed by a space.
  std::string query() const {
    std::string text = "SELECT concat(";
    for (std::size_t k = 0; k < sources_.size(); ++k) {
      text += (k == 0 ? "" : ", ") + column_name(sources_[k]) + ", ' '";
    }
    text += ") AS line\n" + from_ + "ORDER BY ";
    for (std::size_t table = 0; table < column_counts_.size(); ++table) {
      text += (table == 0 ? "t" : ", t") + std::to_string(table) + ".rn";
    }
    return text + "\n";
  }

  // The view of table `table` over its data file: an empty value reads as
  // NULL in both engines' CSV readers, and is made empty again.
  std::string view(std::size_t table) const {
    const std::string name = "t" + std::to_string(table);
    std::string text = "CREATE TEMPORARY VIEW " + name + " AS SELECT rn";
    for (std::size_t j = 0; j < column_counts_[table]; ++j) {
      const std::string column = "c" + std::to_string(j);
      text += ", coalesce(";
      text += column;
      text += ", '') AS ";
      text += column;
    }
    return text + " FROM " + name + "_file;\n";
  }

  // The columns of a table's data file: rn first.
  std::string file_columns(std::size_t table, const char* number_type, const char* text_type,
                           const char* quote, const char* separator) const {
    std::string text = std::string(quote) + "rn" + quote + separator + number_type;
    for (std::size_t j = 0; j < column_counts_[table]; ++j) {
      text += std::string(", ") + quote + "c" + std::to_string(j) + quote + separator + text_type;
    }
    return text;
  }

  std::size_t tables() const { return column_counts_.size(); }
  // The longest line of a table's data file, without its line break.
  std::size_t longest_line(std::size_t table) const { return longest_lines_[table]; }

 private:
  AttributeList folded_;
  std::vector<Source> sources_;
  std::vector<std::size_t> column_counts_;
  std::vector<std::size_t> longest_lines_;
  std::string from_;
};

// DuckDB's CSV reader refuses lines longer than its max_line_size, 2 MiB
// unless told otherwise. Its buffers, one for each thread that reads,
// are 32 MiB unless told otherwise, which under a memory limit of a few
// hundred MiB leaves too little for the joins; a buffer must hold two
// lines.
constexpr std::size_t kDuckdbLineSize = std::size_t{2} << 20;
constexpr std::size_t kDuckdbBufferSize = std::size_t{4} << 20;

std::string duckdb_script(const Script& script) {
  std::string text =
      "-- natjoin's final table, computed by DuckDB from the data files beside this script;\n"
      "-- run with this folder as the working folder.\n";
  for (std::size_t table = 0; table < script.tables(); ++table) {
    const std::string name = "t" + std::to_string(table);
    text += "CREATE TEMPORARY VIEW ";
    text += name;
    text += "_file AS SELECT * FROM read_csv('";
    text += name;
    text +=
        ".csv', header = false, delim = ',', quote = '', escape = '', auto_detect = false, "
        "max_line_size = ";
    const std::size_t line_size = std::max(kDuckdbLineSize, script.longest_line(table) + 1);
    text += std::to_string(line_size);
    text += ", buffer_size = ";
    text += std::to_string(std::max(kDuckdbBufferSize, 2 * line_size));
    text += ", columns = {";
    text += script.file_columns(table, "'BIGINT'", "'VARCHAR'", "'", ": ");
    text += "});\n";
    text += script.view(table);
  }
  return text + "COPY (\n" + script.query() +
         ") TO 'result.txt' (FORMAT csv, HEADER false, QUOTE '', ESCAPE '', DELIMITER ',');\n";
}

std::string spark_script(const Script& script) {
  std::string text =
      "-- natjoin's final table, computed by Spark SQL from the data files beside this script;\n"
      "-- run with the folder's path as the variable dir (spark-sql --hivevar dir=PATH).\n";
  for (std::size_t table = 0; table < script.tables(); ++table) {
    const std::string name = "t" + std::to_string(table);
    text += "CREATE TEMPORARY VIEW ";
    text += name;
    text += "_file (";
    text += script.file_columns(table, "BIGINT", "STRING", "", " ");
    text += ") USING csv OPTIONS (path '${dir}/";
    text += name;
    text +=
        ".csv', header 'false', sep ',', quote '', escape '\\u0001', "
        "ignoreLeadingWhiteSpace 'false', ignoreTrailingWhiteSpace 'false', "
        "mode 'FAILFAST', multiLine 'false');\n";
    text += script.view(table);
  }
  return text + "INSERT OVERWRITE DIRECTORY '${dir}/result' USING text\n" + script.query() + ";\n";
}

// Reads one block's data lines into the table's data file and the head;
// returns the length of the longest line of the data file.
std::size_t export_rows(LineReader& lines, std::size_t columns, OutputFile& data,
                        OutputFile& head) {
  std::string_view line;
  RowIndex rows = 0;
  std::size_t longest = 0;
  while (lines.next(line) && !line.empty()) {
    if (rows == kMaxRows) {
      throw LimitError("a table cannot hold more than " + std::to_string(kMaxRows) + " rows");
    }
    std::string& codes = data.buffer();
    std::string& text = head.buffer();
    const std::size_t line_start = codes.size();
    codes += std::to_string(rows++);
    std::size_t given = 0;
    std::size_t start = 0;
    for (; given < columns; ++given) {
      const std::size_t comma = line.find(',', start);
      const std::string_view value = line.substr(start, comma - start);
      codes += ',';
      encode_value(codes, value);
      text += value;
      text += ' ';
      if (comma == std::string_view::npos) {
        ++given;
        break;
      }
      start = comma + 1;
    }
    // A short line: the attributes it gives no value for get empty ones.
    for (; given < columns; ++given) {
      codes += ',';
      text += ' ';
    }
    longest = std::max(longest, codes.size() - line_start);
    codes += '\n';
    text += '\n';
    data.written();
    head.written();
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
    const std::size_t longest =
        export_rows(lines, static_cast<std::size_t>(table.add_arg_szama()), data, head);
    check_job(lines);
    data.close();
    head.put("\n");
    last_block_to_end = lines.at_end() ? header_line : 0;

    script.add_table(table_number, table, longest);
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
