#include <zepfilter/request_line.h>

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace zepfilter;

TEST(RequestLine, ParseTable) {
  struct Row {
    const char* line;
    RequestKind kind;
    const char* seq;
    const char* rest;
    const char* path;
  };
  const Row rows[] = {
      {"", RequestKind::kMissingCommand, "", "", ""},
      {"q1", RequestKind::kMissingCommand, "q1", "", ""},
      {"q1 INTF", RequestKind::kIntf, "q1", "INTF", ""},
      {"q1 INTF 2", RequestKind::kIntf, "q1", "INTF 2", ""},
      {"q1 INTFX", RequestKind::kIntf, "q1", "INTFX", ""},
      {"q1    INTF", RequestKind::kIntf, "q1", "INTF", ""},
      {"q1 QUIT", RequestKind::kQuit, "q1", "QUIT", ""},
      {"q1 QUITTING", RequestKind::kQuit, "q1", "QUITTING", ""},
      {"q1 quit", RequestKind::kUnknown, "q1", "quit", ""},
      {"q1 QUI", RequestKind::kUnknown, "q1", "QUI", ""},
      {"q1 ", RequestKind::kUnknown, "q1", "", ""},
      {" INTF", RequestKind::kIntf, "", "INTF", ""},
      {"q1 FILE /q/a.msg", RequestKind::kFile, "q1", "FILE /q/a.msg", "/q/a.msg"},
      {"q1   FILE    /q/with space.msg ", RequestKind::kFile, "q1", "FILE    /q/with space.msg ",
       "/q/with space.msg "},
      {"q1 FILE   ", RequestKind::kFileWithoutPath, "q1", "FILE   ", ""},
      {"q1 FILE", RequestKind::kUnknown, "q1", "FILE", ""},
      {"q1 FILEX /q/a", RequestKind::kUnknown, "q1", "FILEX /q/a", ""},
      {"q1 file /q/a", RequestKind::kUnknown, "q1", "file /q/a", ""},
      {"q1 FILE /q/a\r", RequestKind::kFile, "q1", "FILE /q/a\r", "/q/a\r"},
      {"q1 FILE\t/q/a", RequestKind::kUnknown, "q1", "FILE\t/q/a", ""},
  };
  for (const Row& row : rows) {
    const Request r = parse_request_line(row.line);
    EXPECT_EQ(r.kind, row.kind) << row.line;
    EXPECT_EQ(r.seq, row.seq) << row.line;
    EXPECT_EQ(r.rest, row.rest) << row.line;
    EXPECT_EQ(r.path, row.path) << row.line;
  }
}

TEST(RequestLine, ReadsLinesCutsLongOnesAndDropsAPartialLast) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string input = "a\nb\r\n\n" + std::string(2000, 'x') + "\nlast\npartial";
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  platform::LineInput reader(fds[0]);
  RequestLine line;
  ASSERT_TRUE(read_request_line(reader, &line));
  EXPECT_EQ(line.text, "a");
  ASSERT_TRUE(read_request_line(reader, &line));
  EXPECT_EQ(line.text, "b\r");
  ASSERT_TRUE(read_request_line(reader, &line));
  EXPECT_EQ(line.text, "");
  EXPECT_FALSE(line.cut);
  ASSERT_TRUE(read_request_line(reader, &line));
  EXPECT_EQ(line.text, std::string(kRequestLineMax, 'x'));
  EXPECT_TRUE(line.cut);
  ASSERT_TRUE(read_request_line(reader, &line));
  EXPECT_EQ(line.text, "last");
  EXPECT_FALSE(line.cut);
  EXPECT_FALSE(read_request_line(reader, &line));  // the partial line is dropped
  ::close(fds[0]);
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

// One reader serves the input for as long as it is read: lines that came
// together are served from what it looked at once, about one read a line. A
// reader made afresh for each line looks at the input again for every line
// (and makes a private pipe for it): two reads a line and more.
TEST(RequestLine, OneReaderServesTheNextLinesFromWhatItLookedAt) {
  constexpr int kLines = 300;
  const std::string request = "q123456 FILE /var/spool/mailserver/queue/2026121400001234.msg.tmp.with.more.text";
  std::string text;
  for (int i = 0; i < kLines; ++i) text += request + "\n";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_LT(text.size(), 65536u);  // all of it waits in the pipe at once
  ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  platform::LineInput reader(fds[0]);
  RequestLine line;
  const std::uint64_t before = ReadCalls();
  for (int i = 0; i < kLines; ++i) {
    ASSERT_TRUE(read_request_line(reader, &line));
    ASSERT_EQ(line.text, request);
  }
  const std::uint64_t reads = ReadCalls() - before;
  EXPECT_LE(reads, kLines + kLines / 2) << reads << " reads for " << kLines << " lines";
  ::close(fds[1]);
  ::close(fds[0]);
}

}  // namespace
