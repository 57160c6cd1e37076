// Buffers keep their contents through every change of size, from a few
// bytes to many megabytes and back, whichever kind of memory holds them.

#include "buffers.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

char pattern(std::size_t i) { return static_cast<char>((i * 131 + 7) % 251); }

TEST(Buffers, KeepContentsThroughEveryResize) {
  // Sizes on both sides of the point where buffers become mappings (1 MiB)
  // and of whole huge pages (2 MiB), growing and shrinking.
  const std::size_t kSizes[] = {100,       5000,       (1u << 20) - 1, 1u << 20, (3u << 19) + 5,
                                10u << 20, (2u << 20), 700000,         3u << 20, 64};
  void* block = nullptr;
  std::size_t size = 0;
  std::size_t filled = 0;
  for (const std::size_t wanted : kSizes) {
    SCOPED_TRACE(wanted);
    std::size_t real = wanted;
    block = resize_buffer(block, size, real);
    ASSERT_NE(block, nullptr);
    ASSERT_GE(real, wanted);
    char* bytes = static_cast<char*>(block);
    const std::size_t kept = filled < wanted ? filled : wanted;
    for (std::size_t i = 0; i < kept; ++i) ASSERT_EQ(bytes[i], pattern(i)) << "byte " << i;
    // The whole real size is usable.
    for (std::size_t i = kept; i < real; ++i) bytes[i] = pattern(i);
    size = real;
    filled = real;
  }
  free_buffer(block, size);
}

// Small buffers let go serve the next small ones: each must hold the
// whole size asked for, whatever size the buffer it was before had, and
// grow with its contents.
TEST(Buffers, SmallBuffersLetGoServeTheNextOnes) {
  const std::size_t kSizes[] = {1, 8, 17, 33, 63, 64, 2, 40};
  std::vector<void*> blocks;
  std::vector<std::size_t> sizes;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (const std::size_t wanted : kSizes) {
      std::size_t real = wanted;
      auto* bytes = static_cast<char*>(resize_buffer(nullptr, 0, real));
      ASSERT_GE(real, wanted);
      for (std::size_t i = 0; i < real; ++i) bytes[i] = pattern(i + wanted);
      blocks.push_back(bytes);
      sizes.push_back(real);
    }
    for (std::size_t k = 0; k < blocks.size(); ++k) {
      std::size_t real = 5000;
      auto* bytes = static_cast<char*>(resize_buffer(blocks[k], sizes[k], real));
      for (std::size_t i = 0; i < sizes[k]; ++i) ASSERT_EQ(bytes[i], pattern(i + kSizes[k]));
      // Let go at their small size, as a vector's buffer is.
      free_buffer(bytes, k % 2 == 0 ? real : sizes[k]);
    }
    blocks.clear();
    sizes.clear();
  }
}

TEST(Buffers, BackVectorsOfEverySize) {
  for (const std::size_t count : {std::size_t{10}, std::size_t{300000}, std::size_t{3000000}}) {
    SCOPED_TRACE(count);
    Buffer<std::uint32_t> values;
    for (std::size_t i = 0; i < count; ++i) values.push_back(static_cast<std::uint32_t>(i));
    Buffer<std::uint32_t> copy = values;
    values.assign(count / 2, 7);
    ASSERT_EQ(copy.size(), count);
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(copy[i], i);
    EXPECT_EQ(values.size(), count / 2);
  }
}

}  // namespace
