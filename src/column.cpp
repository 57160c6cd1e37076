/*
 * Resizes, copies and fills a packed column of strings, which moves from one width without offsets
 * to 32-bit and then 64-bit offsets, and goes back only when cleared. Values gathered from another
 * column are read through a view of its form, chosen once per call, and copied in tight loops. A
 * value that does not fit leaves the loop for push_back_padded, which grows or widens the buffers.
 * Buffer sizes are never stored but worked out from the capacities and from which offset pointer
 * is set, so the order in which those fields change matters throughout.
 */
#include "column.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

#include "buffers.h"

namespace {

// Doubling keeps the number of resizes low over many appends, and a large request is met in one
// step: capacity 100 gives 200 when 101 are needed and 500 when 500 are. The floor of 64 spares a
// new column its first small resizes.
std::size_t grown_capacity(std::size_t capacity, std::size_t needed) {
  return std::max({needed, capacity * 2, std::size_t{64}});
}

}  // namespace

Column::~Column() {
  if (bytes_ != nullptr) free_buffer(bytes_, byte_buffer_size());
  if (narrow_ != nullptr) free_buffer(narrow_, offset_buffer_size());
  if (wide_ != nullptr) free_buffer(wide_, offset_buffer_size());
}

// The copy gets room for the values held, not the source's spare capacity. It keeps the source's
// limit, so both widen at the same point.
Column::Column(const Column& other) : narrow_limit_(other.narrow_limit_) {
  // A column of empty values has no bytes to copy and needs no byte buffer.
  if (other.byte_count_ != 0) {
    set_byte_capacity(other.byte_count_);
    std::memcpy(bytes_, other.bytes_, other.byte_count_);
  }
  if (other.fixed_) {
    width_ = other.width_;
    byte_count_ = other.byte_count_;
    count_ = other.count_;
    return;
  }
  fixed_ = false;
  // Widening first, while this column has no offsets, makes an empty 64-bit table, so that
  // set_offset_capacity below resizes that one instead of making a narrow one.
  if (other.wide_ != nullptr) widen();
  set_offset_capacity(other.count_ + 1);
  if (other.wide_ != nullptr) {
    std::memcpy(wide_, other.wide_, (other.count_ + 1) * sizeof(std::uint64_t));
  } else {
    std::memcpy(narrow_, other.narrow_, (other.count_ + 1) * sizeof(std::uint32_t));
  }
  byte_count_ = other.byte_count_;
  count_ = other.count_;
}

Column& Column::operator=(const Column& other) {
  if (this != &other) {
    // If making the copy throws, this column still has its old values, since the swap comes after.
    Column copy(other);
    swap(copy);
  }
  return *this;
}

// The members start at their defaults, so the swap leaves other an empty column of one width with
// the default limit.
Column::Column(Column&& other) noexcept { swap(other); }

Column& Column::operator=(Column&& other) noexcept {
  if (this != &other) {
    // The old buffers end up in taken and are freed on leaving this block, rather than living on
    // in other.
    Column taken(std::move(other));
    swap(taken);
  }
  return *this;
}

void Column::swap(Column& other) noexcept {
  std::swap(bytes_, other.bytes_);
  std::swap(byte_count_, other.byte_count_);
  std::swap(byte_capacity_, other.byte_capacity_);
  std::swap(narrow_, other.narrow_);
  std::swap(wide_, other.wide_);
  std::swap(count_, other.count_);
  std::swap(offset_capacity_, other.offset_capacity_);
  std::swap(narrow_limit_, other.narrow_limit_);
  std::swap(narrow_room_, other.narrow_room_);
  std::swap(fixed_, other.fixed_);
  std::swap(width_, other.width_);
}

void Column::clear() {
  if (bytes_ != nullptr && byte_capacity_ > kKeptBytes) {
    free_buffer(bytes_, byte_buffer_size());
    bytes_ = nullptr;
    byte_capacity_ = 0;
  }
  // Both buffers are freed before the pointers and the capacity are reset, because
  // offset_buffer_size reads them.
  if (narrow_ != nullptr) free_buffer(narrow_, offset_buffer_size());
  if (wide_ != nullptr) free_buffer(wide_, offset_buffer_size());
  narrow_ = nullptr;
  wide_ = nullptr;
  offset_capacity_ = 0;
  byte_count_ = 0;
  count_ = 0;
  fixed_ = true;
  width_ = 0;
  // A column that was wide had no narrow room, so it is worked out anew from the buffer kept.
  narrow_room_ = std::min(byte_capacity_, narrow_limit_);
}

void Column::set_byte_capacity(std::size_t capacity) {
  std::size_t size = capacity + kValuePadding;
  // Without a buffer the old size must be given as 0, as byte_buffer_size would still count the
  // padding.
  bytes_ =
      static_cast<char*>(resize_buffer(bytes_, bytes_ == nullptr ? 0 : byte_buffer_size(), size));
  byte_capacity_ = size - kValuePadding;
  narrow_room_ = wide_ != nullptr ? 0 : std::min(byte_capacity_, narrow_limit_);
}

