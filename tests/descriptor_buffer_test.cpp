// The stream buffer over a file descriptor: every byte once and in order,
// through small and large writes, interrupted and partial writes, and a
// failed write that sticks.

#include "descriptor_buffer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Bytes that differ from their neighbours, so that a chunk written twice,
// dropped or out of order shows.
std::string pattern(std::size_t size, std::size_t seed) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((seed + i * 7) % 251);
  return text;
}

std::string read_all(int descriptor) {
  std::string text;
  char chunk[1 << 16];
  ssize_t length;
  while ((length = read(descriptor, chunk, sizeof chunk)) > 0) {
    text.append(chunk, static_cast<std::size_t>(length));
  }
  return text;
}

// A scratch file, removed at the end.
class ScratchFile {
 public:
  ScratchFile() : path_(::testing::TempDir() + "descriptor_buffer_XXXXXX") {
    descriptor_ = mkstemp(path_.data());
  }
  ~ScratchFile() {
    close(descriptor_);
    unlink(path_.c_str());
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  int descriptor() const { return descriptor_; }
  std::string contents() const {
    lseek(descriptor_, 0, SEEK_SET);
    return read_all(descriptor_);
  }

 private:
  std::string path_;
  int descriptor_;
};

TEST(DescriptorBuffer, WritesEveryByteOnceInOrder) {
  struct Case {
    const char* name;
    std::size_t buffer_size;
    std::vector<std::size_t> writes;  // 1 is a single character
  };
  const Case cases[] = {
      {"characters fill the buffer many times", 64, std::vector<std::size_t>(1000, 1)},
      {"small writes around the buffer's size", 64, {10, 54, 1, 63, 64, 65, 3, 128}},
      {"large writes between small ones", 1 << 18, {5, 1 << 16, 1, 1, 65000, 20000, 7, 1 << 20}},
      {"writes just under and at the direct size", 1 << 18, {100, 16383, 16384, 16383, 1}},
      {"a small write that does not fit", 1 << 15, {30000, 5000, 12}},
      {"a buffer of one byte", 1, {1, 1, 5, 1, 300}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFile file;
    std::string expected;
    {
      DescriptorBuffer buffer(c.buffer_size, file.descriptor());
      std::ostream out(&buffer);
      for (std::size_t size : c.writes) {
        const std::string text = pattern(size, expected.size());
        if (size == 1) {
          out.put(text[0]);
        } else {
          out.write(text.data(), static_cast<std::streamsize>(text.size()));
        }
        expected += text;
      }
      out.flush();
      EXPECT_TRUE(out.good());
      EXPECT_EQ(buffer.error(), 0);
    }
    EXPECT_EQ(file.contents(), expected);
  }
}

extern "C" void ignore_signal(int /*signal_number*/) {}

// A pipe lets a signal interrupt a write that has moved only part of its
// bytes: the reader drains the pipe a little at a time and interrupts the
// writer, which cannot have finished while the rest exceeds what the pipe
// holds.
TEST(DescriptorBuffer, ResumesInterruptedAndPartialWrites) {
  struct sigaction action {};
  action.sa_handler = ignore_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the write returns early
  struct sigaction previous;
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const std::string head = pattern(100, 0);
  const std::string body = pattern(std::size_t{4} << 20, head.size());
  const pthread_t writer = pthread_self();
  std::string received;
  std::thread reader([&] {
    char chunk[4096];
    std::size_t next_signal = 1;
    ssize_t length;
    while ((length = read(ends[0], chunk, sizeof chunk)) > 0) {
      received.append(chunk, static_cast<std::size_t>(length));
      if (received.size() >= next_signal << 18 && received.size() < body.size() - (1 << 20)) {
        pthread_kill(writer, SIGUSR1);
        ++next_signal;
      }
    }
  });
  {
    DescriptorBuffer buffer(1 << 18, ends[1]);
    std::ostream out(&buffer);
    out << head;
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
    out.flush();
    EXPECT_TRUE(out.good());
    EXPECT_EQ(buffer.error(), 0);
  }
  close(ends[1]);
  reader.join();
  close(ends[0]);
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_TRUE(received == head + body) << "received " << received.size() << " bytes";
}

TEST(DescriptorBuffer, AFailedWriteSticks) {
  // A pipe that nobody reads takes what it holds and then refuses.
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_EQ(fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
  const std::string text = pattern(std::size_t{1} << 21, 0);
  DescriptorBuffer buffer(1 << 10, ends[1]);
  std::ostream out(&buffer);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  EXPECT_FALSE(out.good());
  EXPECT_EQ(buffer.error(), EAGAIN);

  // Room again, but nothing more may go out: a later byte would follow a
  // gap.
  ASSERT_EQ(fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
  const std::string taken = read_all(ends[0]);
  EXPECT_EQ(taken, text.substr(0, taken.size()));
  out.clear();
  out << "more";
  EXPECT_FALSE(out.good());
  EXPECT_FALSE(buffer.flush());
  EXPECT_EQ(buffer.error(), EAGAIN);
  char byte;
  EXPECT_EQ(read(ends[0], &byte, 1), -1);
  close(ends[0]);
  close(ends[1]);
}

TEST(DescriptorBuffer, KeepsTheErrorOfTheFailedWrite) {
  struct Case {
    const char* name;
    const char* path;  // null: no descriptor
    int error;
  };
  const Case cases[] = {
      {"a full device", "/dev/full", ENOSPC},
      {"no descriptor", nullptr, EBADF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int descriptor = c.path != nullptr ? open(c.path, O_WRONLY) : -1;
    if (c.path != nullptr) {
      ASSERT_GE(descriptor, 0);
    }
    DescriptorBuffer buffer(16, descriptor);
    std::ostream out(&buffer);
    out << "a few bytes";
    EXPECT_TRUE(out.good()) << "buffered, not yet written";
    out << " and more than the buffer holds";
    EXPECT_FALSE(out.good());
    EXPECT_EQ(buffer.error(), c.error);
    if (descriptor >= 0) close(descriptor);
  }
}

}  // namespace
