#include "attributes.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "bytes.h"
#include "key_code.h"

AttributeList::AttributeList(const AttributeList& other) : entries_(other.entries_) {
  texts_.reserve(other.texts_.size());
  for (const auto& text : other.texts_) texts_.push_back(std::make_unique<std::string>(*text));
  // The same names, in this list's own texts.
  for (Entry& entry : entries_) {
    if (entry.text == kNoText) continue;
    const std::string& from = *other.texts_[entry.text];
    const std::string& to = *texts_[entry.text];
    entry.name = std::string_view(to).substr(
        static_cast<std::size_t>(entry.name.data() - from.data()), entry.name.size());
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
  std::vector<std::unique_ptr<std::string>>().swap(texts_);
  spare_text_.reset();
  drop_index();
}

void AttributeList::reset_defaults(std::size_t n) {
  // Entries far more than wanted (a wide table's, before) go back.
  if (entries_.capacity() > 2 * n + 64) std::vector<Entry>().swap(entries_);
  entries_.assign(n, Entry());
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

void AttributeList::drop_index() {
  Buffer<Slot>().swap(slots_);
  Buffer<std::uint32_t>().swap(next_copy_);
  used_slots_ = 0;
}

std::string_view AttributeList::keep_text(std::string_view text) {
  if (spare_text_ != nullptr) {
    spare_text_->assign(text);
    texts_.push_back(std::move(spare_text_));
  } else {
    texts_.push_back(std::make_unique<std::string>(text));
  }
  return *texts_.back();
}

void AttributeList::set_slice(std::size_t i, std::string_view name, std::int32_t length) {
  const bool has_text = !name.empty() && !texts_.empty();
  entries_[i] = Entry{has_text ? name : std::string_view(), length,
                      has_text ? static_cast<std::uint32_t>(texts_.size() - 1) : kNoText};
  if (!slots_.empty()) drop_index();
}

void AttributeList::append(AttributeList&& other, const std::vector<std::size_t>& which) {
  if (which.empty()) {
    other.clear();
    return;
  }
  // Only the texts that the appended names lie in are taken, each once.
  std::vector<std::uint32_t> taken_as(other.texts_.size(), kNoText);
  for (std::size_t i : which) {
    Entry entry = other.entries_[i];
    if (entry.text != kNoText) {
      std::uint32_t& taken = taken_as[entry.text];
      if (taken == kNoText) {
        taken = static_cast<std::uint32_t>(texts_.size());
        texts_.push_back(std::move(other.texts_[entry.text]));
      }
      entry.text = taken;
    }
    push_entry(entry);
  }
  other.clear();
}

void AttributeList::append(const AttributeList& other, const std::vector<std::size_t>& which) {
  std::vector<std::uint32_t> copied_as;
  for (std::size_t i : which) {
    Entry entry = other.entries_[i];
    if (entry.text != kNoText) {
      if (copied_as.empty()) copied_as.assign(other.texts_.size(), kNoText);
      std::uint32_t& copied = copied_as[entry.text];
      if (copied == kNoText) {
        copied = static_cast<std::uint32_t>(texts_.size());
        texts_.push_back(std::make_unique<std::string>(*other.texts_[entry.text]));
      }
      const std::string& from = *other.texts_[entry.text];
      entry.name =
          std::string_view(*texts_[copied])
              .substr(static_cast<std::size_t>(entry.name.data() - from.data()), entry.name.size());
      entry.text = copied;
    }
    push_entry(entry);
  }
}

void AttributeList::push_entry(const Entry& entry) {
  entries_.push_back(entry);
  if (!slots_.empty()) {
    next_copy_.push_back(kNone);
    index_entry(static_cast<std::uint32_t>(entries_.size() - 1));
  }
}

namespace {

// 32 bits of the keyed hash of an attribute's name and length. Names lie in
// texts without the padding that values have, so every word is read within
// the name.
std::uint32_t name_hash(std::string_view name, std::int32_t length) {
  if (const auto& forced = forced_hash_for_tests()) return static_cast<std::uint32_t>(*forced);
  const HashKey& key = process_hash_key();
  const auto word = [](const char* bytes, std::size_t count) {
    std::uint64_t value = 0;
    if (count != 0) std::memcpy(&value, bytes, count);
    return value;
  };
  const char* bytes = name.data();
  std::size_t left = name.size();
  std::uint64_t hash =
      key.start ^ (left * key.size_factor) ^ (static_cast<std::uint32_t>(length) * key.block);
  for (; left > 16; bytes += 16, left -= 16) {
    hash = fold_multiply(word(bytes, 8) ^ key.block, word(bytes + 8, 8) ^ hash);
  }
  const std::uint64_t low = word(bytes, std::min<std::size_t>(left, 8));
  const std::uint64_t high = left > 8 ? word(bytes + 8, left - 8) : 0;
  return static_cast<std::uint32_t>(mix(fold_multiply(low ^ key.last, high ^ hash)) >> 32);
}

}  // namespace

std::size_t AttributeList::find_slot(const Entry& key, std::uint32_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (slot.last == kNone) return at;
    if (slot.hash != hash) continue;
    if (same(entries_[slot.last], key)) return at;
  }
}

void AttributeList::index_entry(std::uint32_t i) const {
  const Entry& entry = entries_[i];
  const std::uint32_t hash = name_hash(entry.name, entry.length);
  Slot* slot = &slots_[find_slot(entry, hash)];
  if (slot->last != kNone) {
    // Another copy: i goes after the last, before the first.
    next_copy_[i] = next_copy_[slot->last];
    next_copy_[slot->last] = i;
    slot->last = i;
    return;
  }
  if (4 * (used_slots_ + 1) > 3 * slots_.size()) {
    // Twice the slots, each placed again by the hash it keeps.
    const Buffer<Slot> old = std::move(slots_);
    slots_.assign(2 * old.size(), Slot());
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& moved : old) {
      if (moved.last == kNone) continue;
      std::size_t at = moved.hash & mask;
      while (slots_[at].last != kNone) at = (at + 1) & mask;
      slots_[at] = moved;
    }
    slot = &slots_[find_slot(entry, hash)];
  }
  *slot = Slot{i, hash};
  next_copy_[i] = i;
  ++used_slots_;
}

void AttributeList::build_index() const {
  // Room for every attribute to be of a name of its own.
  std::size_t size = 16;
  while (4 * entries_.size() > 3 * size) size *= 2;
  slots_.assign(size, Slot());
  next_copy_.assign(entries_.size(), kNone);
  used_slots_ = 0;
  for (std::size_t i = 0; i < entries_.size(); ++i) index_entry(static_cast<std::uint32_t>(i));
}

AttributeList::NameHash AttributeList::hash_soon(std::string_view name, std::int32_t length) const {
  if (entries_.size() <= kScannedMost) return 0;
  if (slots_.empty()) build_index();
  const NameHash hash = name_hash(name, length);
  prefetch(&slots_[hash & (slots_.size() - 1)]);
  return hash;
}
