#include "attributes.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <numeric>
#include <optional>
#include <utility>

#include "key_code.h"

namespace {

// Which of a list's texts each of its names lies in, for the members that
// take texts over or copy them: the texts sorted by where they begin.
class TextFinder {
 public:
  explicit TextFinder(const std::vector<std::unique_ptr<std::string>>& texts) {
    begins_.reserve(texts.size());
    for (std::size_t t = 0; t < texts.size(); ++t) begins_.push_back({texts[t]->data(), t});
    std::sort(begins_.begin(), begins_.end(),
              [](const Begin& x, const Begin& y) { return std::less<const char*>()(x.at, y.at); });
  }
  // The text that the non-empty name at `name` lies in.
  std::size_t text_of(const char* name) const {
    if (begins_.size() == 1) return begins_.front().text;
    const auto after = std::upper_bound(
        begins_.begin(), begins_.end(), name,
        [](const char* at, const Begin& x) { return std::less<const char*>()(at, x.at); });
    return std::prev(after)->text;
  }

 private:
  struct Begin {
    const char* at;
    std::size_t text;
  };
  std::vector<Begin> begins_;
};

// 32 bits of the keyed hash of attributes' names and lengths, the key
// looked up once for many names. Names lie in texts without the padding
// that values have, so every word is read within the name.
class NameHasher {
 public:
  NameHasher() : key_(process_hash_key()), forced_(forced_hash_for_tests()) {}

  std::uint32_t operator()(std::string_view name, std::int32_t length) const {
    if (forced_) return static_cast<std::uint32_t>(*forced_);
    const auto word = [](const char* bytes, std::size_t count) {
      std::uint64_t value = 0;
      if (count != 0) std::memcpy(&value, bytes, count);
      return value;
    };
    const char* bytes = name.data();
    std::size_t left = name.size();
    std::uint64_t hash =
        key_.start ^ (left * key_.size_factor) ^ (static_cast<std::uint32_t>(length) * key_.block);
    for (; left > 16; bytes += 16, left -= 16) {
      hash = fold_multiply(word(bytes, 8) ^ key_.block, word(bytes + 8, 8) ^ hash);
    }
    const std::uint64_t low = word(bytes, std::min<std::size_t>(left, 8));
    const std::uint64_t high = left > 8 ? word(bytes + 8, left - 8) : 0;
    return static_cast<std::uint32_t>(mix(fold_multiply(low ^ key_.last, high ^ hash)) >> 32);
  }

 private:
  const HashKey& key_;
  const std::optional<std::uint64_t>& forced_;
};

}  // namespace

AttributeList::AttributeList(const AttributeList& other)
    : entries_(other.entries_), long_names_(other.long_names_) {
  texts_.reserve(other.texts_.size());
  for (const auto& text : other.texts_) texts_.push_back(std::make_unique<std::string>(*text));
  // The same names, in this list's own texts.
  const TextFinder finder(other.texts_);
  for (Entry& entry : entries_) {
    if (entry.name == nullptr) continue;
    const std::size_t t = finder.text_of(entry.name);
    entry.name = texts_[t]->data() + (entry.name - other.texts_[t]->data());
  }
}

