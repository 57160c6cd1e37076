#ifndef NATJOIN_COLUMN_H_
#define NATJOIN_COLUMN_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "buffers.h"
#include "bytes.h"
#include "rows.h"

// A growable sequence of strings, packed: every value's bytes sit one after
// the other in one buffer, and a table of offsets tells where each begins.
// A value costs its bytes plus one offset, and appending never allocates per
// value. Both buffers come from resize_buffer, which grows a large buffer
// by remapping its pages instead of copying them: a column of a million
// values is filled at little more than the cost of its bytes.
//
// While every value has the same length, as the values of a char(n) code or
// of a date often have, the column keeps no offsets at all: value r begins at
// r times that width. The first value of another length gives the column its
// offsets, once. Offsets take 32 bits each while the bytes fit in 4 GiB, and
// are widened to 64 bits, once, when a value would end past that. The bytes
// keep the padding contract of bytes.h.
//
// A table shows a column's values through a row map where a join kept or
// repeated some of its rows (see table_columns.h): MappedView below reads
// them so.
class Column {
 public:
  Column() = default;
  // A column that widens its offsets once its bytes pass narrow_limit
  // instead of 4 GiB, so that tests can reach the wide form.
  explicit Column(std::size_t narrow_limit) : narrow_limit_(narrow_limit) {}
  ~Column();
  Column(const Column& other);
  Column& operator=(const Column& other);
  Column(Column&& other) noexcept;
  Column& operator=(Column&& other) noexcept;

  // Number of values.
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Total bytes of all values.
  std::size_t bytes() const { return byte_count_; }
  // Total bytes of the values first up to (not including) last.
  std::size_t bytes_between(std::size_t first, std::size_t last) const {
    return offset(last) - offset(first);
  }

  // Value r, 0 <= r < size(). The view stays valid until the column changes.
  std::string_view operator[](std::size_t r) const;

  // Appends one value (the bytes are copied).
  void push_back(std::string_view value) {
    make_room(value.size());
    if (!value.empty()) std::memcpy(bytes_ + byte_count_, value.data(), value.size());
    end_value(value.size());
  }
  // The same for a value followed by kValuePadding bytes that may be read:
  // one in a column or in the reader's buffer.
  void push_back_padded(std::string_view value) {
    if (fixed_ && value.size() == width_ && value.size() <= byte_capacity_ - byte_count_) {
      // Another value of the column's one width: only its bytes.
      if (!value.empty()) copy_value(bytes_ + byte_count_, value.data(), value.size());
      byte_count_ += value.size();
      ++count_;
      return;
    }
    if (byte_count_ + value.size() <= narrow_room_ && count_ + 2 <= offset_capacity_) {
      // The usual case, in as few steps as it takes: room for the bytes
      // and an offset, and the offsets stay narrow.
      if (!value.empty()) copy_value(bytes_ + byte_count_, value.data(), value.size());
      byte_count_ += value.size();
      narrow_[++count_] = static_cast<std::uint32_t>(byte_count_);
      return;
    }
    make_room(value.size());
    if (!value.empty()) copy_value(bytes_ + byte_count_, value.data(), value.size());
    end_value(value.size());
  }

  // Appends one value of many megabytes a piece of kPiece bytes at a time:
  // after each piece, copied(end) is told where the bytes copied so far end
  // in `value`, so that the memory they came from can go back to the
  // system before the rest is copied.
  static constexpr std::size_t kPiece = std::size_t{4} << 20;
  template <typename Copied>
  void push_back_in_pieces(std::string_view value, Copied copied) {
    make_room(value.size());
    for (std::size_t done = 0; done < value.size();) {
      const std::size_t piece = value.size() - done < kPiece ? value.size() - done : kPiece;
      std::memcpy(bytes_ + byte_count_ + done, value.data() + done, piece);
      done += piece;
      copied(value.data() + done);
    }
    end_value(value.size());
  }

  // Appends source's values at rows[0], rows[1], ..., rows[count-1], in that
  // order. Each row index must be below source.size().
  void append_gather(const Column& source, const std::uint32_t* rows, std::size_t count);
  // The same for a caller that knows the bytes of those values in all: the
  // column makes room for exactly that many.
  void append_gather(const Column& source, const std::uint32_t* rows, std::size_t count,
                     std::size_t bytes);
  // The same from source's values from `first` on: value rows[k] is
  // source's value first + rows[k].
  void append_gather_from(const Column& source, std::size_t first, const std::uint32_t* rows,
                          std::size_t count, std::size_t bytes);

  // Stores `total` values into this empty column: source's values from
  // `first` on (as append_gather_from reads them) at rows[0], ...,
  // rows[count - 1] at places positions[0] < ... <
  // positions[count - 1] (each below total), and at every other place an
  // empty value, or where the source's values all have one width, that many
  // zero bytes, so that the column keeps no offsets either. `bytes` is the
  // bytes of the values taken, as for append_gather.
  void store_spread(const Column& source, std::size_t first, const RowIndex* rows,
                    const RowIndex* positions, std::size_t count, std::size_t total,
                    std::size_t bytes);

