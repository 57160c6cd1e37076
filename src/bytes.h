#ifndef NATJOIN_BYTES_H_
#define NATJOIN_BYTES_H_

// Byte-level helpers for the hot loops: the reader, the columns, the row
// matcher and the printer.
//
// The padding contract. Every buffer that holds values (a column's bytes,
// the line reader's chunk, the printer's buffer) is followed by kValuePadding
// bytes of room that may be read, and written where the buffer is the
// destination. So a value, wherever it lies, may be read up to kValuePadding
// bytes past its first byte, and kValuePadding - 1 bytes past its end:
// short values are copied as one fixed-size move (copy_value), searched 16
// bytes at a time (find_byte) and read a word at a time (the matcher's short
// keys). The bytes in the room are never part of a value; what they hold is
// unspecified but initialised.

#include <algorithm>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

constexpr std::size_t kValuePadding = 16;

// Copies a value of size bytes (more than 0) from src to dst; src and dst
// keep the padding contract. A value of up to kValuePadding bytes, as most
// are, is copied as kValuePadding bytes, which is much quicker than a copy of
// any length.
inline void copy_value(char* dst, const char* src, std::size_t size) {
  if (size <= kValuePadding) {
    std::memcpy(dst, src, kValuePadding);
  } else {
    std::memcpy(dst, src, size);
  }
}

// Copies `size` bytes (at most 2 kValuePadding) from src to dst, reading
// and writing nothing past either's size bytes: overlapping moves of fixed
// sizes, for bytes that have no padding or none to spare. Each file has a
// copy of its own, as when the printer alone had it: its loops are laid
// out around it so.
static inline void copy_exactly(char* dst, const char* src, std::size_t size) {
  if (size > kValuePadding) {
    std::memcpy(dst, src, kValuePadding);
    std::memcpy(dst + size - kValuePadding, src + size - kValuePadding, kValuePadding);
  } else if (size >= 8) {
    std::memcpy(dst, src, 8);
    std::memcpy(dst + size - 8, src + size - 8, 8);
  } else if (size >= 4) {
    std::memcpy(dst, src, 4);
    std::memcpy(dst + size - 4, src + size - 4, 4);
  } else if (size != 0) {
    dst[0] = src[0];
    dst[size / 2] = src[size / 2];
    dst[size - 1] = src[size - 1];
  }
}

// The first byte equal to c in [from, end), or end. It looks at 16 bytes at
// a time, so [from, end) must keep the padding contract.
inline const char* find_byte(const char* from, const char* end, char c) {
#if defined(__SSE2__)
  const __m128i wanted = _mm_set1_epi8(c);
  for (; from < end; from += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    const auto hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, wanted)));
    if (hits != 0) return std::min(end, from + __builtin_ctz(hits));
  }
  return end;
#else
  const void* hit =
      from == end ? nullptr : std::memchr(from, c, static_cast<std::size_t>(end - from));
  return hit != nullptr ? static_cast<const char*>(hit) : end;
#endif
}

// Hot functions that their callers' loops take in whole, and lambdas the
// same (the attribute goes after the lambda's parameters).
#if defined(__GNUC__)
#define NATJOIN_ALWAYS_INLINE __attribute__((always_inline)) inline
#define NATJOIN_ALWAYS_INLINE_LAMBDA __attribute__((always_inline))
#else
#define NATJOIN_ALWAYS_INLINE inline
#define NATJOIN_ALWAYS_INLINE_LAMBDA
#endif

// Tells the compiler which way a test mostly goes, so that the likely way
// is laid out without a jump: the loops over values of many sizes, and
// over a narrow table's lines.
NATJOIN_ALWAYS_INLINE bool usually(bool condition) {
#if defined(__GNUC__)
  return __builtin_expect(condition, 1) != 0;
#else
  return condition;
#endif
}

// Hints that the memory at address will be read soon. GCC takes a
// function that does nothing but hint for one without effects, and drops
// the calls to it that it has not inlined first: this one, and every
// function built only on it, is always inlined.
NATJOIN_ALWAYS_INLINE void prefetch(const void* address) {
#if defined(__GNUC__)
  __builtin_prefetch(address);
#else
  (void)address;
#endif
}

// Rare paths kept out of their callers' loops, which stay small enough to
// keep their values in registers.
#if defined(__GNUC__)
#define NATJOIN_NEVER_INLINE __attribute__((noinline))
#else
#define NATJOIN_NEVER_INLINE
#endif

#endif  // NATJOIN_BYTES_H_