void Column::set_offset_capacity(std::size_t capacity) {
  const std::size_t old_size = offset_buffer_size();
  if (wide_ != nullptr) {
    std::size_t size = capacity * sizeof(std::uint64_t);
    wide_ = static_cast<std::uint64_t*>(resize_buffer(wide_, old_size, size));
    capacity = size / sizeof(std::uint64_t);
  } else {
    std::size_t size = capacity * sizeof(std::uint32_t);
    narrow_ = static_cast<std::uint32_t*>(resize_buffer(narrow_, old_size, size));
    capacity = size / sizeof(std::uint32_t);
  }
  // The first table needs its leading 0. The old capacity tells whether this is the first, so it
  // is replaced only afterwards.
  if (offset_capacity_ == 0) set_offset(0, 0);
  offset_capacity_ = capacity;
}

void Column::widen() {
  // Room for one more offset than held, as push_back is about to store it.
  const std::size_t capacity = std::max(offset_capacity_, count_ + 2);
  std::size_t size = capacity * sizeof(std::uint64_t);
  auto* wide = static_cast<std::uint64_t*>(resize_buffer(nullptr, 0, size));
  // A column coming from one width has values but no narrow table. Its capacity of 0 stops the
  // loop before narrow_ is read, and add_offsets fills in the offsets afterwards.
  for (std::size_t r = 0; r < offset_capacity_ && r <= count_; ++r) wide[r] = narrow_[r];
  if (offset_capacity_ == 0) wide[0] = 0;
  // This must run while wide_ is still null, or the size would be counted at 8 bytes an entry.
  if (narrow_ != nullptr) free_buffer(narrow_, offset_buffer_size());
  narrow_ = nullptr;
  wide_ = wide;
  narrow_room_ = 0;
  offset_capacity_ = size / sizeof(std::uint64_t);
}

void Column::add_offsets() {
  fixed_ = false;
  // Room for one more offset than held, as a value is about to be added.
  if (byte_count_ > narrow_limit_) {
    widen();
  } else {
    set_offset_capacity(grown_capacity(0, count_ + 2));
  }
  // Offset 0 is already stored by either branch. Three values of width 8 get 8, 16 and 24.
  for (std::size_t r = 1; r <= count_; ++r) set_offset(r, r * width_);
}

void Column::grow_bytes(std::size_t more) {
  set_byte_capacity(grown_capacity(byte_capacity_, byte_count_ + more));
}

void Column::grow_offsets(std::size_t more) {
  // One entry more than values: the leading 0.
  set_offset_capacity(grown_capacity(offset_capacity_, count_ + 1 + more));
}

// Grows to exactly what is asked, so repeated small calls may resize each time. Bytes held never
// exceed the capacity, so the subtraction cannot wrap.
void Column::reserve_more(std::size_t values, std::size_t bytes) {
  if (bytes > byte_capacity_ - byte_count_) set_byte_capacity(byte_count_ + bytes);
  if (!fixed_ && count_ + 1 + values > offset_capacity_) set_offset_capacity(count_ + 1 + values);
}

void Column::reserve_growing(std::size_t values, std::size_t bytes) {
  if (bytes > byte_capacity_ - byte_count_) grow_bytes(bytes);
  if (!fixed_ && count_ + 1 + values > offset_capacity_) grow_offsets(values);
}

std::uint64_t Column::growth_for(std::size_t values, std::size_t bytes) const {
  std::uint64_t growth = 0;
  if (bytes > byte_capacity_ - byte_count_) {
    growth += buffer_size_for(grown_capacity(byte_capacity_, byte_count_ + bytes) + kValuePadding);
  }
  if (count_ + 1 + values > offset_capacity_) {
    // With 63 values in 64 narrow entries, one more value needs 65 entries. The table doubles to
    // 128, counted as 512 bytes, or 1024 if the new bytes pass the limit.
    const std::size_t offset_size = wide_ != nullptr || byte_count_ + bytes > narrow_limit_ ? 8 : 4;
    growth += buffer_size_for(grown_capacity(offset_capacity_, count_ + 1 + values) * offset_size);
  }
  return growth;
}

// The capacities stay as they are, so later appends still count the released room as theirs.
void Column::release_unused() {
  if (bytes_ != nullptr) ::release_unused(bytes_, byte_count_ + kValuePadding, byte_buffer_size());
  if (narrow_ != nullptr) {
    ::release_unused(narrow_, (count_ + 1) * sizeof(std::uint32_t), offset_buffer_size());
  }
  if (wide_ != nullptr) {
    ::release_unused(wide_, (count_ + 1) * sizeof(std::uint64_t), offset_buffer_size());
  }
}

void Column::append_gather(const Column& source, const std::uint32_t* rows, std::size_t count) {
  // The average is rounded down and only an estimate: 10 bytes in 4 values give 2 each. Where it
  // falls short, gather_from grows the buffer on the way.
  const std::size_t average = source.empty() ? 0 : source.byte_count_ / source.count_;
  append_gather(source, rows, count, count * average);
}

