#include "attributes.h"

#include <algorithm>
#include <utility>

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
  if (!indexed_ && sorted_.capacity() == 0 && recent_.empty()) return;
  SortedIndex().swap(sorted_);
  recent_.clear();
  indexed_ = false;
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
  if (indexed_) drop_index();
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
  settle_index();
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
  settle_index();
}

void AttributeList::push_entry(const Entry& entry) {
  entries_.push_back(entry);
  if (indexed_) recent_.emplace(entry, entries_.size() - 1);
}

void AttributeList::settle_index() {
  // Built again at the next question, from all.
  constexpr std::size_t kRecentMost = 64;
  if (indexed_ && recent_.size() > std::max(kRecentMost, sorted_.size() / 2)) drop_index();
}

void AttributeList::build_index() const {
  sorted_.resize(entries_.size());
  for (std::size_t i = 0; i < sorted_.size(); ++i) sorted_[i] = static_cast<std::uint32_t>(i);
  std::sort(sorted_.begin(), sorted_.end(), [&](std::uint32_t x, std::uint32_t y) {
    const int order = compare(entries_[x], entries_[y]);
    return order != 0 ? order < 0 : x < y;
  });
  recent_.clear();
  indexed_ = true;
}

std::pair<AttributeList::SortedIndex::const_iterator, AttributeList::SortedIndex::const_iterator>
AttributeList::sorted_range(const Entry& key) const {
  if (!indexed_) build_index();
  // One side of each comparison is the key, the other a place in sorted_.
  struct Compare {
    const std::vector<Entry>& entries;
    bool operator()(std::uint32_t place, const Entry& x) const {
      return KeyOrder()(entries[place], x);
    }
    bool operator()(const Entry& x, std::uint32_t place) const {
      return KeyOrder()(x, entries[place]);
    }
  };
  return std::equal_range(sorted_.cbegin(), sorted_.cend(), key, Compare{entries_});
}
