#include "job.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "join.h"
#include "line_reader.h"
#include "row_printer.h"
#include "tabla.h"

std::string error_text(int error_number) {
  return error_number != 0 ? std::strerror(error_number) : "unknown error";
}

namespace {

std::string tables(int count) {
  return std::to_string(count) + (count == 1 ? " table" : " tables");
}

// Whether the job line looks like the start of a UTF-16 file: a byte-order
// mark, or a NUL byte in every other place (the high bytes of ASCII
// characters) and in no other.
bool looks_like_utf16(std::string_view job_line) {
  if (job_line.substr(0, 2) == "\xFF\xFE" || job_line.substr(0, 2) == "\xFE\xFF") return true;
  if (job_line.size() < 2) return false;
  bool nul_at[2] = {true, true};
  bool other_at[2] = {true, true};
  for (std::size_t i = 0; i < job_line.size(); ++i) {
    const bool nul = job_line[i] == '\0';
    nul_at[i % 2] = nul_at[i % 2] && nul;
    other_at[i % 2] = other_at[i % 2] && !nul;
  }
  return (nul_at[0] && other_at[1]) || (nul_at[1] && other_at[0]);
}

}  // namespace

void check_job(const LineReader& lines) {
  if (lines.failed()) {
    throw JobError(JobError::Stream::kJob, "read failed: " + error_text(lines.error_number()));
  }
}

JobError short_job_error(const LineReader& lines, std::string_view job_line, int announced,
                         int found, std::size_t last_block_to_end) {
  // Such a file holds no empty line, or in the first byte order no line
  // feed either, so it seems to hold one block at most.
  if (looks_like_utf16(job_line)) {
    return JobError(JobError::Stream::kJob,
                    "the file looks like UTF-16 text; it must be saved as UTF-8 or ANSI");
  }
  std::string message =
      "the job line names " + tables(announced) + ", the file holds " + std::to_string(found);
  // The usual cause: a block written straight after the one before, which
  // then takes it in as data lines. Where one of those lines looks like a
  // header, that is where an empty line is missing; the block that ran to
  // the end of the file may well be innocent.
  std::string cause;
  if (lines.first_header_shaped_data_line() != 0) {
    cause = "line " + std::to_string(lines.first_header_shaped_data_line()) +
            " looks like a header but was read as a row of the block that starts at line " +
            std::to_string(lines.header_shaped_line_block()) +
            "; blocks are separated by an empty line";
  } else if (last_block_to_end != 0) {
    cause = "the last block starts at line " + std::to_string(last_block_to_end) +
            " and runs to the end of the file; blocks are separated by an empty line";
  }
  if (lines.first_blank_line() != 0) {
    cause += (cause.empty() ? "" : "; ") + std::string("line ") +
             std::to_string(lines.first_blank_line()) +
             " holds only spaces or tabs, which is not an empty line";
  }
  if (!cause.empty()) message += " (" + cause + ")";
  return JobError(JobError::Stream::kJob, message);
}

namespace {

void check_report(const std::ostream& report) {
  if (!report) {
    // The failed write has just set errno; keep it before anything else does.
    const int error = errno;
    throw JobError(JobError::Stream::kReport, error_text(error));
  }
}

// Hands the rest of the report to the stream and checks that it all went.
void finish(RowPrinter& text, std::ostream& report) {
  text.flush();
  report.flush();
  check_report(report);
}

// Loads the next block of the job into table and returns its header's line,
// or explains why there is none. found blocks were loaded so far;
// last_block_to_end is the line where the last of them began if it ran to
// the end of the file, else 0.
std::size_t load(Tabla& table, LineReader& lines, std::string_view job_line, int announced,
                 int found, std::size_t& last_block_to_end) {
  const std::size_t header = table.Feltolt(lines);
  check_job(lines);
  if (header != 0) {
    last_block_to_end = lines.at_end() ? header : 0;
    return header;
  }
  throw short_job_error(lines, job_line, announced, found, last_block_to_end);
}

std::streambuf& buffer_of(std::istream& job) {
  if (job.rdbuf() == nullptr) throw JobError(JobError::Stream::kJob, "read failed: no input");
  return *job.rdbuf();
}

void fold_job(JobReader& reader, RowPrinter& text, std::ostream& report, const JobLimits& limits) {
  Tabla accumulator(50);
  Tabla operand(50);
  text.put(reader.job_line());
  text.put("\n\n");
  const int announced = reader.announced();

  reader.load(accumulator);
  put_table(text, accumulator);
  check_report(report);
  if (announced == 1) {
    put_table(text, accumulator);
    finish(text, report);
    return;
  }
  MemoryGauge memory(limits.available_memory);
  JoinLimits held;
  held.max_values = limits.max_result_values;
  held.max_rows = limits.max_held_rows;
  held.memory = limits.available_memory != nullptr ? &memory : nullptr;
  // The result of each join replaces the accumulator; the operand, loaded
  // block after block, keeps the storage of a small block for the next.
  for (;;) {
    reader.load(operand);
    put_table(text, operand);
    check_report(report);
    if (reader.loaded() == announced) break;
    accumulator.join_in_place(operand, held);
  }
  // The final table goes to the report as its rows are found.
  accumulator.write_join(text, operand, held);
  finish(text, report);
}

}  // namespace

// The job is read to its end by this reader alone, which gives nothing back.
JobReader::JobReader(std::istream& job) : lines_(buffer_of(job), LineReader::Taking::kToTheEnd) {
  std::string_view first_line;
  if (lines_.next(first_line)) job_line_ = std::string(first_line);
  check_job(lines_);
  announced_ = arg_count(job_line_);
}

std::size_t JobReader::load(Tabla& table) {
  const std::size_t header =
      ::load(table, lines_, job_line_, announced_, loaded_, last_block_to_end_);
  ++loaded_;
  return header;
}

void run_job(std::istream& job, std::ostream& report, const JobLimits& limits) {
  // One reader takes the whole job, job line and blocks, from the stream,
  // and one printer writes the whole report, so that a job of many small
  // tables costs no flush or buffer per table.
  JobReader reader(job);
  RowPrinter text(report);
  try {
    fold_job(reader, text, report, limits);
  } catch (...) {
    // What was written so far stays in the report.
    text.flush();
    throw;
  }
}
