#ifndef NATJOIN_DESCRIPTOR_BUFFER_H_
#define NATJOIN_DESCRIPTOR_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <streambuf>
#include <vector>

// An output stream buffer that writes to a file descriptor.
//
// Small writes gather in one buffer of a fixed size; a large one (as the
// table printer hands over its 64 KiB chunks) goes to the descriptor
// together with whatever the buffer holds, in as few system calls as it
// takes. Interrupted and partial writes are resumed.
//
// On POSIX systems the bytes go out as they are, with writev(2), straight
// from the caller's memory. On Windows the descriptor is one of the C
// runtime's (from _open or _open_osfhandle), and the bytes go to its handle
// with WriteFile, every LF written as CRLF, as text mode writes text there
// (the runtime's own text or binary mode for the descriptor plays no part);
// a failed write's Windows error is kept as the errno that stands for it.
//
// The first failed write sticks: it keeps its errno (see error()), what was
// still buffered is dropped, and every later write and flush fails without
// touching the descriptor, so the output never holds a gap.
class DescriptorBuffer : public std::streambuf {
 public:
  // A buffer of `size` bytes (at least 1) that writes to `descriptor`,
  // which stays the caller's to close. A write fails with EBADF while there
  // is no descriptor (-1). Throws std::bad_alloc.
  explicit DescriptorBuffer(std::size_t size, int descriptor = -1);
  DescriptorBuffer(const DescriptorBuffer&) = delete;
  DescriptorBuffer& operator=(const DescriptorBuffer&) = delete;

  // Writes to `descriptor` from now on; call it while nothing is buffered.
  void set_descriptor(int descriptor) { descriptor_ = descriptor; }
  // Linux: from now on, every `bytes` bytes written start going to the disk
  // at once (sync_file_range), so that an fsync at the end has little left
  // to wait for; 0, the default, leaves that to the system. Elsewhere it
  // changes nothing.
  void start_write_back_every(std::size_t bytes) { write_back_every_ = bytes; }
  // Writes out what is buffered. False if this or any earlier write failed.
  bool flush();
  // The errno of the first failed write, or 0 while none has failed.
  int error() const { return error_; }

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* text, std::streamsize count) override;
  int sync() override;

 private:
  // Writes the buffered bytes, then `count` bytes from `text`, in as few
  // calls as the descriptor allows, and empties the buffer.
  bool write_out(const char* text, std::size_t count);

  // Starts the write-back of what has been written since the last time,
  // once that is write_back_every_ bytes or more.
  void count_written(std::size_t bytes);

  int descriptor_;
  std::vector<char> buffer_;
  int error_ = 0;
  std::size_t write_back_every_ = 0;
  // Where the file's bytes still to be written back start, and how many
  // have been written since.
  std::uint64_t write_back_start_ = 0;
  std::uint64_t not_written_back_ = 0;
};

#endif  // NATJOIN_DESCRIPTOR_BUFFER_H_
