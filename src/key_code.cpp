#if defined(_WIN32)
// rand_s is declared only if this comes before the first <stdlib.h>, which
// the header may pull in.
#define _CRT_RAND_S
#endif

#include "key_code.h"

#if defined(_WIN32)
#include <stdlib.h>
#elif defined(__linux__)
#include <sys/random.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

// Set by set_hash_for_tests.
std::optional<std::uint64_t> forced_hash;

// Reads `size` random bytes from /dev/urandom, where the system has one.
[[maybe_unused]] bool read_random_device(unsigned char* bytes, std::size_t size) {
  std::FILE* device = std::fopen("/dev/urandom", "rb");
  if (device == nullptr) return false;
  const bool read = std::fread(bytes, 1, size, device) == size;
  std::fclose(device);
  return read;
}

// Fills `size` bytes from the system's randomness; false when it has none
// to give.
bool read_system_random(unsigned char* bytes, std::size_t size) {
#if defined(_WIN32)
  for (std::size_t done = 0; done < size;) {
    unsigned int word = 0;
    if (rand_s(&word) != 0) return false;
    const std::size_t count = std::min(sizeof word, size - done);
    std::memcpy(bytes + done, &word, count);
    done += count;
  }
  return true;
#elif defined(__linux__)
  // Early in a boot, before the system has gathered its randomness,
  // getrandom would wait; it is told not to, and /dev/urandom gives what
  // there is at once.
  for (std::size_t done = 0; done < size;) {
    const auto got = getrandom(bytes + done, size - done, GRND_NONBLOCK);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return read_random_device(bytes, size);
    done += static_cast<std::size_t>(got);
  }
  return true;
#else
  return read_random_device(bytes, size);
#endif
}

HashKey make_hash_key() {
  unsigned char bytes[5 * sizeof(std::uint64_t)];
  std::uint64_t words[5];
  if (read_system_random(bytes, sizeof bytes)) {
    std::memcpy(words, bytes, sizeof words);
  } else {
    // No randomness from the system, which must not stop a join: take what
    // still differs between runs, where the stack lies (its address is
    // randomised on most systems) and the time, and spread it.
    const int on_stack = 0;
    std::uint64_t seed = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&on_stack)) ^
                         static_cast<std::uint64_t>(
                             std::chrono::high_resolution_clock::now().time_since_epoch().count());
    for (std::uint64_t& word : words) {
      seed += 0x9e3779b97f4a7c15u;
      word = mix(seed);
    }
  }
  return HashKey{words[0], words[1], words[2] | 1, words[3], words[4]};
}

}  // namespace

// Made once per process, on the first join.
const HashKey& process_hash_key() {
  static const HashKey key = make_hash_key();
  return key;
}

void set_hash_for_tests(std::optional<std::uint64_t> hash) { forced_hash = hash; }

const std::optional<std::uint64_t>& forced_hash_for_tests() { return forced_hash; }

namespace {

// Takes the codes of a column's values of rows 0, step, 2 step, ... below
// rows, coded by code_of, into any_set (the bits set in any of them) and
// all_set (the bits set in all); false, and soon, when one of them is
// kLongKey.
template <typename CodeOf>
bool gather_bits(const KeyColumn& column, std::size_t rows, std::size_t step, CodeOf code_of,
                 std::uint64_t& any_set, std::uint64_t& all_set) {
  return column.visit([&](const auto& values) {
    // A few thousand values at a time, so that a column of other values is
    // given up early.
    constexpr std::size_t kStretch = 4096;
    std::uint64_t set = 0, both = ~std::uint64_t{0};
    const auto take = [&](std::size_t r) NATJOIN_ALWAYS_INLINE_LAMBDA {
      const std::uint64_t code = code_of(values[r]);
      set |= code;
      both &= code;
    };
    for (std::size_t begin = 0; begin < rows; begin += kStretch * step) {
      const std::size_t end = std::min(rows, begin + kStretch * step);
      if (step == 1) {
        for (std::size_t r = begin; r < end; ++r) take(r);
      } else {
        for (std::size_t r = begin; r < end; r += step) take(r);
      }
      if ((set & kLongKey) != 0) return false;
    }
    any_set = set;
    all_set = both;
    return true;
  });
}

unsigned lowest_bit(std::uint64_t x) {
  unsigned bit = 0;
  for (; ((x >> bit) & 1) == 0; ++bit) {
  }
  return bit;
}
unsigned highest_bit(std::uint64_t x) {
  unsigned bit = 63;
  for (; ((x >> bit) & 1) == 0; --bit) {
  }
  return bit;
}
unsigned bit_count(std::uint64_t x) {
  unsigned count = 0;
  for (; x != 0; x &= x - 1) ++count;
  return count;
}

}  // namespace

