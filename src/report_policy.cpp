/*
 * Decides how a report gets written from facts gathered beforehand, without touching the file
 * system itself. Making a temporary name and recognising one share the same cut, mark, tag length
 * and alphabet, so leftovers are found only while both sides agree on them. The sole mutable state
 * is the name generator's.
 */
#include "report_policy.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

constexpr std::string_view kMark = ".natjoin-";
constexpr std::size_t kTagLength = 6;
constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::uint64_t kLetterCount = sizeof kLetters - 1;

std::string_view kept_part(std::string_view report_name) {
  // Cut at a character's first byte, so that a UTF-8 name stays UTF-8.
  std::size_t kept = std::min(report_name.size(), kReportNameKept);
  // A name that fits whole skips the loop. With a two-byte character at bytes 99 and 100, the cut
  // moves from 100 back to 99, dropping that character entirely.
  while (kept > 0 && kept < report_name.size() &&
         (static_cast<unsigned char>(report_name[kept]) & 0xC0U) == 0x80U) {
    --kept;
  }
  return report_name.substr(0, kept);
}

bool is_letter_or_digit(char c) {
  return c != '\0' && std::memchr(kLetters, c, kLetterCount) != nullptr;
}

}  // namespace

ReportFile::Mode choose_mode(const ReportFacts& facts) {
  if (facts.exists && !facts.regular) return ReportFile::Mode::kDirect;
  const bool replaceable = facts.has_name && !facts.hard_linked && facts.links_followed &&
                           (!facts.exists || facts.may_rename_over);
  return replaceable ? ReportFile::Mode::kReplace : ReportFile::Mode::kInPlace;
}

bool writes_in_place_after(int error_number) {
  // ENOENT from a folder that is there: /proc and /sys give it for a name
  // they have no file for.
  return error_number == EACCES || error_number == EPERM || error_number == EROFS ||
         error_number == ENOENT;
}

std::string temporary_name(std::string_view report_name, std::uint64_t process_id) {
  // Seeded on the first call only; later calls ignore process_id and just advance the state.
  static std::uint64_t state =
      static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
      (static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())
       << 20U) ^
      (process_id << 40U);
  // splitmix64: consecutive states give unrelated numbers.
  state += 0x9E3779B97F4A7C15U;
  std::uint64_t bits = state;
  bits = (bits ^ (bits >> 30U)) * 0xBF58476D1CE4E5B9U;
  bits = (bits ^ (bits >> 27U)) * 0x94D049BB133111EBU;
  bits ^= bits >> 31U;

  std::string name = ".";
  name.append(kept_part(report_name));
  name.append(kMark);
  // Takes base-62 digits, lowest first; six of them give about 57 billion tags.
  for (std::size_t i = 0; i < kTagLength; ++i) {
    name += kLetters[bits % kLetterCount];
    bits /= kLetterCount;
  }
  return name;
}

bool is_temporary_name(std::string_view name, std::string_view report_name) {
  const std::string_view kept = kept_part(report_name);
  const std::size_t size = 1 + kept.size() + kMark.size() + kTagLength;
  // The size is compared first, so that name[0] and the substr offsets below are within range. For
  // "out.csv" it must be 1 + 7 + 9 + 6 = 23.
  if (name.size() != size || name[0] != '.' || name.substr(1, kept.size()) != kept ||
      name.substr(1 + kept.size(), kMark.size()) != kMark) {
    return false;
  }
  for (char c : name.substr(size - kTagLength)) {
    if (!is_letter_or_digit(c)) return false;
  }
  return true;
}
