#include "explain.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bytes.h"
#include "job.h"
#include "tabla.h"

namespace {

// Lists cut short past this many entries.
constexpr std::size_t kShownAttributes = 20;
constexpr std::size_t kNotesOfAKind = 5;
// Spellings of one value, up to case and leading zeros, kept for the
// comparison across tables; a value spelt more ways than this is left out.
constexpr std::size_t kSpellings = 8;

std::string count_of(std::uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string rows_text(std::uint64_t rows) { return count_of(rows, "row", "rows"); }

// A count worked out from averages: "about 24 rows".
std::string estimated_rows_text(double rows) {
  char text[48];
  if (rows < 1e15) {
    std::snprintf(text, sizeof text, "about %.0f rows", std::round(rows));
  } else {
    std::snprintf(text, sizeof text, "about %.3g rows", rows);
  }
  return text;
}

// A name or a job line as the explanation shows it: cut short after 100
// bytes, so that a line of megabytes does not flood the screen.
std::string shown_name(std::string_view name) {
  constexpr std::size_t kShown = 100;
  if (name.size() <= kShown) return std::string(name);
  return std::string(name.substr(0, kShown)) + "... (" + std::to_string(name.size()) + " bytes)";
}

std::string declaration(const Tabla::Arg& attribute) {
  return shown_name(attribute.nev) +
         (attribute.hossz != 0 ? " char(" + std::to_string(attribute.hossz) + ")" : " int");
}

// "B char(10), C int", cut short after kShownAttributes.
std::string declarations(const std::vector<Tabla::Arg>& attributes) {
  std::string text;
  const std::size_t shown = std::min(attributes.size(), kShownAttributes);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i != 0) text += ", ";
    text += declaration(attributes[i]);
  }
  if (shown < attributes.size()) {
    text += ", and " + std::to_string(attributes.size() - shown) + " more";
  }
  return text;
}

// The title line as the report prints it.
std::string title(const std::string& name, const std::vector<Tabla::Arg>& attributes) {
  return shown_name(name) + "(" + declarations(attributes) + (attributes.empty() ? "" : ")");
}

// A value as a note shows it: in single quotes, cut short after 40 bytes.
std::string shown_value(std::string_view value) {
  constexpr std::size_t kShown = 40;
  if (value.size() <= kShown) return "'" + std::string(value) + "'";
  return "'" + std::string(value.substr(0, kShown)) + "...'";
}

std::vector<Tabla::Arg> attributes_of(const Tabla& table) {
  std::vector<Tabla::Arg> attributes;
  attributes.reserve(static_cast<std::size_t>(table.add_arg_szama()));
  for (int i = 0; i < table.add_arg_szama(); ++i) attributes.push_back(table.attribute(i));
  return attributes;
}

// The line of row r of a block whose header is on line header: data lines
// follow the header one after the other, up to the empty line that ends it.
std::size_t line_of_row(std::size_t header, std::size_t r) { return header + 1 + r; }

bool is_padding(char c) { return c == ' ' || c == '\t' || c == '"' || c == '\''; }

// What surrounds a value that starts or ends with a space, a tab or a quote.
std::string padding_text(std::string_view value) {
  const bool at_start = is_padding(value.front());
  const char c = at_start ? value.front() : value.back();
  const char* what = c == ' ' ? "a space" : c == '\t' ? "a tab" : "a quote";
  return std::string(at_start ? "starts with " : "ends with ") + what;
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "R(A int)" or "S(B char(10)" as a data line of one or more values cuts
// it: a name without spaces or control characters, "(", an attribute
// name, a space, and a type word of three letters or more ("int", "char")
// that ends the value or is followed by "(" or ")".
bool shaped_like_header(std::string_view value) {
  const std::size_t open = value.find('(');
  if (open == 0 || open == std::string_view::npos) return false;
  for (const char c : value.substr(0, open)) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '\x7F') return false;
  }
  const std::string_view declaration_text = value.substr(open + 1);
  const std::size_t space = declaration_text.find(' ');
  if (space == 0 || space == std::string_view::npos) return false;
  std::size_t end = space + 1;
  while (end < declaration_text.size() && is_letter(declaration_text[end])) ++end;
  if (end < space + 4) return false;
  return end == declaration_text.size() || declaration_text[end] == '(' ||
         declaration_text[end] == ')';
}