bool KeyPacking::measure(const KeyColumn& column, std::size_t rows, std::size_t step,
                         Attribute& attribute, Widths& width) {
  attribute = Attribute{};
  std::uint64_t any_set = 0, all_set = 0;
  attribute.coding = Coding::kNumber;
  const auto number = [](std::string_view value) { return number_code(value); };
  const auto short_part = [](std::string_view value) { return short_part_code(value); };
  if (!gather_bits(column, rows, step, number, any_set, all_set)) {
    attribute.coding = Coding::kShort;
    if (!gather_bits(column, rows, step, short_part, any_set, all_set)) return false;
  }
  // Bit 63 is clear in every code, so it is in neither.
  attribute.differ = any_set & ~all_set;
  attribute.same = all_set;
  attribute.extraction = Extraction::kStretch;
  const std::uint64_t differ = attribute.differ;
  width = Widths{0, 0, bit_count(differ)};
  if (differ == 0) return true;
  width.stretch = highest_bit(differ) - lowest_bit(differ) + 1;
  std::uint64_t in_byte = 0;
  for (unsigned byte = 0; byte < 8; ++byte) in_byte |= (differ >> (8 * byte)) & 0xffu;
  const unsigned lane_width = highest_bit(in_byte) - lowest_bit(in_byte) + 1;
  width.lanes = lane_width < 8 ? 8 * lane_width : 64;
  for (unsigned bit = 0; bit < 64;) {
    if (((differ >> bit) & 1) == 0) {
      ++bit;
      continue;
    }
    const unsigned from = bit;
    while (bit < 64 && ((differ >> bit) & 1) != 0) ++bit;
    attribute.runs.push_back(Run{from, 0, (std::uint64_t{1} << (bit - from)) - 1});
  }
  return true;
}

unsigned KeyPacking::Widths::of(Extraction extraction) const {
  return extraction == Extraction::kStretch ? stretch
         : extraction == Extraction::kLanes ? lanes
                                            : runs;
}

bool KeyPacking::fit(std::vector<Attribute>& attributes, const std::vector<Widths>& widths) {
  // One stretch for each attribute where they fit; where they do not, the
  // attribute whose bits shrink the most is taken out in lanes, or in runs.
  for (;;) {
    unsigned total = 0;
    for (std::size_t m = 0; m < widths.size(); ++m) {
      total += widths[m].of(attributes[m].extraction);
    }
    if (total <= 63) return true;
    std::size_t best = widths.size();
    unsigned best_saving = 0;
    Extraction best_next = Extraction::kRuns;
    for (std::size_t m = 0; m < widths.size(); ++m) {
      const Extraction now = attributes[m].extraction;
      const unsigned bits = widths[m].of(now);
      if (now == Extraction::kStretch && widths[m].lanes < bits &&
          bits - widths[m].lanes > best_saving) {
        best = m;
        best_saving = bits - widths[m].lanes;
        best_next = Extraction::kLanes;
      }
      if (now != Extraction::kRuns && widths[m].runs < bits &&
          bits - widths[m].runs > best_saving) {
        best = m;
        best_saving = bits - widths[m].runs;
        best_next = Extraction::kRuns;
      }
    }
    if (best == widths.size()) return false;
    attributes[best].extraction = best_next;
  }
}

