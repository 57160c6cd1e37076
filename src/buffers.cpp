#include "buffers.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NATJOIN_MALLOC_ONLY 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || !defined(__linux__)
#define NATJOIN_MALLOC_ONLY 1
#endif

#if !defined(NATJOIN_MALLOC_ONLY)
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#endif

namespace {

void* resize_malloc_block(void* block, std::size_t wanted) {
  // realloc of 0 bytes may free the block and give null.
  void* resized = std::realloc(block, std::max<std::size_t>(wanted, 1));
  if (resized == nullptr) throw std::bad_alloc();
  return resized;
}

#if !defined(NATJOIN_MALLOC_ONLY)

// Buffers of this many bytes or more are mappings.
constexpr std::size_t kMappedSize = std::size_t{1} << 20;
// A mapping's size is a multiple of the size of a huge page, which the
// system then places on huge page boundaries.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t mapped_size(std::size_t size) { return (size + kHugePage - 1) / kHugePage * kHugePage; }

void* map(std::size_t size) {
  void* address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (address == MAP_FAILED) throw std::bad_alloc();
#if defined(MADV_HUGEPAGE)
  // Only advice: where huge pages are off, nothing changes.
  madvise(address, size, MADV_HUGEPAGE);
#endif
  return address;
}

#endif

}  // namespace

#if defined(NATJOIN_MALLOC_ONLY)

void* resize_buffer(void* block, std::size_t /*size*/, std::size_t& wanted) {
  return resize_malloc_block(block, wanted);
}

std::size_t buffer_size_for(std::size_t wanted) { return wanted; }

void free_buffer(void* block, std::size_t /*size*/) { std::free(block); }

void release_unused(void* /*block*/, std::size_t /*used*/, std::size_t /*size*/) {}

void release_pages(void* /*block*/, std::size_t /*size*/, std::size_t /*from*/,
                   std::size_t /*to*/) {}

#else

namespace {

// The small blocks let go last, kept for the next small buffers: a job of
// a million small joins makes and drops a few short lists at each, and
// taking one from here costs a fraction of malloc and free. Every malloc
// block of resize_buffer holds at least kSmallBlock bytes, so any of them
// serves any request up to that size.
constexpr std::size_t kSmallBlock = 64;
class SmallBlocks {
 public:
  SmallBlocks() = default;
  SmallBlocks(const SmallBlocks&) = delete;
  SmallBlocks& operator=(const SmallBlocks&) = delete;
  // Blocks let go after this (by an object that outlives the thread's
  // own) are freed at once.
  ~SmallBlocks() {
    for (std::size_t i = 0; i < count_; ++i) std::free(blocks_[i]);
    count_ = 0;
    closed_ = true;
  }
  void* take() { return count_ != 0 ? blocks_[--count_] : nullptr; }
  // False when full or closed: the caller frees the block.
  bool keep(void* block) {
    if (count_ == kMost || closed_) return false;
    blocks_[count_++] = block;
    return true;
  }

 private:
  static constexpr std::size_t kMost = 16;
  void* blocks_[kMost] = {};
  std::size_t count_ = 0;
  bool closed_ = false;
};

thread_local SmallBlocks small_blocks;

// Small buffers come from malloc's heap, which grows at its top. A table
// of thousands of columns is thousands of them, and reading a value of
// each in turn touches as many pages, more than the processor keeps the
// addresses of while they are pages of 4 KiB. So the heap takes huge pages
// too: it grows kHeapStep at least beyond what is asked, and each time it
// has grown, its new whole huge pages are marked for them, before most of
// them are touched. Where huge pages are off, nothing changes.
void mark_heap_grown() {
#if defined(MADV_HUGEPAGE) && defined(M_TOP_PAD)
  constexpr std::size_t kHeapStep = std::size_t{16} << 20;
  // The huge page boundary from which the heap is still to be marked.
  static std::atomic<char*> unmarked{nullptr};
  char* const top = static_cast<char*>(sbrk(0));
  if (reinterpret_cast<std::intptr_t>(top) == -1) return;
  char* const end = top - reinterpret_cast<std::uintptr_t>(top) % kHugePage;
  char* const from = unmarked.load(std::memory_order_relaxed);
  if (from == nullptr) mallopt(M_TOP_PAD, static_cast<int>(kHeapStep));
  if (from != nullptr && end > from) {
    unmarked.store(end, std::memory_order_relaxed);
    madvise(from, static_cast<std::size_t>(end - from), MADV_HUGEPAGE);
  } else if (from == nullptr || end + kHugePage < from) {
    // The heap as first seen, or once it has given memory back: marked
    // from the boundary above its top.
    unmarked.store(end + kHugePage, std::memory_order_relaxed);
  }
#endif
}

void* resize_small_block(void* block, std::size_t wanted) {
  if (block == nullptr && wanted <= kSmallBlock) {
    if (void* kept = small_blocks.take()) return kept;
  }
  void* resized = resize_malloc_block(block, std::max(wanted, kSmallBlock));
  // Short lists hardly move the heap's top.
  constexpr std::size_t kHeapGrowth = 256;
  if (wanted >= kHeapGrowth) mark_heap_grown();
  return resized;
}

}  // namespace

void* resize_buffer(void* block, std::size_t size, std::size_t& wanted) {
  const bool mapped = size >= kMappedSize;
  if (!mapped && wanted < kMappedSize) return resize_small_block(block, wanted);
  if (wanted >= kMappedSize) wanted = mapped_size(wanted);
  if (mapped && wanted >= kMappedSize) {
    void* resized = mremap(block, size, wanted, MREMAP_MAYMOVE);
    if (resized == MAP_FAILED) throw std::bad_alloc();
    return resized;
  }
  // From one kind to the other: a new buffer and a copy.
  void* fresh = wanted >= kMappedSize ? map(wanted) : resize_small_block(nullptr, wanted);
  if (block != nullptr) std::memcpy(fresh, block, std::min(size, wanted));
  free_buffer(block, size);
  return fresh;
}

std::size_t buffer_size_for(std::size_t wanted) {
  return wanted >= kMappedSize ? mapped_size(wanted) : wanted;
}

void release_unused(void* block, std::size_t used, std::size_t size) {
  release_pages(block, size, used, mapped_size(size));
}

void release_pages(void* block, std::size_t size, std::size_t from, std::size_t to) {
  if (size < kMappedSize || block == nullptr) return;
  constexpr std::size_t kPage = 4096;
  from = (from + kPage - 1) / kPage * kPage;
  to = std::min(to, mapped_size(size)) / kPage * kPage;
  if (from < to) madvise(static_cast<char*>(block) + from, to - from, MADV_DONTNEED);
}

void free_buffer(void* block, std::size_t size) {
  if (size >= kMappedSize) {
    munmap(block, mapped_size(size));
  } else if (block != nullptr && (size > kSmallBlock || !small_blocks.keep(block))) {
    std::free(block);
  }
}

#endif
