#ifndef NATJOIN_ATTRIBUTES_H_
#define NATJOIN_ATTRIBUTES_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "buffers.h"

// The attributes of a table, in order: a name and a declared length each.
//
// Names are slices of texts that the list keeps, such as the header line a
// table was read from, so that a header whose names overlap (a malformed
// one's run up to the next space, commas and all) costs its own bytes once,
// not the sum of its names, which grows with the square of its length.
//
// The list also answers which of its attributes equal a given one, from a
// hash index that it builds on the first question and keeps up to date as
// attributes are appended, at a constant cost each: a chain of joins that
// adds attributes at every step never indexes the whole list again. The
// hash is keyed for the process (see key_code.h), so that no header can be
// written to give distinct names one place.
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
    for_each_copy(name, length, hash_soon(name, length), visit);
  }
  // The same for a caller with many names to ask: hash_soon(name, length),
  // given a few names ahead, starts reading the index's place for the name
  // from memory, so that the reads overlap, and returns the hash that
  // for_each_copy then takes, the list unchanged in between.
  using NameHash = std::uint32_t;
  NameHash hash_soon(std::string_view name, std::int32_t length) const;
  template <typename Visit>
  void for_each_copy(std::string_view name, std::int32_t length, NameHash hash, Visit visit) const {
    const Entry key{name, length, kNoText};
    if (entries_.size() <= kScannedMost) {
      for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (same(entries_[i], key) && !visit(i)) return;
      }
      return;
    }
    // Should the list have changed since hash_soon all the same, an index
    // let go is built again rather than read where it was.
    if (slots_.empty()) build_index();
    // The copies of a name are linked in a ring in ascending order, the
    // index knowing the last: the first is the one after it.
    const std::uint32_t last = slots_[find_slot(key, hash)].last;
    if (last == kNone) return;
    for (std::uint32_t i = next_copy_[last];; i = next_copy_[i]) {
      if (!visit(std::size_t{i}) || i == last) return;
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
  static constexpr std::uint32_t kNone = UINT32_MAX;
  // A list of at most this many attributes is searched from end to end,
  // with no index: the lists of most tables are as short.
  static constexpr std::size_t kScannedMost = 16;
  // Names that overlap in one text differ in size, so telling them apart
  // costs no byte comparison.
  static bool same(const Entry& x, const Entry& y) {
    return x.length == y.length && x.name.size() == y.name.size() &&
           (x.name.data() == y.name.data() || x.name == y.name);
  }
  // A place of the index: the last attribute of one name and length, and
  // 32 bits of their hash, which also tell where the place lies.
  struct Slot {
    std::uint32_t last = kNone;
    std::uint32_t hash = 0;
  };

  // The slot of key's attributes, or the empty slot where they would go.
  std::size_t find_slot(const Entry& key, std::uint32_t hash) const;
  // Adds attribute i, the last so far, to the index.
  void index_entry(std::uint32_t i) const;
  void build_index() const;
  void drop_index();
  void push_entry(const Entry& entry);

  std::vector<Entry> entries_;
  // Each text on the heap, where it stays when the list moves or takes over
  // another list's texts: the views in entries_ and the index stay valid.
  std::vector<std::unique_ptr<std::string>> texts_;
  // A text that no name lies in any more, kept by reset_defaults for the
  // next keep_text to fill, or null.
  std::unique_ptr<std::string> spare_text_;
  // The index of equal attributes, built on the first question, or empty
  // slots_: a power of two of slots, at most three quarters of them used,
  // found by linear probing; and for each attribute, the next one equal to
  // it (the first after the last). Both are buffers (see buffers.h), so
  // that a large index lies in huge pages where the system has them: the
  // questions land all over it.
  mutable Buffer<Slot> slots_;
  mutable Buffer<std::uint32_t> next_copy_;
  mutable std::size_t used_slots_ = 0;
};

#endif  // NATJOIN_ATTRIBUTES_H_
