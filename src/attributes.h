#ifndef NATJOIN_ATTRIBUTES_H_
#define NATJOIN_ATTRIBUTES_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "buffers.h"
#include "bytes.h"

// The attributes of a table, in order: a name and a declared length each.
//
// Names lie in texts that the list keeps, each name's bytes once: a header
// whose names overlap (a malformed one's run up to the next space, commas
// and all) costs its own bytes, not the sum of its names, which grows with
// the square of its length. An attribute takes 16 bytes beside its name,
// so that a table of millions of attributes costs what its header does.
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
  std::string_view name(std::size_t i) const {
    const Entry& entry = entries_[i];
    return {entry.name, usually(entry.size != kLongName) ? entry.size : long_name_size(i)};
  }
  std::int32_t length(std::size_t i) const { return entries_[i].length; }

  // n attributes with the empty name and length 0, and no texts.
  void assign_defaults(std::size_t n);
  // The same for a list that is filled again and again, as a table loaded
  // block after block is: the storage of its entries, and of one text of
  // up to kKeptText bytes, stays for the next set_names, instead of being
  // given back and taken again.
  void reset_defaults(std::size_t n);
  static constexpr std::size_t kKeptText = std::size_t{64} << 10;
  void clear();

  // Gives attributes 0, 1, ... of a list of defaults (as the two members
  // above leave it) their names and lengths: next(name, length) sets the
  // next attribute's and returns whether another follows. It is called at
  // most size() times; the attributes after the last it gives keep their
  // defaults (a list that held names is given defaults first). The names
  // may lie in the caller's memory, which must stay as it is until
  // set_names returns: the list copies them into a text of its own, where
  // a name that lies within the one before it shares its bytes. Throws
  // std::bad_alloc, the list left all defaults.
  template <typename Next>
  void set_names(Next next) {
    if (!texts_.empty() || !long_names_.empty()) assign_defaults(entries_.size());
    if (!slots_.empty()) drop_index();
    std::size_t given = 0, bytes = 0;
    NameRun run;
    std::string_view name;
    std::int32_t length = 0;
    try {
      for (bool more = true; more && given < entries_.size(); ++given) {
        more = next(name, length);
        set_entry(given, name, length);
        if (!name.empty() && !run.holds(name.data(), name.size())) {
          run = NameRun{name.data(), name.data() + name.size()};
          bytes += name.size();
        }
      }
      keep_names(given, bytes);
    } catch (...) {
      // The names would point at memory the caller is about to reuse.
      forget_names();
      throw;
    }
  }

  // A test hook: names of `size` bytes or more are held as the rare names
  // of 4 GiB or more are, their sizes aside (see Entry); 0 brings the
  // usual size back. It changes how names are stored, never what they are.
  static void set_long_names_from_for_tests(std::size_t size);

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
    if (entries_.size() <= kScannedMost) {
      for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (same(i, name, length) && !visit(i)) return;
      }
      return;
    }
    // Should the list have changed since hash_soon all the same, an index
    // let go is built again rather than read where it was.
    if (slots_.empty()) build_index();
    const std::uint32_t slot = slots_[find_slot(name, length, hash)];
    if (slot == kEmptySlot) return;
    const std::uint32_t last = slot & slot_mask();
    if (next_copy_.empty()) {
      visit(std::size_t{last});
      return;
    }
    // The copies of a name are linked in a ring in ascending order, the
    // index knowing the last: the first is the one after it.
    for (std::uint32_t i = next_copy_[last];; i = next_copy_[i]) {
      if (!visit(std::size_t{i}) || i == last) return;
    }
  }

 private:
  // An attribute: where its name begins, its size (or kLongName for a name
  // of that many bytes or more, whose size long_names_ keeps) and its
  // declared length. An empty name lies nowhere.
  struct Entry {
    const char* name = nullptr;
    std::uint32_t size = 0;
    std::int32_t length = 0;
  };
  static constexpr std::uint32_t kLongName = UINT32_MAX;
  // Where long names begin: kLongName, unless a test says otherwise.
  static std::size_t long_names_from_;
  struct LongName {
    std::uint32_t attribute;
    std::size_t size;
  };
  // A list of at most this many attributes is searched from end to end,
  // with no index: the lists of most tables are as short.
  static constexpr std::size_t kScannedMost = 16;

  std::size_t long_name_size(std::size_t i) const;
  // Names that overlap in one text differ in size, so telling them apart
  // costs no byte comparison.
  bool same(std::size_t i, std::string_view name, std::int32_t length) const {
    if (entries_[i].length != length) return false;
    const std::string_view mine = this->name(i);
    return mine.size() == name.size() && (mine.data() == name.data() || mine == name);
  }
  // Entry i becomes (name, length), the name where it lies.
  void set_entry(std::size_t i, std::string_view name, std::int32_t length);
  // The names of one header come in order. A name that begins within the
  // last one copied ends where it does (both run to the same space), so it
  // lies within its copy: the bytes of such a run are copied once.
  struct NameRun {
    const char* begin = nullptr;
    const char* end = nullptr;
    bool holds(const char* name, std::size_t size) const {
      const std::less_equal<const char*> not_after;
      return begin != nullptr && not_after(begin, name) && not_after(name + size, end);
    }
  };
  // Copies the names of the first `count` entries, runs of `bytes` bytes in
  // all, into a new text.
  void keep_names(std::size_t count, std::size_t bytes);
  // Every attribute back to the default, without allocating.
  void forget_names() noexcept;
  // Adds an entry, left out of the index until index_from adds it.
  void push_entry(const Entry& entry, std::size_t size);

  // The index: a power of two of 32-bit slots, at most three quarters of
  // them used, found by linear probing. A used slot holds, in its low bits
  // (as many as the slots need to be told apart), the last attribute of
  // one name and length, and in the bits above them the same bits of their
  // hash, which tell most other names apart without reading their entry.
  static constexpr std::uint32_t kEmptySlot = UINT32_MAX;
  std::uint32_t slot_mask() const { return static_cast<std::uint32_t>(slots_.size() - 1); }
  // The slot of the attributes equal to (name, length), or the empty slot
  // where they would go.
  std::size_t find_slot(std::string_view name, std::int32_t length, std::uint32_t hash) const;
  // Adds attribute i, the first not yet indexed, of the hash given, to the
  // index.
  void index_entry(std::uint32_t i, std::uint32_t hash) const;
  // Adds attributes `first` and on to the index, if there is one.
  void index_from(std::size_t first) const;
  // Twice the slots, which tell one more bit of the hash by their place
  // and keep one fewer, for the first `indexed` attributes.
  void grow_index(std::uint32_t indexed) const;
  void build_index() const;
  void drop_index();

  std::vector<Entry> entries_;
  // Sorted by attribute: the sizes of names of kLongName bytes or more.
  std::vector<LongName> long_names_;
  // Each text on the heap, where it stays when the list moves or takes over
  // another list's texts: the names in entries_ stay where they are.
  std::vector<std::unique_ptr<std::string>> texts_;
  // A text that no name lies in any more, kept by reset_defaults for the
  // next set_names to fill, or null.
  std::unique_ptr<std::string> spare_text_;
  // The slots, or none before the first question; and for each attribute,
  // the next one equal to it (the first after the last), or none while no
  // name has two copies. Both are buffers (see buffers.h), so that a large
  // index lies in huge pages where the system has them: the questions land
  // all over it.
  mutable Buffer<std::uint32_t> slots_;
  mutable Buffer<std::uint32_t> next_copy_;
  mutable std::size_t used_slots_ = 0;
};

#endif  // NATJOIN_ATTRIBUTES_H_
