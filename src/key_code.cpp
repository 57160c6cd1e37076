#if defined(_WIN32)
// rand_s is declared only if this comes before the first <stdlib.h>, which
// the header may pull in.
#define _CRT_RAND_S
#endif

#include "key_code.h"

#if defined(_WIN32)
#include <stdlib.h>
#elif defined(__linux__)
#include <sys/random.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

// Set by set_hash_for_tests.
std::optional<std::uint64_t> forced_hash;

// Reads `size` random bytes from /dev/urandom, where the system has one.
[[maybe_unused]] bool read_random_device(unsigned char* bytes, std::size_t size) {
  std::FILE* device = std::fopen("/dev/urandom", "rb");
  if (device == nullptr) return false;
  const bool read = std::fread(bytes, 1, size, device) == size;
  std::fclose(device);
  return read;
}

// Fills `size` bytes from the system's randomness; false when it has none
// to give.
bool read_system_random(unsigned char* bytes, std::size_t size) {
#if defined(_WIN32)
  for (std::size_t done = 0; done < size;) {
    unsigned int word = 0;
    if (rand_s(&word) != 0) return false;
    const std::size_t count = std::min(sizeof word, size - done);
    std::memcpy(bytes + done, &word, count);
    done += count;
  }
  return true;
#elif defined(__linux__)
  // Early in a boot, before the system has gathered its randomness,
  // getrandom would wait; it is told not to, and /dev/urandom gives what
  // there is at once.
  for (std::size_t done = 0; done < size;) {
    const auto got = getrandom(bytes + done, size - done, GRND_NONBLOCK);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return read_random_device(bytes, size);
    done += static_cast<std::size_t>(got);
  }
  return true;
#else
  return read_random_device(bytes, size);
#endif
}

HashKey make_hash_key() {
  unsigned char bytes[5 * sizeof(std::uint64_t)];
  std::uint64_t words[5];
  if (read_system_random(bytes, sizeof bytes)) {
    std::memcpy(words, bytes, sizeof words);
  } else {
    // No randomness from the system, which must not stop a join: take what
    // still differs between runs, where the stack lies (its address is
    // randomised on most systems) and the time, and spread it.
    const int on_stack = 0;
    std::uint64_t seed = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&on_stack)) ^
                         static_cast<std::uint64_t>(
                             std::chrono::high_resolution_clock::now().time_since_epoch().count());
    for (std::uint64_t& word : words) {
      seed += 0x9e3779b97f4a7c15u;
      word = mix(seed);
    }
  }
  return HashKey{words[0], words[1], words[2] | 1, words[3], words[4]};
}

}  // namespace

// Made once per process, on the first join.
const HashKey& process_hash_key() {
  static const HashKey key = make_hash_key();
  return key;
}

void set_hash_for_tests(std::optional<std::uint64_t> hash) { forced_hash = hash; }

const std::optional<std::uint64_t>& forced_hash_for_tests() { return forced_hash; }
