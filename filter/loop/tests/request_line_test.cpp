#include <zepfilter/request_line.h>

#include <unistd.h>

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

TEST(RequestLine, ReadsLinesOneByteAtATime) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string input = "a\nb\r\n\n" + std::string(2000, 'x') + "\nlast\npartial";
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  RequestLine line;
  ASSERT_TRUE(read_request_line(fds[0], &line));
  EXPECT_EQ(line.text, "a");
  ASSERT_TRUE(read_request_line(fds[0], &line));
  EXPECT_EQ(line.text, "b\r");
  ASSERT_TRUE(read_request_line(fds[0], &line));
  EXPECT_EQ(line.text, "");
  EXPECT_FALSE(line.cut);
  ASSERT_TRUE(read_request_line(fds[0], &line));
  EXPECT_EQ(line.text, std::string(kRequestLineMax, 'x'));
  EXPECT_TRUE(line.cut);
  ASSERT_TRUE(read_request_line(fds[0], &line));
  EXPECT_EQ(line.text, "last");
  EXPECT_FALSE(line.cut);
  EXPECT_FALSE(read_request_line(fds[0], &line));  // the partial line is dropped
  ::close(fds[0]);
}

}  // namespace
