// The stream buffer over a file descriptor: every byte once and in order,
// through small and large writes, interrupted and partial writes, a failed
// write that sticks, and on Windows every LF written as CRLF.

#include "descriptor_buffer.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <pthread.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "text_mode.h"

namespace {

// Bytes that differ from their neighbours, so that a chunk written twice,
// dropped or out of order shows. With `line_every`, every so many bytes is
// an LF, which a Windows file holds as two.
std::string pattern(std::size_t size, std::size_t seed, std::size_t line_every = 0) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    const bool line_feed = line_every > 0 && (seed + i) % line_every == 0;
    text[i] = line_feed ? '\n' : static_cast<char>((seed + i * 7) % 251);
  }
  return text;
}

std::string read_all(int descriptor) {
  std::string text;
  char chunk[1 << 16];
#if defined(_WIN32)
  int length;
  while ((length = _read(descriptor, chunk, sizeof chunk)) > 0) {
#else
  ssize_t length;
  while ((length = read(descriptor, chunk, sizeof chunk)) > 0) {
#endif
    text.append(chunk, static_cast<std::size_t>(length));
  }
  return text;
}

// A scratch file, removed at the end.
class ScratchFile {
 public:
#if defined(_WIN32)
  ScratchFile() {
    static int count = 0;
    path_ = (std::filesystem::temp_directory_path() /
             ("descriptor_buffer_" + std::to_string(GetCurrentProcessId()) + "_" +
              std::to_string(++count)))
                .string();
    descriptor_ =
        _open(path_.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
  }
  ~ScratchFile() {
    _close(descriptor_);
    _unlink(path_.c_str());
  }
#else
  ScratchFile() : path_(::testing::TempDir() + "descriptor_buffer_XXXXXX") {
    descriptor_ = mkstemp(path_.data());
  }
  ~ScratchFile() {
    close(descriptor_);
    unlink(path_.c_str());
  }
#endif
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  int descriptor() const { return descriptor_; }
  const std::string& path() const { return path_; }
  std::string contents() const {
#if defined(_WIN32)
    _lseek(descriptor_, 0, SEEK_SET);
#else
    lseek(descriptor_, 0, SEEK_SET);
#endif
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
    std::size_t line_every;           // see pattern()
  };
  const Case cases[] = {
      {"characters fill the buffer many times", 64, std::vector<std::size_t>(1000, 1), 0},
      {"small writes around the buffer's size", 64, {10, 54, 1, 63, 64, 65, 3, 128}, 0},
      {"large writes between small ones", 1 << 18, {5, 1 << 16, 1, 1, 65000, 20000, 7, 1 << 20}, 0},
      {"writes just under and at the direct size", 1 << 18, {100, 16383, 16384, 16383, 1}, 0},
      {"a small write that does not fit", 1 << 15, {30000, 5000, 12}, 0},
      {"a buffer of one byte", 1, {1, 1, 5, 1, 300}, 0},
      // On Windows these take twice their size, and LFs fall on every
      // boundary of the chunks that the CRLFs are made in.
      {"nothing but LFs", 64, {1, 1 << 15, 3, 1 << 16, 1}, 1},
      {"an LF every third byte", 1 << 18, {2, 1 << 16, 16384, 1, 100000}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFile file;
    ASSERT_GE(file.descriptor(), 0);
    std::string expected;
    {
      DescriptorBuffer buffer(c.buffer_size, file.descriptor());
      std::ostream out(&buffer);
      for (std::size_t size : c.writes) {
        const std::string text = pattern(size, expected.size(), c.line_every);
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
    EXPECT_TRUE(file.contents() == as_written(expected));
  }
}

// Only the LF changes: a CR is written as it stands, before an LF too, as
// text mode writes it.
TEST(DescriptorBuffer, WritesTextAsTheSystemWritesTextFiles) {
  struct Case {
    const char* name;
    const char* text;
    const char* posix;
    const char* windows;
  };
  const Case cases[] = {
      {"a line", "R(A int)\n", "R(A int)\n", "R(A int)\r\n"},
      {"empty lines", "\n\n", "\n\n", "\r\n\r\n"},
      {"a CR inside a value", "a\rb \n", "a\rb \n", "a\rb \r\n"},
      {"a CR before an LF", "x\r\n", "x\r\n", "x\r\r\n"},
      {"no line end", "1 2 ", "1 2 ", "1 2 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFile file;
    ASSERT_GE(file.descriptor(), 0);
    {
      DescriptorBuffer buffer(4, file.descriptor());
      std::ostream out(&buffer);
      out << c.text << std::flush;
      EXPECT_TRUE(out.good());
    }
#if defined(_WIN32)
    EXPECT_EQ(file.contents(), c.windows);
#else
    EXPECT_EQ(file.contents(), c.posix);
#endif
  }
}

#if !defined(_WIN32)
extern "C" void ignore_signal(int /*signal_number*/) {}

// A pipe lets a signal interrupt a write that has moved only part of its
// bytes: the reader drains the pipe a little at a time and interrupts the
// writer, which cannot have finished while the rest exceeds what the pipe
// holds. (Windows has no signals that interrupt a write.)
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
#endif

// A pipe that nobody reads takes what it holds and then refuses.
struct FullPipe {
  int reader = -1;  // -1 if no pipe could be made
  int writer = -1;
  FullPipe() {
#if defined(_WIN32)
    // Only a named pipe can refuse a write rather than wait.
    const std::wstring name =
        L"\\\\.\\pipe\\descriptor_buffer_test_" + std::to_wstring(GetCurrentProcessId());
    const HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND,
                                           PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_NOWAIT, 1,
                                           4096, 4096, 0, nullptr);
    if (server == INVALID_HANDLE_VALUE) return;
    const HANDLE client =
        CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
    if (client == INVALID_HANDLE_VALUE ||
        SetNamedPipeHandleState(client, &mode, nullptr, nullptr) == 0) {
      CloseHandle(server);
      return;
    }
    reader = _open_osfhandle(reinterpret_cast<std::intptr_t>(server), _O_RDONLY | _O_BINARY);
    writer = _open_osfhandle(reinterpret_cast<std::intptr_t>(client), _O_WRONLY | _O_BINARY);
#else
    int ends[2];
    if (pipe(ends) != 0) return;
    reader = ends[0];
    writer = ends[1];
    fcntl(writer, F_SETFL, O_NONBLOCK);
#endif
  }
  ~FullPipe() {
#if defined(_WIN32)
    _close(reader);
    _close(writer);
#else
    close(reader);
    close(writer);
#endif
  }
  FullPipe(const FullPipe&) = delete;
  FullPipe& operator=(const FullPipe&) = delete;

  // Everything the pipe holds, without waiting for more.
  std::string drain() const {
#if defined(_WIN32)
    return read_all(reader);  // in PIPE_NOWAIT mode, an empty pipe ends the read
#else
    fcntl(reader, F_SETFL, O_NONBLOCK);
    return read_all(reader);
#endif
  }
};

TEST(DescriptorBuffer, AFailedWriteSticks) {
  FullPipe pipe;
  ASSERT_GE(pipe.writer, 0);
  const std::string text = pattern(std::size_t{1} << 21, 0);
  DescriptorBuffer buffer(1 << 10, pipe.writer);
  std::ostream out(&buffer);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  EXPECT_FALSE(out.good());
  EXPECT_EQ(buffer.error(), EAGAIN);

  // Room again, but nothing more may go out: a later byte would follow a
  // gap.
  const std::string taken = pipe.drain();
  EXPECT_TRUE(taken == as_written(text).substr(0, taken.size()));
  out.clear();
  out << "more";
  EXPECT_FALSE(out.good());
  EXPECT_FALSE(buffer.flush());
  EXPECT_EQ(buffer.error(), EAGAIN);
  EXPECT_EQ(pipe.drain(), "");
}

TEST(DescriptorBuffer, KeepsTheErrorOfTheFailedWrite) {
  struct Case {
    const char* name;
    bool read_only;    // a scratch file open for reading only
    const char* path;  // or this file, opened for writing; neither: no descriptor
    int error;
  };
  const Case cases[] = {
#if defined(_WIN32)
    {"a file open for reading only", true, nullptr, EACCES},
#else
    {"a full device", false, "/dev/full", ENOSPC},
#endif
    {"no descriptor", false, nullptr, EBADF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFile scratch;
    int descriptor = -1;
#if defined(_WIN32)
    if (c.read_only) descriptor = _open(scratch.path().c_str(), _O_RDONLY | _O_BINARY);
#else
    if (c.path != nullptr) descriptor = open(c.path, O_WRONLY);
#endif
    if (c.read_only || c.path != nullptr) {
      ASSERT_GE(descriptor, 0);
    }
    DescriptorBuffer buffer(16, descriptor);
    std::ostream out(&buffer);
    out << "a few bytes";
    EXPECT_TRUE(out.good()) << "buffered, not yet written";
    out << " and more than the buffer holds";
    EXPECT_FALSE(out.good());
    EXPECT_EQ(buffer.error(), c.error);
#if defined(_WIN32)
    if (descriptor >= 0) _close(descriptor);
#else
    if (descriptor >= 0) close(descriptor);
#endif
  }
}

}  // namespace