// Where an attribute of the table being folded was declared, and the first
// of its values that starts or ends with a space, a tab or a quote.
struct Origin {
  std::string table;
  std::size_t header_line = 0;
  std::size_t padded_line = 0;
  std::string padded_value;
  std::size_t padded_values = 0;
  bool padding_noted = false;
};

// The key columns of one side of a step.
using Keys = std::vector<const Column*>;

std::uint64_t key_hash(const Keys& keys, std::size_t row) {
  std::uint64_t hash = 0;
  for (const Column* column : keys) {
    hash = (hash ^ std::hash<std::string_view>()((*column)[row])) * 0x9E3779B97F4A7C15ULL;
    hash ^= hash >> 29;
  }
  return hash;
}

bool same_key(const Keys& a, std::size_t a_row, const Keys& b, std::size_t b_row) {
  for (std::size_t m = 0; m < a.size(); ++m) {
    if ((*a[m])[a_row] != (*b[m])[b_row]) return false;
  }
  return true;
}

// B's rows grouped by key, exactly: one group a distinct key, found by an
// open-addressing table on the key's hash. Keys that share a hash are told
// apart by their values. A slot holds its group's hash, first row and row
// count, so that finding a key costs one visit to the table and one look at
// the values; rows are taken a batch at a time, their slots fetched ahead.
class KeyGroups {
 public:
  KeyGroups(const Keys& keys, std::size_t rows) : keys_(keys) {
    std::size_t slots = 16;
    while (slots < 2 * rows) slots *= 2;
    slots_.assign(slots, Slot());
    mask_ = slots - 1;
    for_each_row(keys, rows, [&](std::size_t r, std::uint64_t hash) {
      for (std::size_t slot = hash & mask_;; slot = (slot + 1) & mask_) {
        Slot& group = slots_[slot];
        if (group.rows == 0) {
          group = Slot{hash, static_cast<std::uint32_t>(r), 1};
          ++size_;
          return;
        }
        if (group.hash == hash && same_key(keys, group.row, keys, r)) {
          ++group.rows;
          return;
        }
      }
    });
  }

  // Distinct keys.
  std::size_t size() const { return size_; }

  // The rows of A joined with B on their keys: for each row of A, the rows
  // of B with the same key.
  std::uint64_t matches(const Keys& a_keys, std::size_t a_rows) const {
    std::uint64_t matches = 0;
    for_each_row(a_keys, a_rows, [&](std::size_t r, std::uint64_t hash) {
      for (std::size_t slot = hash & mask_;; slot = (slot + 1) & mask_) {
        const Slot& group = slots_[slot];
        if (group.rows == 0) return;
        if (group.hash == hash && same_key(a_keys, r, keys_, group.row)) {
          matches += group.rows;
          return;
        }
      }
    });
    return matches;
  }

 private:
  // Rows are fewer than 2^31, so a row number and a count take 32 bits.
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t row = 0;
    // 0 for an empty slot.
    std::uint32_t rows = 0;
  };

  // Calls visit(row, hash) for every row in order, the slots of the next
  // few rows fetched while the ones before are visited.
  template <typename Visit>
  void for_each_row(const Keys& keys, std::size_t rows, Visit visit) const {
    constexpr std::size_t kBatch = 16;
    std::uint64_t hashes[kBatch];
    for (std::size_t first = 0; first < rows; first += kBatch) {
      const std::size_t count = std::min(kBatch, rows - first);
      for (std::size_t k = 0; k < count; ++k) {
        hashes[k] = key_hash(keys, first + k);
        prefetch(&slots_[hashes[k] & mask_]);
      }
      // The values of the rows that the first slots name, fetched too: the
      // comparison of keys finds them in the cache.
      for (std::size_t k = 0; k < count; ++k) {
        const Slot& slot = slots_[hashes[k] & mask_];
        if (slot.rows == 0 || slot.hash != hashes[k]) continue;
        for (const Column* column : keys_) prefetch((*column)[slot.row].data());
      }
      for (std::size_t k = 0; k < count; ++k) visit(first + k, hashes[k]);
    }
  }

  const Keys& keys_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

