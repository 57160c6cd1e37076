#ifndef NATJOIN_ATTRIBUTES_H_
#define NATJOIN_ATTRIBUTES_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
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
  void clear();

  // Keeps `text` for names to be taken from it, and returns the view of it
  // that set_slice takes them from.
  std::string_view keep_text(std::string text);
  // Attribute i (below size()) becomes name and length; name must lie in
  // the text that the last keep_text kept.
  void set_slice(std::size_t i, std::string_view name, std::int32_t length);
  // Attribute i becomes a copy of name, kept as a text of its own, and
  // length.
  void set(std::size_t i, std::string_view name, std::int32_t length);

  // Appends other's attributes at the places `which` lists, in that order,
  // taking over other's texts without copying them; other is left empty.
  void append(AttributeList&& other, const std::vector<std::size_t>& which);

  // The places of the attributes equal to one: the first, then the others
  // in ascending order.
  struct Copies {
    std::size_t first;
    std::vector<std::size_t> more;
  };
  // This list's attributes equal to (name, length), or null when there are
  // none. Valid until the list changes.
  const Copies* copies_of(std::string_view name, std::int32_t length) const;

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
  struct KeyOrder {
    bool operator()(const Entry& x, const Entry& y) const {
      if (x.length != y.length) return x.length < y.length;
      if (x.name.size() != y.name.size()) return x.name.size() < y.name.size();
      return x.name < y.name;
    }
  };
  using Index = std::map<Entry, Copies, KeyOrder>;

  // Adds attribute i to the index, which must be built.
  void index_entry(std::size_t i) const;

  std::vector<Entry> entries_;
  // Each text on the heap, where it stays when the list moves or takes over
  // another list's texts: the views in entries_ and the index stay valid.
  std::vector<std::unique_ptr<const std::string>> texts_;
  // Built on the first call of copies_of.
  mutable Index index_;
  mutable bool indexed_ = false;
};

#endif  // NATJOIN_ATTRIBUTES_H_