  // Empties the column for values to come. A byte buffer of
  // up to kKeptBytes stays for them, so that a table reloaded block after
  // block allocates nothing for small blocks; a larger one, and the offsets,
  // are let go, and the column starts again with one width.
  void clear();
  static constexpr std::size_t kKeptBytes = std::size_t{64} << 10;

  // Makes room for `values` more values holding `bytes` more bytes in all.
  void reserve_more(std::size_t values, std::size_t bytes);
  // The same for a column that goes on growing a little at a time: where
  // the room must grow, it at least doubles, as push_back's does.
  void reserve_growing(std::size_t values, std::size_t bytes);
  // The memory that reserve_growing(values, bytes) takes: the buffers it
  // makes, in full (a small one is copied into its successor), or 0 where
  // the room is there. Offsets are counted even while the column needs
  // none, since the values to come may not have its width.
  std::uint64_t growth_for(std::size_t values, std::size_t bytes) const;
  // Hands the room past the values (and their padding) back to the system,
  // for a column that is done growing; growing again is still allowed.
  void release_unused();

  // Hints that value r will be read soon: first its offsets, then, once they
  // are at hand, its bytes.
  void prefetch_offsets(std::size_t r) const;
  void prefetch_bytes(std::size_t r) const;

  // True once the offsets are 64 bits wide.
  bool is_wide() const { return wide_ != nullptr; }
  // True while all values stored have one length and the column keeps no
  // offsets.
  bool is_fixed_width() const { return fixed_; }

  // Views of the values in each of the column's forms, for loops over many
  // values: each reads its form without asking at every value which form
  // the column has. All have the same members: operator[](r) and size(r),
  // value r and its length; prefetch_offsets(r) and prefetch_bytes(r), hints
  // that value r will be read soon (first its offsets, then, once they are
  // at hand, its bytes). A view is valid until the column changes.
  //
  // Values of one width, without offsets.
  class FixedWidthView {
   public:
    // True for views whose values all have one width.
    static constexpr bool kOneWidth = true;

    NATJOIN_ALWAYS_INLINE std::string_view operator[](std::size_t r) const {
      return std::string_view(bytes_ + r * width_, width_);
    }
    NATJOIN_ALWAYS_INLINE std::size_t size(std::size_t /*r*/) const { return width_; }
    void prefetch_offsets(std::size_t /*r*/) const {}
    NATJOIN_ALWAYS_INLINE void prefetch_bytes(std::size_t r) const {
      prefetch(bytes_ + r * width_);
    }

   private:
    friend class Column;
    FixedWidthView(const char* bytes, std::size_t width) : bytes_(bytes), width_(width) {}
    const char* bytes_;
    std::size_t width_;
  };
  // Values with offsets of one width: narrow (32 bits) or wide (64 bits).
  template <typename Offset>
  class OffsetView {
   public:
    static constexpr bool kOneWidth = false;

    NATJOIN_ALWAYS_INLINE std::string_view operator[](std::size_t r) const {
      return std::string_view(bytes_ + offsets_[r], offsets_[r + 1] - offsets_[r]);
    }
    NATJOIN_ALWAYS_INLINE std::size_t size(std::size_t r) const {
      return offsets_[r + 1] - offsets_[r];
    }
    NATJOIN_ALWAYS_INLINE void prefetch_offsets(std::size_t r) const { prefetch(offsets_ + r); }
    NATJOIN_ALWAYS_INLINE void prefetch_bytes(std::size_t r) const {
      prefetch(bytes_ + offsets_[r]);
    }

   private:
    friend class Column;
    OffsetView(const char* bytes, const Offset* offsets) : bytes_(bytes), offsets_(offsets) {}
    const char* bytes_;
    const Offset* offsets_;
  };
  using NarrowOffsetView = OffsetView<std::uint32_t>;
  using WideOffsetView = OffsetView<std::uint64_t>;
  // The values of one of the views above through a row map: value r is the
  // stored value map[r].
  template <typename Stored>
  class MappedView {
   public:
    static constexpr bool kOneWidth = Stored::kOneWidth;
    MappedView(const Stored& stored, const RowIndex* map) : stored_(stored), map_(map) {}
    std::string_view operator[](std::size_t r) const { return stored_[map_[r]]; }
    std::size_t size(std::size_t r) const { return stored_.size(map_[r]); }
    NATJOIN_ALWAYS_INLINE void prefetch_offsets(std::size_t r) const {
      stored_.prefetch_offsets(map_[r]);
    }
    NATJOIN_ALWAYS_INLINE void prefetch_bytes(std::size_t r) const {
      stored_.prefetch_bytes(map_[r]);
    }

   private:
    Stored stored_;
    const RowIndex* map_;
  };

