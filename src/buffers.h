#ifndef NATJOIN_BUFFERS_H_
#define NATJOIN_BUFFERS_H_

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

// Memory for the program's large arrays: table columns and the join's
// working lists.
//
// Every page a process takes from the system costs a page fault on its
// first use, and natjoin fills hundreds of megabytes for a table of a
// million rows. Small buffers are malloc blocks. Large ones (on Linux,
// outside sanitizer builds, whose checks need malloc) are mappings of their
// own, marked for transparent huge pages, where the system has them: one
// fault then brings in 2 MiB instead of 4 KiB. They grow with mremap, which
// neither copies the bytes nor touches a page before something is stored
// on it. There, malloc's heap is marked for huge pages too, as it grows,
// in steps of at least 16 MiB: a table of thousands of columns is
// thousands of small buffers, read a value of each in turn.

// Gives a buffer of `size` bytes (null and 0 for none) room for `wanted`
// bytes, keeping its contents up to the smaller of the two, and returns it;
// wanted becomes the buffer's real size, at least what was asked, which is
// what free_buffer must be told. Throws std::bad_alloc.
void* resize_buffer(void* block, std::size_t size, std::size_t& wanted);

// The real size of a buffer that resize_buffer makes for `wanted` bytes
// from none: what it takes of the address space.
std::size_t buffer_size_for(std::size_t wanted);

// Frees a buffer of `size` bytes (its real size, or the size a
// BufferAllocator was asked for).
void free_buffer(void* block, std::size_t size);

// Hands the pages of a buffer of `size` bytes (its real size) that lie
// wholly past its first `used` bytes back to the system; they read as zeros
// if touched again. A huge page of which only the start is used is split,
// so that a full buffer costs its bytes, not its bytes rounded up to 2 MiB.
// Does nothing for malloc blocks.
void release_unused(void* block, std::size_t used, std::size_t size);

// Hands the pages of a buffer of `size` bytes (its real size) that lie
// wholly within its bytes [from, to) back to the system; they read as zeros
// if touched again. Does nothing for malloc blocks.
void release_pages(void* block, std::size_t size, std::size_t from, std::size_t to);

template <typename Vector>
void release_unused(Vector& buffer) {
  using T = typename Vector::value_type;
  release_unused(buffer.data(), buffer.size() * sizeof(T), buffer.capacity() * sizeof(T));
}

// An allocator for std::vector that takes its memory from resize_buffer.
// Elements that resize() adds are default-initialised, not zeroed: numbers
// hold no set value until written.
template <typename T>
class BufferAllocator {
 public:
  using value_type = T;

  BufferAllocator() = default;
  template <typename U>
  explicit BufferAllocator(const BufferAllocator<U>& /*other*/) {}

  T* allocate(std::size_t n) {
    std::size_t size = n * sizeof(T);
    return static_cast<T*>(resize_buffer(nullptr, 0, size));
  }
  void deallocate(T* block, std::size_t n) { free_buffer(block, n * sizeof(T)); }

  // resize() leaves new elements default-initialised: the join's lists are
  // written in full right after, so zeroing them first would be wasted.
  template <typename U>
  void construct(U* place) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(place)) U;
  }
  template <typename U, typename... Args>
  void construct(U* place, Args&&... args) {
    ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
  }

  friend bool operator==(const BufferAllocator&, const BufferAllocator&) { return true; }
  friend bool operator!=(const BufferAllocator&, const BufferAllocator&) { return false; }
};

template <typename T>
using Buffer = std::vector<T, BufferAllocator<T>>;

#endif  // NATJOIN_BUFFERS_H_