AttributeList& AttributeList::operator=(const AttributeList& other) {
  if (this != &other) {
    AttributeList copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void AttributeList::assign_defaults(std::size_t n) {
  clear();
  entries_.assign(n, Entry());
}

void AttributeList::clear() {
  // Swapping with empty containers gives their memory back; clear() would
  // keep it.
  std::vector<Entry>().swap(entries_);
  std::vector<LongName>().swap(long_names_);
  std::vector<std::unique_ptr<std::string>>().swap(texts_);
  spare_text_.reset();
  drop_index();
}

void AttributeList::reset_defaults(std::size_t n) {
  // Entries far more than wanted (a wide table's, before) go back.
  if (entries_.capacity() > 2 * n + 64) std::vector<Entry>().swap(entries_);
  entries_.assign(n, Entry());
  long_names_.clear();
  if (!texts_.empty() && texts_.front() != nullptr && texts_.front()->capacity() <= kKeptText) {
    spare_text_ = std::move(texts_.front());
  }
  if (texts_.capacity() > 64) {
    std::vector<std::unique_ptr<std::string>>().swap(texts_);
  } else {
    texts_.clear();
  }
  drop_index();
}

void AttributeList::forget_names() noexcept {
  std::fill(entries_.begin(), entries_.end(), Entry());
  long_names_.clear();
}

void AttributeList::drop_index() {
  Buffer<std::uint32_t>().swap(slots_);
  Buffer<std::uint32_t>().swap(next_copy_);
  used_slots_ = 0;
}

std::size_t AttributeList::long_name_size(std::size_t i) const {
  const auto found = std::lower_bound(
      long_names_.begin(), long_names_.end(), i,
      [](const LongName& name, std::size_t attribute) { return name.attribute < attribute; });
  return found->size;
}

std::size_t AttributeList::long_names_from_ = AttributeList::kLongName;

void AttributeList::set_long_names_from_for_tests(std::size_t size) {
  long_names_from_ = size != 0 ? std::min<std::size_t>(size, kLongName) : kLongName;
}

void AttributeList::set_entry(std::size_t i, std::string_view name, std::int32_t length) {
  Entry& entry = entries_[i];
  entry.length = length;
  entry.name = name.empty() ? nullptr : name.data();
  if (usually(name.size() < long_names_from_)) {
    entry.size = static_cast<std::uint32_t>(name.size());
  } else {
    entry.size = kLongName;
    long_names_.push_back({static_cast<std::uint32_t>(i), name.size()});
  }
}

void AttributeList::keep_names(std::size_t count, std::size_t bytes) {
  if (bytes == 0) return;
  auto text = spare_text_ != nullptr ? std::move(spare_text_) : std::make_unique<std::string>();
  text->resize(bytes);
  texts_.push_back(std::move(text));
  char* out = texts_.back()->data();
  NameRun run;
  const char* run_copy = nullptr;
  for (std::size_t i = 0; i < count; ++i) {
    Entry& entry = entries_[i];
    if (entry.name == nullptr) continue;
    const std::size_t size = name(i).size();
    if (!run.holds(entry.name, size)) {
      // Most names are a few bytes: copied without a call for each.
      if (size <= 2 * kValuePadding) {
        copy_exactly(out, entry.name, size);
      } else {
        std::memcpy(out, entry.name, size);
      }
      run = NameRun{entry.name, entry.name + size};
      run_copy = out;
      out += size;
    }
    entry.name = run_copy + (entry.name - run.begin);
  }
}

void AttributeList::append(AttributeList&& other, const std::vector<std::size_t>& which) {
  if (which.empty()) {
    other.clear();
    return;
  }
  // Only the texts that the appended names lie in are taken, each once.
  const TextFinder finder(other.texts_);
  std::vector<bool> taken(other.texts_.size());
  const std::size_t first = entries_.size();
  try {
    for (std::size_t i : which) {
      const Entry& entry = other.entries_[i];
      if (entry.name != nullptr) {
        const std::size_t t = finder.text_of(entry.name);
        if (!taken[t]) {
          taken[t] = true;
          texts_.push_back(std::move(other.texts_[t]));
        }
      }
      push_entry(entry, other.name(i).size());
    }
    index_from(first);
  } catch (...) {
    // Attributes left out of the index would not be found: the next
    // question builds it again instead.
    drop_index();
    throw;
  }
  other.clear();
}

void AttributeList::append(const AttributeList& other, const std::vector<std::size_t>& which) {
  if (which.empty()) return;
  const TextFinder finder(other.texts_);
  std::vector<const char*> copied_as(other.texts_.size(), nullptr);
  const std::size_t first = entries_.size();
  try {
    for (std::size_t i : which) {
      Entry entry = other.entries_[i];
      if (entry.name != nullptr) {
        const std::size_t t = finder.text_of(entry.name);
        const std::string& from = *other.texts_[t];
        if (copied_as[t] == nullptr) {
          texts_.push_back(std::make_unique<std::string>(from));
          copied_as[t] = texts_.back()->data();
        }
        entry.name = copied_as[t] + (entry.name - from.data());
      }
      push_entry(entry, other.name(i).size());
    }
    index_from(first);
  } catch (...) {
    drop_index();
    throw;
  }
}

void AttributeList::push_entry(const Entry& entry, std::size_t size) {
  if (!usually(entry.size != kLongName)) {
    long_names_.push_back({static_cast<std::uint32_t>(entries_.size()), size});
  }
  entries_.push_back(entry);
  if (!next_copy_.empty()) next_copy_.push_back(kEmptySlot);
}

std::size_t AttributeList::find_slot(std::string_view name, std::int32_t length,
                                     std::uint32_t hash) const {
  const std::uint32_t mask = slot_mask();
  const std::uint32_t hash_bits = hash & ~mask;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const std::uint32_t slot = slots_[at];
    if (slot == kEmptySlot) return at;
    if ((slot & ~mask) != hash_bits) continue;
    if (same(slot & mask, name, length)) return at;
  }
}

void AttributeList::index_entry(std::uint32_t i, std::uint32_t hash) const {
  const std::string_view name = this->name(i);
  const std::int32_t length = entries_[i].length;
  std::uint32_t* slot = &slots_[find_slot(name, length, hash)];
  const bool new_name = *slot == kEmptySlot;
  // A slot's attribute is told apart by the bits below its mask, which
  // are never all ones, and distinct names use at most three quarters of
  // the slots: past either, the slots double first.
  if (i >= slot_mask() || (new_name && 4 * (used_slots_ + 1) > 3 * slots_.size())) {
    grow_index(i);
    slot = &slots_[find_slot(name, length, hash)];
  }
  const std::uint32_t hash_bits = hash & ~slot_mask();
  if (new_name) {
    *slot = hash_bits | i;
    if (!next_copy_.empty()) next_copy_[i] = i;
    ++used_slots_;
    return;
  }
  // Another copy: i goes after the last, before the first.
  const std::uint32_t last = *slot & slot_mask();
  if (next_copy_.empty()) {
    // The first name of two copies: every attribute so far is alone.
    next_copy_.resize(entries_.size());
    std::iota(next_copy_.begin(), next_copy_.end(), std::uint32_t{0});
  }
  next_copy_[i] = next_copy_[last];
  next_copy_[last] = i;
  *slot = hash_bits | i;
}

void AttributeList::grow_index(std::uint32_t indexed) const {
  // Each name is placed again by its hash, of which the slots keep too few
  // bits to tell its place: it is hashed again, once for all its copies,
  // read from the last of them. The attributes are read in order, so that
  // their entries and names come from memory one after the other (the
  // copies' ring, ascending, leads back from the last to the first), and a
  // few at a time: their slots, all over the index, are asked for from
  // memory together.
  slots_.assign(2 * slots_.size(), kEmptySlot);
  const std::uint32_t mask = slot_mask();
  const NameHasher name_hash;
  constexpr std::uint32_t kAtOnce = 16;
  std::uint32_t lasts[kAtOnce], hashes[kAtOnce];
  for (std::uint32_t from = 0; from < indexed; from += kAtOnce) {
    const std::uint32_t to = std::min(indexed - from, kAtOnce) + from;
    std::uint32_t count = 0;
    for (std::uint32_t i = from; i < to; ++i) {
      if (!next_copy_.empty() && next_copy_[i] > i) continue;
      lasts[count] = i;
      hashes[count] = name_hash(name(i), entries_[i].length);
      prefetch(&slots_[hashes[count] & mask]);
      ++count;
    }
    for (std::uint32_t k = 0; k < count; ++k) {
      std::size_t at = hashes[k] & mask;
      while (slots_[at] != kEmptySlot) at = (at + 1) & mask;
      slots_[at] = (hashes[k] & ~mask) | lasts[k];
    }
  }
}

void AttributeList::build_index() const {
  // Room for every attribute to be of a name of its own.
  std::size_t slot_count = 16;
  while (4 * entries_.size() > 3 * slot_count) slot_count *= 2;
  slots_.assign(slot_count, kEmptySlot);
  Buffer<std::uint32_t>().swap(next_copy_);
  used_slots_ = 0;
  index_from(0);
}

void AttributeList::index_from(std::size_t first) const {
  if (slots_.empty()) return;
  // As in grow_index, the names are hashed a few at a time and their
  // slots, all over the index, asked for from memory together. Should the
  // index grow on the way, the slots asked for are no longer theirs, and
  // the next few are only slower to find.
  const NameHasher name_hash;
  constexpr std::size_t kAtOnce = 16;
  std::uint32_t hashes[kAtOnce];
  for (std::size_t from = first; from < entries_.size(); from += kAtOnce) {
    const std::size_t count = std::min(entries_.size() - from, kAtOnce);
    const std::uint32_t mask = slot_mask();
    for (std::size_t k = 0; k < count; ++k) {
      hashes[k] = name_hash(name(from + k), entries_[from + k].length);
      prefetch(&slots_[hashes[k] & mask]);
    }
    for (std::size_t k = 0; k < count; ++k) {
      index_entry(static_cast<std::uint32_t>(from + k), hashes[k]);
    }
  }
}

AttributeList::NameHash AttributeList::hash_soon(std::string_view name, std::int32_t length) const {
  if (entries_.size() <= kScannedMost) return 0;
  if (slots_.empty()) build_index();
  const NameHash hash = NameHasher()(name, length);
  prefetch(&slots_[hash & slot_mask()]);
  return hash;
}