// A value in lower case without its leading zeros (one zero stays of a
// value of zeros), into spelling.
void normal_spelling(std::string_view value, std::string& spelling) {
  std::size_t zeros = 0;
  while (zeros + 1 < value.size() && value[zeros] == '0') ++zeros;
  spelling.assign(value.substr(zeros));
  for (char& c : spelling) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// How two values of one normal spelling differ.
const char* spelling_difference(std::string_view a, std::string_view b) {
  auto lower = [](std::string_view value) {
    std::string text(value);
    for (char& c : text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
  };
  if (lower(a) == lower(b)) return "only by case";
  auto unpadded = [](std::string_view value) {
    std::size_t zeros = 0;
    while (zeros + 1 < value.size() && value[zeros] == '0') ++zeros;
    return value.substr(zeros);
  };
  if (unpadded(a) == unpadded(b)) return "only by leading zeros";
  return "only by case and leading zeros";
}

struct Note {
  std::size_t line;
  std::string text;
};

// The table being folded: the first table, then each step's result. Its
// rows are held while the steps can be run; after a result too large to
// hold, only its attributes and an estimate of its rows are left.
struct Fold {
  std::string name;
  std::vector<Tabla::Arg> attributes;
  std::vector<Origin> origins;
  bool held = true;
  // The rows, exact while every step after the last held result was a
  // product, and estimated_rows, an estimate, after that.
  bool exact = true;
  std::uint64_t rows = 0;
  double estimated_rows = 0;
};

class Explainer {
 public:
  Explainer(std::ostream& out, const ExplainLimits& limits)
      : out_(out), limits_(limits), memory_(limits.available_memory) {}

  void run(std::istream& job) {
    JobReader reader(job);
    header_ = "job line: " + shown_name(reader.job_line()) + "\n" + "it names " +
              count_of(static_cast<std::uint64_t>(reader.announced()), "table", "tables") + "\n";
    look_at_job_line(reader.job_line());
    try {
      fold(reader);
    } catch (const JobError&) {
      note_blank_line(reader);
      write();
      throw;
    }
    note_blank_line(reader);
    note_unannounced(reader);
    write();
  }

 private:
  void fold(JobReader& reader) {
    Tabla first(0);
    Tabla second(0);
    Tabla* left = &first;
    Tabla* right = &second;
    const std::size_t first_line = reader.load(*left);
    Fold fold;
    fold.name = left->add_azonosito();
    fold.attributes = attributes_of(*left);
    fold.origins = describe_table(*left, first_line, 1);
    fold.rows = static_cast<std::uint64_t>(left->add_sorok_szama());
    fold.estimated_rows = static_cast<double>(fold.rows);
    if (reader.announced() == 1) {
      final_ = "final table: " + title(fold.name, fold.attributes) + ", " + rows_text(fold.rows) +
               " (the job's one table, printed again)\n";
      return;
    }
    for (int step = 1; step < reader.announced(); ++step) {
      const std::size_t line = reader.load(*right);
      std::vector<Origin> origins = describe_table(*right, line, step + 1);
      const bool last = step + 1 == reader.announced();
      run_step(step, fold, *left, *right, line, origins, last);
      if (!last && fold.held) std::swap(left, right);
    }
    final_ = "final table: " + title("result", fold.attributes) + ", " +
             (fold.exact ? rows_text(fold.rows) : estimated_rows_text(fold.estimated_rows)) + "\n";
  }

  // The table's line in the list, and the notes on its block alone;
  // returns where each of its attributes comes from.
  std::vector<Origin> describe_table(const Tabla& table, std::size_t header_line, int number) {
    const std::vector<Tabla::Arg> attributes = attributes_of(table);
    const auto rows = static_cast<std::size_t>(table.add_sorok_szama());
    tables_ += "table " + std::to_string(number) + ": " + title(table.add_azonosito(), attributes) +
               "\n  line " + std::to_string(header_line) + ", " + rows_text(rows) + "\n";

    std::size_t unnamed = 0;
    for (const Tabla::Arg& attribute : attributes) unnamed += attribute.nev.empty() ? 1 : 0;
    if (unnamed != 0) {
      std::string text = count_of(unnamed, "attribute", "attributes") + " of " +
                         shown_value(table.add_azonosito()) + " " +
                         (unnamed == 1 ? "has an empty name" : "have empty names") +
                         ": a header reads NAME(ATTRIBUTE TYPE, ...), with a comma and one "
                         "space between declarations";
      if (table.add_azonosito().find(',') != std::string::npos) {
        text += "; this one looks like the header row of a CSV file";
      }
      add_note(header_line, text);
    }

    std::vector<Origin> origins(attributes.size());
    std::size_t header_shaped = 0;
    std::size_t first_header_shaped = 0;
    for (std::size_t i = 0; i < attributes.size(); ++i) {
      origins[i].table = table.add_azonosito();
      origins[i].header_line = header_line;
      const Column& column = table.column(static_cast<int>(i));
      for (std::size_t r = 0; r < rows; ++r) {
        const std::string_view value = column[r];
        if (i == 0 && shaped_like_header(value)) {
          if (header_shaped++ == 0) first_header_shaped = r;
        }
        if (!value.empty() && (is_padding(value.front()) || is_padding(value.back()))) {
          if (origins[i].padded_values++ == 0) {
            origins[i].padded_line = line_of_row(header_line, r);
            origins[i].padded_value = std::string(value);
          }
        }
      }
    }
    if (header_shaped != 0) {
      // The line as its values give it back (values past the table's
      // attributes were not kept).
      std::string line;
      for (std::size_t i = 0; i < attributes.size(); ++i) {
        line += (i == 0 ? "" : ",") +
                std::string(table.column(static_cast<int>(i))[first_header_shaped]);
      }
      std::string text = "a data line of " + shown_value(table.add_azonosito()) +
                         " is shaped like a header (" + shown_value(line) +
                         "): a block starts only after an empty line";
      if (header_shaped > 1) {
        text += "; " +
                count_of(header_shaped - 1, "more data line of it looks",
                         "more data lines of it look") +
                " so too";
      }
      add_note(line_of_row(header_line, first_header_shaped), text);
    }
    return origins;
  }

  struct RowsOut {
    std::uint64_t exact = 0;
    double estimated = 0;
  };

  // A step's rows out, exact where A's rows are held (or both counts are
  // exact in a product that fits), estimated otherwise; fold.exact says
  // which from here on. Adds the step's "rows:" line to text.
  static RowsOut count_rows_out(Fold& fold, bool product, const Keys& left_keys,
                                const Keys& right_keys, std::uint64_t right_rows,
                                const std::string& right_name, std::string& text) {
    std::uint64_t rows_out = 0;
    double estimated_out = 0;
    const bool exact_in = fold.exact;
    if (product) {
      estimated_out = fold.estimated_rows * static_cast<double>(right_rows);
      if (right_rows != 0 && fold.rows > UINT64_MAX / right_rows) {
        fold.exact = false;
      } else {
        rows_out = fold.rows * right_rows;
      }
    } else {
      // B's keys, grouped: the exact count with A's held, or B's rows per
      // key for the estimate.
      const KeyGroups groups(right_keys, right_rows);
      if (fold.held) {
        rows_out = groups.matches(left_keys, fold.rows);
      } else if (groups.size() != 0) {
        // Each row finds as many rows of B as B has for each of its keys.
        estimated_out = fold.estimated_rows * static_cast<double>(right_rows) /
                        static_cast<double>(groups.size());
      }
    }
    if (!fold.held && !product) fold.exact = false;
    const std::string rows_in =
        exact_in ? std::to_string(fold.rows) : estimated_rows_text(fold.estimated_rows);
    if (fold.exact) {
      text += "  rows: " + rows_in + " and " + std::to_string(right_rows) + " in, " +
              std::to_string(rows_out) + " out\n";
    } else {
      text += "  rows: " + rows_in + " and " + std::to_string(right_rows) + " in, " +
              estimated_rows_text(estimated_out) + " out, estimated" +
              (product ? "" : " from the rows per key of " + shown_name(right_name)) + "\n";
    }
    return RowsOut{rows_out, estimated_out};
  }

  void run_step(int step, Fold& fold, Tabla& left, Tabla& right, std::size_t right_line,
                std::vector<Origin>& right_origins, bool last) {
    Tabla::PairList pairs;
    if (fold.held) {
      left.kozos_arg(right, pairs);
    } else {
      pairs = pairs_of(fold.attributes, right);
    }
    const std::string right_name = right.add_azonosito();
    const auto right_rows = static_cast<std::uint64_t>(right.add_sorok_szama());
    const std::vector<Tabla::Arg> right_attributes = attributes_of(right);

    std::string text = "step " + std::to_string(step) + ": " + shown_name(fold.name) + " with " +
                       shown_name(right_name) + " (line " + std::to_string(right_line) + ")\n";
    std::vector<bool> right_common(right_attributes.size(), false);
    std::vector<Tabla::Arg> matched;
    for (std::size_t p = 0; p + 1 < pairs.size(); p += 2) {
      const auto j = static_cast<std::size_t>(pairs[p + 1]);
      if (!right_common[j]) matched.push_back(right_attributes[j]);
      right_common[j] = true;
    }
    text += matched.empty() ? "  product: no attribute in common\n"
                            : "  on " + declarations(matched) + "\n";
    note_other_lengths(fold, right_attributes, right_common, right_name, right_line);

    Keys left_keys;
    Keys right_keys;
    for (std::size_t p = 0; p + 1 < pairs.size(); p += 2) {
      note_padding(fold.origins[static_cast<std::size_t>(pairs[p])]);
      note_padding(right_origins[static_cast<std::size_t>(pairs[p + 1])]);
      right_keys.push_back(&right.column(pairs[p + 1]));
      if (!fold.held) continue;
      left_keys.push_back(&left.column(pairs[p]));
      note_spellings(left, pairs[p], fold, right, pairs[p + 1], right_line);
    }

    const RowsOut out =
        count_rows_out(fold, pairs.empty(), left_keys, right_keys, right_rows, right_name, text);
    const std::uint64_t rows_out = out.exact;
    const double estimated_out = out.estimated;

    // The result: A's attributes, then B's that are not common.
    for (std::size_t j = 0; j < right_attributes.size(); ++j) {
      if (right_common[j]) continue;
      fold.attributes.push_back(right_attributes[j]);
      fold.origins.push_back(std::move(right_origins[j]));
    }
    fold.name = "result";
    if (fold.exact) {
      fold.rows = rows_out;
      fold.estimated_rows = static_cast<double>(rows_out);
    } else {
      fold.estimated_rows = estimated_out;
    }
    if (fold.held && !last) hold_result(fold, left, right, text);
    steps_ += text;
  }

  // Builds the step's result as natjoin does, into right; when natjoin
  // could not hold it, says so and lets the fold go on as estimates.
  void hold_result(Fold& fold, Tabla& left, Tabla& right, std::string& text) const {
    JoinLimits held;
    held.max_rows = limits_.max_held_rows;
    held.memory = limits_.available_memory != nullptr ? &memory_ : nullptr;
    std::string stop;
    try {
      left.join_releasing(right, held);
      return;
    } catch (const LimitError& error) {
      stop = error.what();
    } catch (const std::bad_alloc&) {
      stop = "out of memory";
    }
    left.Clear();
    right.Clear();
    fold.held = false;
    text += "  too large to hold: natjoin stops here with \"" + stop + "\"\n";
  }

  // The pairs kozos_arg would give for a table of these attributes.
  static Tabla::PairList pairs_of(const std::vector<Tabla::Arg>& attributes, const Tabla& b) {
    std::unordered_map<std::string, std::vector<int>> by_name;
    for (std::size_t i = 0; i < attributes.size(); ++i) {
      by_name[attributes[i].nev].push_back(static_cast<int>(i));
    }
    // As kozos_arg pairs them: a later copy in b of an attribute already
    // met is paired with the first equal attribute only.
    std::vector<bool> met(attributes.size(), false);
    Tabla::PairList pairs;
    for (int j = 0; j < b.add_arg_szama(); ++j) {
      const auto found = by_name.find(b.attribute(j).nev);
      if (found == by_name.end()) continue;
      bool first = true, every = true;
      for (const int i : found->second) {
        if (!(attributes[static_cast<std::size_t>(i)] == b.attribute(j))) continue;
        if (first) every = !met[static_cast<std::size_t>(i)];
        met[static_cast<std::size_t>(i)] = true;
        first = false;
        pairs.push_back(i);
        pairs.push_back(j);
        if (!every) break;
      }
    }
    return pairs;
  }

  // B's attributes that are not common, though the fold has one of their
  // name: the lengths differ, and the result holds the name twice.
  void note_other_lengths(const Fold& fold, const std::vector<Tabla::Arg>& right_attributes,
                          const std::vector<bool>& right_common, const std::string& right_name,
                          std::size_t right_line) {
    std::unordered_map<std::string, std::size_t> by_name;
    for (std::size_t i = 0; i < fold.attributes.size(); ++i) {
      by_name.emplace(fold.attributes[i].nev, i);
    }
    std::size_t noted = 0;
    for (std::size_t j = 0; j < right_attributes.size(); ++j) {
      const auto found = by_name.find(right_attributes[j].nev);
      if (right_common[j] || right_attributes[j].nev.empty() || found == by_name.end()) continue;
      if (noted++ == kNotesOfAKind) continue;
      const Origin& origin = fold.origins[found->second];
      add_note(right_line, shown_value(right_name) + " declares " +
                               declaration(right_attributes[j]) + ", " + shown_value(origin.table) +
                               " (line " + std::to_string(origin.header_line) + ") " +
                               declaration(fold.attributes[found->second]) +
                               ": only the same name and length match, so they are not "
                               "matched and the result holds " +
                               shown_name(right_attributes[j].nev) + " twice");
    }
    if (noted > kNotesOfAKind) {
      add_note(right_line, std::to_string(noted - kNotesOfAKind) + " more attributes of " +
                               shown_value(right_name) + " differ so in length");
    }
  }

  // A key attribute's first value with spaces or quotes around it, once.
  void note_padding(Origin& origin) {
    if (origin.padded_line == 0 || origin.padding_noted) return;
    origin.padding_noted = true;
    add_note(origin.padded_line,
             "key value " + shown_value(origin.padded_value) + " of " + shown_value(origin.table) +
                 " " + padding_text(origin.padded_value) + more_like_it(origin.padded_values) +
                 ": keys match as exact text, spaces and quotes included");
  }

  // The first value of B's key column that some value of A's spells the
  // same up to case and leading zeros, though none is equal to it. A's
  // values are those whose spellings fall in a sample of about
  // compared_key_rows rows, taken by hash so that every value of one
  // spelling is in or out together; B's are all looked at.
  void note_spellings(const Tabla& left, int left_column, const Fold& fold, const Tabla& right,
                      int right_column, std::size_t right_line) {
    struct Spellings {
      std::vector<std::string> values;
      bool complete = true;
    };
    const Column& a = left.column(left_column);
    const Column& b = right.column(right_column);
    const std::size_t every =
        std::max<std::size_t>(1, (a.size() + limits_.compared_key_rows - 1) /
                                     std::max<std::size_t>(1, limits_.compared_key_rows));
    std::unordered_map<std::string, Spellings> spellings;
    std::string spelling;
    for (std::size_t r = 0; r < a.size(); ++r) {
      normal_spelling(a[r], spelling);
      if (std::hash<std::string>()(spelling) % every != 0) continue;
      Spellings& known = spellings[spelling];
      if (std::find(known.values.begin(), known.values.end(), a[r]) != known.values.end()) continue;
      if (known.values.size() < kSpellings) {
        known.values.emplace_back(a[r]);
      } else {
        known.complete = false;
      }
    }
    std::size_t differing = 0;
    std::size_t first_row = 0;
    std::string first_other;
    for (std::size_t r = 0; r < b.size(); ++r) {
      normal_spelling(b[r], spelling);
      if (std::hash<std::string>()(spelling) % every != 0) continue;
      const auto found = spellings.find(spelling);
      if (found == spellings.end() || !found->second.complete) continue;
      const std::vector<std::string>& values = found->second.values;
      if (std::find(values.begin(), values.end(), b[r]) != values.end()) continue;
      if (differing++ == 0) {
        first_row = r;
        first_other = values.front();
      }
    }
    if (differing == 0) return;
    const Origin& origin = fold.origins[static_cast<std::size_t>(left_column)];
    const std::string_view value = b[first_row];
    add_note(line_of_row(right_line, first_row),
             "key value " + shown_value(value) + " of " + shown_value(right.add_azonosito()) +
                 " differs from " + shown_value(first_other) + " of " + shown_value(origin.table) +
                 " " + spelling_difference(value, first_other) + more_like_it(differing) +
                 ": keys match as exact text, so their rows do not join");
  }

  // ", and 2 more values like it" after the first of count values.
  static std::string more_like_it(std::size_t count) {
    if (count < 2) return "";
    return " (and " + count_of(count - 1, "more value", "more values") + " like it)";
  }

  void look_at_job_line(const std::string& job_line) {
    const bool byte_order_mark =
        job_line.size() >= 2 && ((job_line[0] == '\xFF' && job_line[1] == '\xFE') ||
                                 (job_line[0] == '\xFE' && job_line[1] == '\xFF'));
    if (byte_order_mark || job_line.find('\0') != std::string::npos) {
      add_note(1,
               std::string("the file looks like UTF-16 (") +
                   (byte_order_mark ? "it starts with a byte order mark" : "it holds NUL bytes") +
                   "): natjoin reads bytes, so every name and value would hold NUL bytes "
                   "and no empty line would end a block; save it as UTF-8");
    }
  }

  void note_blank_line(JobReader& reader) {
    const std::size_t blank = reader.lines().first_blank_line();
    if (blank != 0 && blank != blank_noted_) {
      blank_noted_ = blank;
      add_note(blank,
               "this line holds only spaces or tabs: it is not an empty line, so it "
               "does not end a block");
    }
  }

  // The first line after the last announced block, if one follows.
  void note_unannounced(JobReader& reader) {
    LineReader& lines = reader.lines();
    if (lines.at_end()) return;
    std::string_view line;
    while (lines.next(line)) {
      if (line.empty()) continue;
      add_note(lines.line_number(),
               "a block the job line does not announce starts here (" + shown_value(line) +
                   "): the job line names " +
                   count_of(static_cast<std::uint64_t>(reader.announced()), "table", "tables") +
                   ", and natjoin reads no further");
      return;
    }
  }

  void add_note(std::size_t line, std::string text) { notes_.push_back({line, std::move(text)}); }

  void write() {
    std::stable_sort(notes_.begin(), notes_.end(),
                     [](const Note& a, const Note& b) { return a.line < b.line; });
    out_ << header_ << "\n" << tables_;
    if (!steps_.empty()) out_ << "\n" << steps_;
    if (!final_.empty()) out_ << "\n" << final_;
    if (notes_.empty()) {
      out_ << "\nnotes: none\n";
      return;
    }
    out_ << "\nnotes\n";
    for (const Note& note : notes_) {
      out_ << "  line " << note.line << ": " << note.text << "\n";
    }
  }

  std::ostream& out_;
  const ExplainLimits& limits_;
  // Asked as natjoin asks, once and then as results grow large.
  mutable MemoryGauge memory_;
  std::string header_;
  std::string tables_;
  std::string steps_;
  std::string final_;
  std::vector<Note> notes_;
  std::size_t blank_noted_ = 0;
};

}  // namespace

void explain_job(std::istream& job, std::ostream& out, const ExplainLimits& limits) {
  Explainer(out, limits).run(job);
}
