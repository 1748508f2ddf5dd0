// Lines from a descriptor that others read after us (a program's standard
// input, handed on to a child or left to the next reader): each line is
// consumed up to and including its line feed and not one byte further,
// without a system call per byte. One reader serves the descriptor for as
// long as it is read: what it looked at past a line serves the next lines.
//
// Contract
// - ReadLine gives the next line without its line feed: at most `keep` of its
//   bytes go into *line (replacing what it held), the rest are dropped and
//   *cut tells. A carriage return before the line feed stays in the line.
//   End of input, also in the middle of a line, and any read error give
//   false; the partial line is dropped.
// - Waiting: whenever nothing is there to read, the reader calls its wait
//   (given at construction; by default one that waits for the descriptor
//   without limit) and reads once the wait returns true. A wait that returns
//   false ends ReadLine with false at once, the partial line dropped as at
//   the end of input; gave_up() then tells. A non-blocking descriptor is
//   waited for the same way: "no bytes yet" (EAGAIN) is never the end.
// - Whatever the descriptor is, when ReadLine returns the descriptor has
//   given up exactly the bytes of the lines returned (and of a partial line
//   at the end): the next reader of it, in this process or another, starts
//   right after the last line feed taken.
// - How (chosen once, from the descriptor, at the first read):
//   - a pipe or FIFO: what is waiting is looked at without being taken
//     (duplicated into a private pipe with tee(2) and read from there), the
//     line end is found in it and exactly that much is moved out of the
//     input (spliced into the private pipe and dropped there), so a writer's
//     packets (a pipe in packet mode, where a read takes a whole packet) are
//     cut at the line end too; what was looked at beyond the line end serves
//     the next lines;
//   - a stream socket: the same with a peeking receive and a read;
//   - a regular file: a block is read and the offset set back to just past
//     the line end (the offset is shared with whoever shares the descriptor);
//   - anything else (a terminal, a device), or when the above cannot be set
//     up: one byte per read.
//   Interrupted calls are taken up again.
// - The object does not own the descriptor and never closes it; the private
//   pipe is its own, made at the first read, above the standard descriptors
//   0-2. Dropping the object loses nothing: what it looked at and did not
//   return is still in the descriptor.
// - Threading: one thread at a time, and nobody else may read the descriptor
//   while ReadLine runs. The wait runs on the reading thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace platform {

class LineInput {
 public:
  enum class Method { kUndecided, kPipePeek, kSocketPeek, kFileSeek, kByteByByte };

  // Waits until `fd` has something to read (bytes, its end, an error);
  // false gives the line up.
  using Wait = bool (*)(int fd);

  explicit LineInput(int fd, Wait wait = nullptr) noexcept;
  ~LineInput();
  LineInput(const LineInput&) = delete;
  LineInput& operator=(const LineInput&) = delete;

  bool ReadLine(std::size_t keep, std::string* line, bool* cut);

  // The last ReadLine gave false because the wait gave the line up.
  bool gave_up() const noexcept { return gave_up_; }
  // The way lines are read; kUndecided until the first ReadLine.
  Method method() const noexcept { return method_; }
  // One byte per read from now on, whatever the descriptor is.
  void ForceByteByByte() noexcept { method_ = Method::kByteByByte; }

 private:
  void Decide() noexcept;
  // Looks at what is waiting in the input into the look-ahead buffer,
  // waiting for it when there is nothing: bytes looked at (> 0), 0 at the
  // end of input, -1 on failure or when the wait gave up.
  long Peek() noexcept;
  // Moves `count` bytes that were looked at out of the input.
  bool Take(char* into, std::size_t count) noexcept;
  // The wait; false (and gave_up_ set) when it gives the line up.
  bool WaitForInput() noexcept;
  bool ReadPeeked(std::size_t keep, std::string* line, bool* cut);
  bool ReadFromFile(std::size_t keep, std::string* line, bool* cut);
  bool ReadBytes(std::size_t keep, std::string* line, bool* cut);

  int fd_;
  Wait wait_;
  bool gave_up_ = false;
  Method method_ = Method::kUndecided;
  int private_pipe_[2] = {-1, -1};
  std::unique_ptr<char[]> buffer_;
  // Bytes [begin_, end_) of buffer_ are the next bytes of the input, looked
  // at and not yet taken.
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace platform
