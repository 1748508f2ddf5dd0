#include "platform/line_input.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using platform::LineInput;
using namespace std::string_literals;

constexpr std::size_t kKeep = 1043;

// An input of each kind the reader tells apart, holding `text`; the write
// end of a pipe or socket is closed after the text unless `keep_open`.
struct Input {
  enum Kind { kPipe, kSocket, kFile, kBytes };
  Kind kind;
  int read_fd = -1;
  int write_fd = -1;
  std::string file;

  Input(Kind k, const std::string& text, bool keep_open = false) : kind(k) {
    int fds[2] = {-1, -1};
    if (kind == kFile) {
      char pattern[] = "/tmp/zep_line_input_XXXXXX";
      const int fd = ::mkstemp(pattern);
      EXPECT_GE(fd, 0);
      file = pattern;
      EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
      ::close(fd);
      read_fd = ::open(pattern, O_RDONLY | O_CLOEXEC);
      return;
    }
    if (kind == kSocket) {
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    } else {
      EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    }
    read_fd = fds[0];
    write_fd = fds[1];
    Write(text);
    if (!keep_open) CloseWrite();
  }
  ~Input() {
    CloseWrite();
    if (read_fd >= 0) ::close(read_fd);
    if (!file.empty()) ::unlink(file.c_str());
  }
  void Write(const std::string& text) const {
    EXPECT_EQ(::write(write_fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void CloseWrite() {
    if (write_fd >= 0) ::close(write_fd);
    write_fd = -1;
  }
  LineInput::Method Expected() const {
    switch (kind) {
      case kPipe: return LineInput::Method::kPipePeek;
      case kSocket: return LineInput::Method::kSocketPeek;
      case kFile: return LineInput::Method::kFileSeek;
      case kBytes: return LineInput::Method::kByteByByte;
    }
    return LineInput::Method::kUndecided;
  }
  // Everything the next reader finds.
  std::string Rest() const {
    std::string rest;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(read_fd, buffer, sizeof buffer)) > 0) rest.append(buffer, static_cast<std::size_t>(got));
    return rest;
  }
};

const Input::Kind kKinds[] = {Input::kPipe, Input::kSocket, Input::kFile, Input::kBytes};

const char* Name(Input::Kind kind) {
  static const char* const names[] = {"pipe", "socket", "file", "bytes"};
  return names[kind];
}

// The read system calls this thread has made so far (the kernel's count).
std::uint64_t ReadCalls() {
  std::ifstream io("/proc/thread-self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "syscr:") return value;
  ADD_FAILURE() << "no read count in /proc/thread-self/io";
  return 0;
}

TEST(LineInput, EachKindGivesTheLinesAndLeavesEveryByteBehindTheLastOne) {
  const std::string lines = "a\nb\r\n\n" + std::string(2000, 'x') + "\nQUIT\n";
  const std::string behind = "behind the line\nand\0 more"s;
  for (Input::Kind kind : kKinds) {
    SCOPED_TRACE(Name(kind));
    Input input(kind, lines + behind);
    LineInput reader(input.read_fd);
    EXPECT_EQ(reader.method(), LineInput::Method::kUndecided);
    if (kind == Input::kBytes) reader.ForceByteByByte();
    std::string line;
    bool cut = true;
    ASSERT_TRUE(reader.ReadLine(kKeep, &line, &cut));
    EXPECT_EQ(reader.method(), input.Expected());
    EXPECT_EQ(line, "a");
    EXPECT_FALSE(cut);
    ASSERT_TRUE(reader.ReadLine(kKeep, &line, &cut));
    EXPECT_EQ(line, "b\r");
    ASSERT_TRUE(reader.ReadLine(kKeep, &line, &cut));
    EXPECT_EQ(line, "");
    ASSERT_TRUE(reader.ReadLine(kKeep, &line, &cut));
    EXPECT_EQ(line, std::string(kKeep, 'x'));
    EXPECT_TRUE(cut);
    ASSERT_TRUE(reader.ReadLine(kKeep, &line, &cut));
    EXPECT_EQ(line, "QUIT");
    EXPECT_FALSE(cut);
    EXPECT_EQ(input.Rest(), behind);
  }
}

TEST(LineInput, EndOfInputDropsThePartialLine) {
  for (Input::Kind kind : kKinds) {
    SCOPED_TRACE(Name(kind));
    Input input(kind, "whole\npartial");
    LineInput reader(input.read_fd);
    if (kind == Input::kBytes) reader.ForceByteByByte();
    std::string line;
    bool cut = false;
    ASSERT_TRUE(reader.ReadLine(kKeep, &line, &cut));
    EXPECT_EQ(line, "whole");
    EXPECT_FALSE(reader.ReadLine(kKeep, &line, &cut));
    EXPECT_EQ(line, "");
  }
  LineInput closed(-1);
  std::string line;
  bool cut = false;
  EXPECT_FALSE(closed.ReadLine(kKeep, &line, &cut));
  EXPECT_EQ(closed.method(), LineInput::Method::kByteByByte);
}

// A writer that sends a line in pieces: the reader looks at a part of it,
// takes it and waits for the rest, and still leaves what follows.
TEST(LineInput, LinesArrivingInPiecesAreJoined) {
  for (Input::Kind kind : {Input::kPipe, Input::kSocket}) {
    SCOPED_TRACE(Name(kind));
    Input input(kind, "", true);
    const std::string first = "q1 FILE /var/spool/queue/" + std::string(300, 'm') + ".msg";
    std::thread writer([&] {
      for (char c : first + "\nq2 QUIT\nleft") input.Write(std::string(1, c));
      input.CloseWrite();
    });
    LineInput reader(input.read_fd);
    std::string line;
    bool cut = true;
    EXPECT_TRUE(reader.ReadLine(kKeep, &line, &cut)) << "a pause in the line was taken for its end";
    EXPECT_EQ(line, first);
    EXPECT_TRUE(reader.ReadLine(kKeep, &line, &cut)) << "a pause in the line was taken for its end";
    EXPECT_EQ(line, "q2 QUIT");
    // Read to the end before the join: a reader that gave up early leaves
    // the writer waiting for room, and this lets it finish.
    const std::string rest = input.Rest();
    writer.join();
    EXPECT_EQ(rest, "left");
  }
}

// What the reader is for: a request line of about 80 bytes costs a few
// system calls, not one per byte.
TEST(LineInput, ALineCostsAFewReadsNotOnePerByte) {
  constexpr int kLines = 200;
  const std::string request = "q123456 FILE /var/spool/mailserver/queue/2026121400001234.msg.tmp.with.more.text";
  ASSERT_GE(request.size(), 80u);
  std::string text;
  for (int i = 0; i < kLines; ++i) text += request + "\n";
  text += "rest";
  for (Input::Kind kind : {Input::kPipe, Input::kSocket, Input::kFile}) {
    SCOPED_TRACE(Name(kind));
    Input input(kind, text);
    LineInput reader(input.read_fd);
    std::string line;
    bool cut = false;
    const std::uint64_t before = ReadCalls();
    for (int i = 0; i < kLines; ++i) {
      ASSERT_TRUE(reader.ReadLine(kKeep, &line, &cut));
      ASSERT_EQ(line, request);
    }
    const std::uint64_t reads = ReadCalls() - before;
    EXPECT_LE(reads, 2u * kLines) << reads << " reads for " << kLines << " lines";
    EXPECT_EQ(input.Rest(), "rest");
  }
}

// A non-blocking input has "no bytes yet" (EAGAIN) between the pieces of a
// line: the reader waits for the rest instead of taking it for the end.
TEST(LineInput, ANonBlockingInputIsWaitedForNotEnded) {
  for (Input::Kind kind : {Input::kPipe, Input::kSocket, Input::kBytes}) {
    SCOPED_TRACE(Name(kind));
    Input input(kind, "q1 INTF\nq2 IN", true);
    ASSERT_EQ(::fcntl(input.read_fd, F_SETFL, ::fcntl(input.read_fd, F_GETFL) | O_NONBLOCK), 0);
    LineInput reader(input.read_fd);
    if (kind == Input::kBytes) reader.ForceByteByByte();
    std::string line;
    bool cut = false;
    ASSERT_TRUE(reader.ReadLine(kKeep, &line, &cut));
    EXPECT_EQ(line, "q1 INTF");
    // The rest comes once the reader waits for it.
    std::thread writer([&] {
      input.Write("TF");
      input.Write("\nleft");
      input.CloseWrite();
    });
    EXPECT_TRUE(reader.ReadLine(kKeep, &line, &cut));
    EXPECT_EQ(line, "q2 INTF");
    EXPECT_FALSE(reader.gave_up());
    writer.join();
    EXPECT_EQ(input.Rest(), "left");
  }
}

// A pipe in packet mode: a read takes a whole packet and drops what it did
// not ask for. Lines that share a packet, and the bytes behind the last one,
// are all kept.
TEST(LineInput, APacketPipeKeepsTheRestOfEveryPacket) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_DIRECT | O_CLOEXEC), 0);
  const std::vector<std::string> packets = {"a\nbb\n", "c\n" + std::string(1500, 'x') + "\nd", "dd\npartial"};
  for (const std::string& packet : packets)
    ASSERT_EQ(::write(fds[1], packet.data(), packet.size()), static_cast<ssize_t>(packet.size()));
  ::close(fds[1]);
  std::vector<std::string> lines;
  {
    LineInput reader(fds[0]);
    std::string line;
    bool cut = false;
    while (lines.size() < 5 && reader.ReadLine(kKeep, &line, &cut)) lines.push_back(line);
    EXPECT_EQ(reader.method(), LineInput::Method::kPipePeek);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "bb", "c", std::string(kKeep, 'x'), "ddd"}));
  char rest[64] = {};
  EXPECT_EQ(::read(fds[0], rest, sizeof rest), 7);
  EXPECT_STREQ(rest, "partial");
  ::close(fds[0]);
}