  // Calls f with the view of the column's present form (one of the three
  // above) and returns what f returns; f must take each of them, as a
  // generic lambda does, and return the same type for all (and, where a
  // table shows the column through a row map, each of them mapped).
  template <typename F>
  decltype(auto) visit(F&& f) const {
    if (fixed_) return std::forward<F>(f)(FixedWidthView(bytes_, width_));
    if (wide_ != nullptr) return std::forward<F>(f)(WideOffsetView(bytes_, wide_));
    return std::forward<F>(f)(NarrowOffsetView(bytes_, narrow_));
  }
  // The same with a view of the values from `first` on: its value r is
  // value first + r. A run of values is thus read as a column of
  // its own, in the same three forms.
  template <typename F>
  NATJOIN_ALWAYS_INLINE decltype(auto) visit_from(std::size_t first, F&& f) const {
    if (fixed_) return std::forward<F>(f)(FixedWidthView(bytes_ + first * width_, width_));
    if (wide_ != nullptr) return std::forward<F>(f)(WideOffsetView(bytes_, wide_ + first));
    return std::forward<F>(f)(NarrowOffsetView(bytes_, narrow_ + first));
  }

 private:
  void make_room(std::size_t size) {
    if (fixed_ && size != width_) {
      if (count_ == 0) {
        width_ = size;
      } else {
        add_offsets();
      }
    }
    if (size > byte_capacity_ - byte_count_) grow_bytes(size);
    if (!fixed_ && count_ + 2 > offset_capacity_) grow_offsets(1);
  }
  void end_value(std::size_t size) {
    byte_count_ += size;
    if (fixed_) {
      ++count_;
      return;
    }
    if (byte_count_ > narrow_limit_ && wide_ == nullptr) widen();
    set_offset(++count_, byte_count_);
  }
  std::size_t offset(std::size_t r) const {
    if (fixed_) return r * width_;
    return wide_ != nullptr ? wide_[r] : narrow_[r];
  }
  void set_offset(std::size_t r, std::size_t at) {
    if (wide_ != nullptr) {
      wide_[r] = at;
    } else {
      narrow_[r] = static_cast<std::uint32_t>(at);
    }
  }
  // The real sizes of the buffers, in bytes.
  std::size_t byte_buffer_size() const { return byte_capacity_ + kValuePadding; }
  std::size_t offset_buffer_size() const {
    return offset_capacity_ * (wide_ != nullptr ? sizeof(std::uint64_t) : sizeof(std::uint32_t));
  }
  // Make room for at least `more` further bytes or values, at least doubling.
  void grow_bytes(std::size_t more);
  void grow_offsets(std::size_t more);
  // Resize a buffer to exactly `capacity` bytes or offsets (the leading 0
  // included).
  void set_byte_capacity(std::size_t capacity);
  void set_offset_capacity(std::size_t capacity);
  // append_gather from a view of the source: rows[0] to rows[count - 1],
  // whose values are about `gathered_bytes` long in all (exactly, for the
  // caller that knows).
  template <typename View>
  void gather_from(const View& from, const std::uint32_t* rows, std::size_t count,
                   std::size_t gathered_bytes);
  // Moves the offsets to 64-bit storage.
  void widen();
  // Gives a column of one width the offsets of its values, in the form its
  // bytes need.
  void add_offsets();
  void swap(Column& other) noexcept;

  char* bytes_ = nullptr;
  std::size_t byte_count_ = 0;
  std::size_t byte_capacity_ = 0;
  // While fixed_, every value is width_ bytes long and both offset pointers
  // are null. Otherwise the offsets, in one of the two forms (the other
  // pointer is null): offset r is where value r begins and offset r + 1
  // where it ends; offset 0 is 0, so it holds count_ + 1 entries.
  std::uint32_t* narrow_ = nullptr;
  std::uint64_t* wide_ = nullptr;
  std::size_t count_ = 0;
  std::size_t offset_capacity_ = 0;
  bool fixed_ = true;
  std::size_t width_ = 0;
  std::size_t narrow_limit_ = UINT32_MAX;
  // How many bytes the column can hold with its present buffer and narrow
  // offsets: the smaller of the capacity and the limit, 0 once wide.
  std::size_t narrow_room_ = 0;
};

inline std::string_view Column::operator[](std::size_t r) const {
  return visit([r](const auto& values) { return values[r]; });
}

// Always inlined, lambdas included, for the reason bytes.h gives at
// prefetch.
NATJOIN_ALWAYS_INLINE void Column::prefetch_offsets(std::size_t r) const {
  visit([r](const auto& values) NATJOIN_ALWAYS_INLINE_LAMBDA { values.prefetch_offsets(r); });
}

NATJOIN_ALWAYS_INLINE void Column::prefetch_bytes(std::size_t r) const {
  visit([r](const auto& values) NATJOIN_ALWAYS_INLINE_LAMBDA { values.prefetch_bytes(r); });
}

#endif  // NATJOIN_COLUMN_H_