void KeyPacking::place(std::vector<Attribute>& attributes, const std::vector<Widths>& widths) {
  unsigned to = 0;
  for (std::size_t m = 0; m < widths.size(); ++m) {
    Attribute& attribute = attributes[m];
    const std::uint64_t differ = attribute.differ;
    attribute.to = to;
    if (differ == 0) {
      attribute.extraction = Extraction::kStretch;
      attribute.mask = 0;
      continue;
    }
    switch (attribute.extraction) {
      case Extraction::kStretch:
        attribute.from = lowest_bit(differ);
        attribute.mask = (std::uint64_t{1} << widths[m].stretch) - 1;
        break;
      case Extraction::kLanes: {
        std::uint64_t in_byte = 0;
        for (unsigned byte = 0; byte < 8; ++byte) in_byte |= (differ >> (8 * byte)) & 0xffu;
        attribute.from = lowest_bit(in_byte);
        attribute.width = widths[m].lanes / 8;
        attribute.mask = ((std::uint64_t{1} << attribute.width) - 1) * 0x0101010101010101u;
        break;
      }
      case Extraction::kRuns: {
        unsigned at = to;
        for (Run& run : attribute.runs) {
          run.to = at;
          at += bit_count(run.mask);
        }
        break;
      }
    }
    to += widths[m].of(attribute.extraction);
  }
}

std::optional<KeyPacking> KeyPacking::plan(const KeyColumns& b_keys, std::size_t b_rows,
                                           bool sampled) {
  if (forced_hash.has_value()) return std::nullopt;
  // A sample of kSampleRows rows spread evenly over B; all rows of a
  // smaller B.
  const std::size_t step = sampled ? std::max<std::size_t>(1, b_rows / kSampleRows) : 1;
  KeyPacking packing;
  std::vector<Widths> widths(b_keys.size());
  packing.attributes_.resize(b_keys.size());
  // Runs are the narrowest way to take an attribute's bits out: once their
  // bits pass 63, no way fits, and the attributes left are not read.
  unsigned fewest_bits = 0;
  for (std::size_t m = 0; m < b_keys.size(); ++m) {
    if (!measure(b_keys[m], b_rows, step, packing.attributes_[m], widths[m])) {
      return std::nullopt;
    }
    fewest_bits += widths[m].runs;
    if (fewest_bits > 63) return std::nullopt;
  }
  if (!fit(packing.attributes_, widths)) return std::nullopt;
  place(packing.attributes_, widths);
  return packing;
}

void KeyPacking::row_codes(const KeyColumns& keys, RowIndex rows, std::uint64_t* codes) const {
  for (RowIndex r = 0; r < rows; ++r) codes[r] = 0;
  for (std::size_t m = 0; m < keys.size(); ++m) {
    with_coding(m, keys[m], [&](const auto& values, const auto& code_of) {
      for (RowIndex r = 0; r < rows; ++r) codes[r] |= code_of(values[r]);
    });
  }
}

void KeyPacking::gathered_codes(const KeyColumns& keys, const RowIndex* rows, std::size_t count,
                                std::size_t listed, std::uint64_t* codes) const {
  constexpr std::size_t kOffsetsAhead = 16, kBytesAhead = 8;
  for (std::size_t i = 0; i < count; ++i) codes[i] = 0;
  for (std::size_t m = 0; m < keys.size(); ++m) {
    with_coding(m, keys[m], [&](const auto& values, const auto& code_of) {
      for (std::size_t i = 0; i < count; ++i) {
        if (i + kOffsetsAhead < listed) values.prefetch_offsets(rows[i + kOffsetsAhead]);
        if (i + kBytesAhead < listed) values.prefetch_bytes(rows[i + kBytesAhead]);
        codes[i] |= code_of(values[rows[i]]);
      }
    });
  }
}
