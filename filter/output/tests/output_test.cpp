#include <zepfilter/output.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <platform/control_signals.h>

namespace {

using zepfilter::Output;

// Many threads writing lines of different lengths (some longer than a pipe
// writes atomically) to one pipe: every line arrives whole and exactly once.
TEST(Output, ThreadsSharingOnePipeNeverInterleave) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string received;
  std::thread reader([&] {
    char buffer[8192];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<size_t>(n));
  });
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  {
    Output out(fds[1]);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&out, t] {
        for (int i = 0; i < kLines; ++i) {
          const std::string fill(static_cast<size_t>((i * 97 + t * 13) % 9000), static_cast<char>('a' + t));
          out.log_printf("q%d-%d ADDHEADER \"%s\"\n", t, i, fill.c_str());
        }
      });
    }
    for (std::thread& w : writers) w.join();
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  std::istringstream lines(received);
  std::string line;
  std::set<std::string> seen;
  while (std::getline(lines, line)) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "q%d-%d", &t, &i), 2) << line.substr(0, 40);
    const std::string fill(static_cast<size_t>((i * 97 + t * 13) % 9000), static_cast<char>('a' + t));
    ASSERT_EQ(line, "q" + std::to_string(t) + "-" + std::to_string(i) + " ADDHEADER \"" + fill + "\"");
    EXPECT_TRUE(seen.insert(line.substr(0, line.find(' '))).second);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

TEST(Output, DebugLinesOnlyWhenSwitchedOnAndPrefixed) {
  std::string text;
  Output out([&text](std::string_view piece) { text.append(piece); });
  out.debug_printf("waiting for the %s scan\n", "1st");
  EXPECT_EQ(text, "");
  out.set_debug(true);
  out.debug_printf("waiting for the %s scan\n", "1st");
  out.log_printf("%s INTF 3 PROD=ZEPR\n", "q7");
  EXPECT_EQ(text, "* waiting for the 1st scan\nq7 INTF 3 PROD=ZEPR\n");
}

TEST(Output, FormatsTextsOfAnyLength) {
  const std::string long_text(5000, 'x');
  EXPECT_EQ(zepfilter::FormatString("<%s>%d", long_text.c_str(), 42), "<" + long_text + ">42");
  EXPECT_EQ(zepfilter::FormatString("%3d|", 7), "  7|");
}

// A mail server that stops reading while a reply waits for room: the write
// waits as long as no stop came; after a stop it gives the server a grace,
// then gives that text up, and every later text goes at once (dropped), so
// the orderly end after a stop never hangs on the output.
TEST(Output, AfterAStopAFullOutputIsGivenUp) {
  ASSERT_EQ(platform::InstallControlSignals(), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int flags = ::fcntl(fds[1], F_GETFL);
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK), 0);
  const std::string block(4096, 'f');
  std::size_t filled = 0;
  for (ssize_t put; (put = ::write(fds[1], block.data(), block.size())) > 0;) filled += static_cast<std::size_t>(put);
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, flags), 0);
  auto read_some = [&] {
    char buffer[65536];
    const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
  };
  {
    Output out(fds[1], std::chrono::milliseconds(300));
    std::future<void> reply = std::async(std::launch::async, [&] { out.log_printf("q1 INTF 3 PROD=ZEPR\n"); });
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    std::string rest;
    if (reply.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the reply's write waited on after the stop";
      rest += read_some();  // lets it go
      reply.wait();
    }
    while (rest.size() < filled) {
      const std::string some = read_some();
      ASSERT_FALSE(some.empty());
      rest += some;
    }
    // There is room now: a text that still went out would be read here.
    out.log_printf("q2 INTF 3 PROD=ZEPR\n");
    ::close(fds[1]);
    rest += read_some();
    EXPECT_EQ(rest, std::string(filled, 'f'));
  }
  ::close(fds[0]);
  platform::RestoreControlSignals();
}

}  // namespace