// A wait that gives up ends ReadLine at once in the middle of a line (the
// partial line dropped, as at the end of input), and the reader tells why.
// It is asked only when nothing is there to read.
TEST(LineInput, AWaitThatGivesUpEndsTheLine) {
  static std::atomic<int> waits{0};
  static std::atomic<bool> give_up{false};
  auto wait = [](int) {
    ++waits;
    return !give_up.load();
  };
  for (Input::Kind kind : {Input::kPipe, Input::kSocket, Input::kBytes}) {
    SCOPED_TRACE(Name(kind));
    waits = 0;
    give_up = false;
    Input input(kind, "q1 INTF\nq2 INTF\nq3 IN", true);
    LineInput reader(input.read_fd, wait);
    if (kind == Input::kBytes) reader.ForceByteByByte();
    std::string line;
    bool cut = false;
    ASSERT_TRUE(reader.ReadLine(kKeep, &line, &cut));
    ASSERT_TRUE(reader.ReadLine(kKeep, &line, &cut));
    EXPECT_EQ(line, "q2 INTF");
    if (kind != Input::kBytes) {
      EXPECT_EQ(waits.load(), 0);  // the lines were there
    }
    give_up = true;
    std::future<bool> third = std::async(std::launch::async, [&] { return reader.ReadLine(kKeep, &line, &cut); });
    ASSERT_EQ(third.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the wait was not asked";
    EXPECT_FALSE(third.get());
    EXPECT_TRUE(reader.gave_up());
    EXPECT_EQ(line, "");
    // Asked again, the wait goes on: the line's rest comes, and the next
    // line is whole. (What was taken of the line given up is gone; one byte
    // per read asks the wait before each byte, so it took nothing.)
    give_up = false;
    input.Write("TF\nq4 INTF\n");
    EXPECT_TRUE(reader.ReadLine(kKeep, &line, &cut));
    EXPECT_FALSE(reader.gave_up());
    EXPECT_EQ(line, kind == Input::kBytes ? "q3 INTF" : "TF");
    EXPECT_TRUE(reader.ReadLine(kKeep, &line, &cut));
    EXPECT_EQ(line, "q4 INTF");
  }
}

// A program started with a standard descriptor closed: the reader's private
// pipe must not take it (the program would read its requests from it, or
// write its replies into it). Run in a child, which may close them.
TEST(LineInput, ThePrivatePipeNeverTakesAStandardDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_GT(fds[0], 2);
  ASSERT_EQ(::write(fds[1], "a\nb\n", 4), 4);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int fd = 0; fd <= 2; ++fd) ::close(fd);
    LineInput reader(fds[0]);
    std::string line;
    bool cut = false;
    if (!reader.ReadLine(kKeep, &line, &cut) || line != "a") ::_exit(2);
    for (int fd = 0; fd <= 2; ++fd)
      if (::fcntl(fd, F_GETFD) >= 0) ::_exit(10 + fd);
    if (!reader.ReadLine(kKeep, &line, &cut) || line != "b") ::_exit(3);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2, 3: the lines were not read; 10 + n: descriptor n was taken";
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
