#ifndef NATJOIN_REPORT_POLICY_H_
#define NATJOIN_REPORT_POLICY_H_

// The decisions of the report file (report_file.h) that are the same on
// every system: how a report is written, the names of temporary files, and
// how often a step is tried again. The `_posix` and `_windows` files find
// the facts and make the system calls.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "report_file.h"

// A fresh temporary name is taken when one is in use; past this many, the
// folder is not fit for temporary files.
constexpr int kTemporaryNameTries = 100;
// A temporary name keeps this much of the report's name, so that it stays
// within what a file system allows in a name (255 bytes or characters).
constexpr std::size_t kReportNameKept = 100;
// Windows: a file that another program has open cannot be renamed over, and
// the old report may be open for a moment (another run looks at it before it
// writes its own): putting the report in place is tried this many times,
// after waits of 4, 8, ... 512 ms, about a second in all.
constexpr int kPlaceTries = 8;
constexpr unsigned kFirstPlaceWaitMs = 4;

// A report on a disk is synced before it counts as complete; its write-back
// starts each time this much more has been written, so that the final sync
// has little left to wait for.
constexpr std::size_t kWriteBackBytes = std::size_t{32} << 20U;

// What is known of the report before it is written.
struct ReportFacts {
  bool exists = false;
  // It exists and is a file on a disk (not a terminal, pipe or device).
  bool regular = false;
  // Its path ends in a name (not in '/'), which a temporary file may take
  // the place of.
  bool has_name = false;
  // It has more than one hard link, which a replacement would split.
  bool hard_linked = false;
  // Its links (none, or symbolic links) lead to a file that can be named:
  // not to an open descriptor (/dev/stdout), not round in a loop.
  bool links_followed = true;
  // A rename in its folder may put a new file in its place (see the POSIX
  // file: a sticky folder, a file mounted over another).
  bool may_rename_over = true;
};

// How the report is written, as far as the facts tell: kDirect for what is
// not a file, kReplace where a temporary file may take the report's place,
// kInPlace otherwise. kReplace may still turn into kInPlace when no
// temporary file can be made (see writes_in_place_after).
ReportFile::Mode choose_mode(const ReportFacts& facts);

// Whether a temporary file that could not be made, with this errno, means
// that the report is to be written in place: a folder that takes no new
// file (no right to, a read-only file system, a file system such as /proc
// or /sys that makes no files) but may still let the report be written.
// Any other error is the report's own.
bool writes_in_place_after(int error_number);

// The temporary file's name in the report's folder, for the report named
// `report_name` (the last part of its path): `.NAME.natjoin-XXXXXX`, NAME
// cut to kReportNameKept bytes (of the UTF-8 name on Windows) and X being
// letters and digits that differ from call to call and from process to
// process (`process_id` is mixed into the first call's seed).
std::string temporary_name(std::string_view report_name, std::uint64_t process_id);

// Whether `name` is one that temporary_name gives for the report named
// `report_name`: the files that a run killed before it could remove them
// leaves behind.
bool is_temporary_name(std::string_view name, std::string_view report_name);

#endif  // NATJOIN_REPORT_POLICY_H_