void Column::append_gather(const Column& source, const std::uint32_t* rows, std::size_t count,
                           std::size_t gathered_bytes) {
  // An empty gather must not give this column a width or cost it its one-width form.
  if (count == 0) return;
  // The view points straight into source's buffers, so source must be another column: growing this
  // one may move its own.
  source.visit([&](const auto& from) { gather_from(from, rows, count, gathered_bytes); });
}

void Column::append_gather_from(const Column& source, std::size_t first, const std::uint32_t* rows,
                                std::size_t count, std::size_t bytes) {
  if (count == 0) return;
  source.visit_from(first, [&](const auto& from) { gather_from(from, rows, count, bytes); });
}

template <typename View>
void Column::gather_from(const View& from, const std::uint32_t* rows, std::size_t count,
                         std::size_t gathered_bytes) {
  // Rows are usually scattered over source, so fetches are started a few
  // values ahead: the offsets of one value, then the bytes of a nearer one,
  // whose offsets have arrived by then.
  constexpr std::size_t kOffsetsAhead = 16;
  constexpr std::size_t kBytesAhead = 8;
  if constexpr (View::kOneWidth) {
    if (fixed_ && (count_ == 0 || width_ == from.size(0))) {
      // Values of one width into a column of that width: bytes only.
      const std::size_t width = from.size(0);
      width_ = width;
      // Room is made before the write position is taken, since the buffer may move.
      reserve_more(count, count * width);
      char* at = bytes_ + byte_count_;
      for (std::size_t k = 0; k < count; ++k, at += width) {
        if (k + kBytesAhead < count) from.prefetch_bytes(rows[k + kBytesAhead]);
        if (width != 0) copy_value(at, from[rows[k]].data(), width);
      }
      byte_count_ += count * width;
      count_ += count;
      return;
    }
  }
  if (fixed_) add_offsets();
  // This follows add_offsets because reserve_more skips the offsets of a one-width column. It
  // makes room for all count offsets, which is why the loop below checks only the bytes.
  reserve_more(count, gathered_bytes);
  // While the offsets stay narrow, the column's state is kept in locals; a
  // value that needs more room or wider offsets goes through
  // push_back_padded, and once wide every value does.
  std::size_t k = 0;
  while (k < count) {
    if (wide_ != nullptr) {
      for (; k < count; ++k) {
        if (k + kOffsetsAhead < count) from.prefetch_offsets(rows[k + kOffsetsAhead]);
        if (k + kBytesAhead < count) from.prefetch_bytes(rows[k + kBytesAhead]);
        push_back_padded(from[rows[k]]);
      }
      return;
    }
    char* const bytes = bytes_;
    std::uint32_t* const offsets = narrow_;
    const std::size_t room = std::min(byte_capacity_, narrow_limit_);
    std::size_t used = byte_count_;
    std::size_t n = count_;
    for (; k < count; ++k) {
      if (k + kOffsetsAhead < count) from.prefetch_offsets(rows[k + kOffsetsAhead]);
      if (k + kBytesAhead < count) from.prefetch_bytes(rows[k + kBytesAhead]);
      const std::string_view value = from[rows[k]];
      // The value is left for the slow path, with k still on it. With room 100 and 95 used, a
      // value of 8 bytes stops here; if the capacity was the bound, it grows to at least 200 and
      // the next round reads the pointers afresh.
      if (value.size() > room - used) break;
      if (!value.empty()) copy_value(bytes + used, value.data(), value.size());
      used += value.size();
      offsets[++n] = static_cast<std::uint32_t>(used);
    }
    // The locals go back before push_back_padded runs, as it works on the members.
    byte_count_ = used;
    count_ = n;
    if (k < count) push_back_padded(from[rows[k++]]);
  }
}

void Column::store_spread(const Column& source, std::size_t first, const RowIndex* rows,
                          const RowIndex* positions, std::size_t count, std::size_t total,
                          std::size_t bytes) {
  source.visit_from(first, [&](const auto& from) {
    using View = std::decay_t<decltype(from)>;
    if constexpr (View::kOneWidth) {
      // With nothing taken there is no width to adopt, and the loops below store total empty
      // values.
      if (count != 0) {
        // Values of one width, and zero bytes of that width between them.
        const std::size_t width = from.size(0);
        width_ = width;
        reserve_more(total, total * width);
        if (width != 0) {
          // Values go to absolute places, which is why the column must be empty. For width 4,
          // total 5 and positions 1 and 3, 20 bytes are cleared and values written at bytes 4 and
          // 12.
          std::memset(bytes_, 0, total * width);
          for (std::size_t k = 0; k < count; ++k) {
            std::memcpy(bytes_ + positions[k] * width, from[rows[k]].data(), width);
          }
        }
        byte_count_ = total * width;
        count_ = total;
        return;
      }
    }
    if (fixed_) add_offsets();
    reserve_more(total, bytes);
    std::size_t place = 0;
    for (std::size_t k = 0; k < count; ++k) {
      // Positions must rise, since place only moves forward. Positions 1 and 3 of 5 give empty,
      // value, empty, value, and the last loop adds the final empty one.
      for (; place < positions[k]; ++place) push_back_padded(std::string_view());
      push_back_padded(from[rows[k]]);
      ++place;
    }
    for (; place < total; ++place) push_back_padded(std::string_view());
  });
}
