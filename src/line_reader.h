#ifndef NATJOIN_LINE_READER_H_
#define NATJOIN_LINE_READER_H_

// The lines of a job file, taken from a stream buffer in chunks of many lines
// instead of one by one.
//
// The line rule, for every line of a job (job line, headers, data lines): a
// line ends at a line feed, which is not part of it, and a carriage return
// right before that line feed belongs to the line break and is dropped with
// it. A carriage return anywhere else is data, and so is one that ends the
// input. The last line may end at the end of the input instead of a line
// feed.
//
// The reader owns its chunk: the bytes taken from the stream buffer and not
// yet handed out. Nothing else may read the stream buffer while the reader
// holds bytes; give_back returns them. A reader that is the stream's last
// takes more at a time instead: its large fills go from the file straight
// into the chunk, not through the stream buffer first.
//
// A line must lie whole in the chunk, so a very long line makes the chunk
// as long as the line. The chunk is a buffer of buffers.h, which grows in
// place where it is a mapping: a line costs its bytes once, not the sum of
// every size the chunk went through. Once the long line is handed out and
// the lines after it are short again, the chunk shrinks back, so that the
// memory goes to the tables.

#include <cstddef>
#include <streambuf>
#include <string_view>

#include "bytes.h"

class LineReader {
 public:
  // How the reader takes bytes from the stream buffer.
  enum class Taking {
    // Never more than the buffer holds, so that give_back can return what
    // was not handed out.
    kGivingBack,
    // As many as a fill wants, for a reader after which nothing reads the
    // stream: it gives nothing back.
    kToTheEnd,
  };

  // Throws std::bad_alloc.
  explicit LineReader(std::streambuf& source, Taking taking = Taking::kGivingBack);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line, without its line break. The view keeps the padding
  // contract of bytes.h and stays valid until the next call. False at the
  // end of the input, or when reading failed (see failed()); a line cut off
  // by a failed read is not handed out.
  bool next(std::string_view& line) {
    // The line handed out last is done with: a chunk that it made large
    // can shrink.
    if (capacity_ > kKeptChunk) shrink_chunk();
    for (;;) {
      // Bytes already searched in vain are not searched again: a very long
      // line costs one pass, however many fills it takes.
      const char* const data = chunk_;
      const char* const line_feed = find_byte(data + searched_, data + end_, '\n');
      if (line_feed != data + end_) {
        const char* begin = data + position_;
        std::size_t length = static_cast<std::size_t>(line_feed - begin);
        position_ += length + 1;
        searched_ = position_;
        if (length > 0 && begin[length - 1] == '\r') --length;
        line = std::string_view(begin, length);
        ++line_number_;
        // One test for the rare line that starts with a space or a tab (an
        // empty line's first byte is its line break, which is tested too).
        if (static_cast<unsigned char>(*begin) <= ' ') note_blank(line);
        // And one for a line that ends like a header.
        if (length != 0 && begin[length - 1] == ')') note_header_shape(line);
        return true;
      }
      searched_ = end_;
      if (!fill()) return last_line(line);
    }
  }

  // How many lines were handed out: the number of the last one, counting
  // from 1.
  std::size_t line_number() const { return line_number_; }
  // True once next() has found the end of the input.
  bool at_end() const { return at_end_; }
  // The number of the first line handed out that holds only spaces and
  // tabs, which looks empty but is not; 0 if there was none.
  std::size_t first_blank_line() const { return first_blank_line_; }
  // The number of the first line handed out that has the shape of a header,
  // NAME(...) with no comma in NAME, where a job holds a data line: not line
  // 1, the job line, nor the first line after it or after an empty line,
  // where a block may start; 0 if there was none. Such a line is most often
  // a header with no empty line before it.
  std::size_t first_header_shaped_data_line() const { return first_header_shaped_data_line_; }
  // The line where the block that holds that line starts (the first line
  // after the last empty line before it, or line 2); 0 if there is none.
  std::size_t header_shaped_line_block() const { return header_shaped_line_block_; }

  // True once the stream buffer failed to read (file buffers report that by
  // throwing); error_number() is errno as the failure left it.
  bool failed() const { return failed_; }
  int error_number() const { return error_number_; }

  // Hands the bytes not handed out back to the stream buffer, so that its
  // next reader starts right after the last line handed out. False if the
  // buffer refuses them, or if the reader takes kToTheEnd and holds bytes.
  // The reader can go on reading afterwards.
  bool give_back();

  // Hands back to the system the whole pages of `done`, a part of the line
  // handed out last that nothing will read again: the bytes already copied
  // out of a line of many megabytes, so that the line is not held twice
  // while its values are stored. Those bytes read as zeros afterwards.
  void release(std::string_view done);

 private:
  // A chunk that a long line made larger than this shrinks back to it.
  static constexpr std::size_t kKeptChunk = std::size_t{4} << 20;

  // Takes more bytes after those not handed out yet; false at the end of the
  // input or on a failed read.
  bool fill();
  // Remembers line, if it is empty or the first that holds spaces and tabs
  // and nothing else.
  void note_blank(std::string_view line);
  // Remembers line, which ends with ")", if it is the first data line with
  // the shape of a header.
  void note_header_shape(std::string_view line);
  // Moves the bytes not handed out yet, and the room after them, to the
  // start of the chunk.
  void move_to_front();
  // Gives the chunk room for `size` bytes, keeping its first end_; throws
  // std::bad_alloc for a size that the memory left cannot hold.
  void grow_chunk(std::size_t size);
  // Makes a large chunk kKeptChunk bytes long again once what it holds
  // past the lines handed out fits.
  void shrink_chunk();
  // At the end of the input: the bytes after the last line feed, if any, are
  // the last line, and its carriage return is data.
  bool last_line(std::string_view& line);

  std::streambuf& source_;
  Taking taking_;
  // Bytes taken from the stream buffer are chunk_[0, end_); then come at
  // least kValuePadding bytes of room, initialised (the capacity may be
  // larger; bytes past end_ + kValuePadding are never read).
  char* chunk_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t end_ = 0;
  // chunk_[position_, end_) is not handed out yet; chunk_[position_,
  // searched_) holds no line feed (position_ <= searched_ <= end_).
  std::size_t position_ = 0;
  std::size_t searched_ = 0;
  std::streamsize wanted_ = 4096;
  std::size_t line_number_ = 0;
  std::size_t first_blank_line_ = 0;
  // The job line counts as the empty line before the first block.
  std::size_t last_empty_line_ = 1;
  std::size_t first_header_shaped_data_line_ = 0;
  std::size_t header_shaped_line_block_ = 0;
  bool at_end_ = false;
  bool failed_ = false;
  int error_number_ = 0;
};

#endif  // NATJOIN_LINE_READER_H_
