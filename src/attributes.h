#ifndef NATJOIN_ATTRIBUTES_H_
#define NATJOIN_ATTRIBUTES_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The attributes of a table, in order: a name and a declared length each.
//
// Names are slices of texts that the list keeps, such as the header line a
// table was read from, so that a header whose names overlap (a malformed
// one's run up to the next space, commas and all) costs its own bytes once,
// not the sum of its names, which grows with the square of its length.
//
// The list also answers which of its attributes equal a given one, in
// O(log n) comparisons, from an index that it builds on the first question
// and keeps up to date as attributes are appended: a chain of joins that adds
// one attribute at a time does not sort the whole list again at each step.
class AttributeList {
 public:
  AttributeList() = default;
  // A copy keeps texts of its own and builds its own index when asked.
  AttributeList(const AttributeList& other);
  AttributeList& operator=(const AttributeList& other);
  AttributeList(AttributeList&& other) noexcept = default;
  AttributeList& operator=(AttributeList&& other) noexcept = default;
  ~AttributeList() = default;

  std::size_t size() const { return entries_.size(); }
  std::string_view name(std::size_t i) const { return entries_[i].name; }
  std::int32_t length(std::size_t i) const { return entries_[i].length; }

  // n attributes with the empty name and length 0, and no texts.
  void assign_defaults(std::size_t n);
  // The same for a list that is filled again and again, as a table loaded
  // block after block is: the storage of its entries, and of one text of
  // up to kKeptText bytes, stays for the next keep_text, instead of being
  // given back and taken again.
  void reset_defaults(std::size_t n);
  static constexpr std::size_t kKeptText = std::size_t{64} << 10;
  void clear();

  // Keeps `text` for names to be taken from it, and returns the view of it
  // that set_slice takes them from.
  std::string_view keep_text(std::string_view text);
  // Attribute i (below size()) becomes name and length; name must lie in
  // the text that the last keep_text kept.
  void set_slice(std::size_t i, std::string_view name, std::int32_t length);

  // Appends other's attributes at the places `which` lists, in that order,
  // taking over other's texts without copying them; other is left empty.
  void append(AttributeList&& other, const std::vector<std::size_t>& which);
  // The same from a list that stays as it is: the texts that the appended
  // names lie in are copied, each once.
  void append(const AttributeList& other, const std::vector<std::size_t>& which);

  // Calls visit(i) for each of this list's attributes i equal to (name,
  // length), in ascending order of i, until visit returns false.
  template <typename Visit>
  void for_each_copy(std::string_view name, std::int32_t length, Visit visit) const {
    const Entry key{name, length, kNoText};
    const auto [first, last] = sorted_range(key);
    for (auto at = first; at != last; ++at) {
      if (!visit(std::size_t{*at})) return;
    }
    const auto [recent_first, recent_last] = recent_.equal_range(key);
    for (auto at = recent_first; at != recent_last; ++at) {
      if (!visit(at->second)) return;
    }
  }

 private:
  static constexpr std::uint32_t kNoText = UINT32_MAX;
  struct Entry {
    std::string_view name;
    std::int32_t length = 0;
    // Which of texts_ the name lies in, or kNoText for an empty one.
    std::uint32_t text = kNoText;
  };
  // Orders attributes by length, then the size of the name, then its bytes:
  // names that overlap in one text differ in size, so telling them apart
  // costs no byte comparison.
  static int compare(const Entry& x, const Entry& y) {
    if (x.length != y.length) return x.length < y.length ? -1 : 1;
    if (x.name.size() != y.name.size()) return x.name.size() < y.name.size() ? -1 : 1;
    return x.name.compare(y.name);
  }
  struct KeyOrder {
    bool operator()(const Entry& x, const Entry& y) const { return compare(x, y) < 0; }
  };
  using SortedIndex = std::vector<std::uint32_t>;

  // The places in sorted_ of the attributes equal to key, building the
  // index first if it is not.
  std::pair<SortedIndex::const_iterator, SortedIndex::const_iterator> sorted_range(
      const Entry& key) const;
  // Sorts every attribute into sorted_, recent_ left empty.
  void build_index() const;
  void drop_index();
  // Appends one entry, to recent_ too where the index is built; once all
  // of an append are in, settle_index drops an index whose recent_ has
  // grown too large.
  void push_entry(const Entry& entry);
  void settle_index();

  std::vector<Entry> entries_;
  // Each text on the heap, where it stays when the list moves or takes over
  // another list's texts: the views in entries_ and the index stay valid.
  std::vector<std::unique_ptr<std::string>> texts_;
  // A text that no name lies in any more, kept by reset_defaults for the
  // next keep_text to fill, or null.
  std::unique_ptr<std::string> spare_text_;
  // The index of equal attributes, built on the first question: the
  // attributes below sorted_count_ in sorted_, ordered by KeyOrder and then
  // place; those appended since in recent_, where equal keys keep the order
  // they came in. Once recent_ holds more than half as many, the index is
  // built again from all, so that an append costs O(log n) on the whole.
  mutable SortedIndex sorted_;
  mutable std::multimap<Entry, std::size_t, KeyOrder> recent_;
  mutable bool indexed_ = false;
};

#endif  // NATJOIN_ATTRIBUTES_H_
