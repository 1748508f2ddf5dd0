/*
 * Exercises the console helpers against real kernel objects: pipes serve as input and output, a
 * signalled thread provides the interrupted read, and a forked child shows how a process exits.
 * Signal handlers and the TZ variable belong to the whole process, so the tests that change them
 * put the former values back at their end.
 */
#include "platform/console.h"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fd), 0); }
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  // The -1 keeps the destructor from closing the same number twice, when it could already belong
  // to another descriptor.
  void CloseRead() { ::close(fd[0]), fd[0] = -1; }
  void CloseWrite() { ::close(fd[1]), fd[1] = -1; }
};

TEST(Console, ReadsOneByteAtATimeAndLeavesTheRest) {
  Pipe p;
  ASSERT_EQ(::write(p.fd[1], "ab\ncd", 5), 5);
  std::string line;
  char c = 0;
  while (platform::ReadOneByte(p.fd[0], &c) == platform::ByteRead::kByte && c != '\n') line += c;
  EXPECT_EQ(line, "ab");
  char rest[8] = {};
  // The loop consumed three of the five bytes, newline included; a helper that read ahead would
  // leave fewer than two here.
  EXPECT_EQ(::read(p.fd[0], rest, sizeof rest), 2);
  EXPECT_EQ(std::string(rest, 2), "cd");
}

TEST(Console, EndOfStreamAndReadErrorsAreTheEnd) {
  Pipe p;
  p.CloseWrite();
  char c = 0;
  EXPECT_EQ(platform::ReadOneByte(p.fd[0], &c), platform::ByteRead::kEnd);
  EXPECT_EQ(platform::ReadOneByte(-1, &c), platform::ByteRead::kEnd);
}

std::atomic<int> g_signals{0};
void CountSignal(int) { g_signals.fetch_add(1); }

// Signals delivered without SA_RESTART interrupt a blocked read; the read is
// taken up again instead of being reported as the end of input.
TEST(Console, InterruptedReadIsRetried) {
  struct sigaction action {}, old {};
  action.sa_handler = CountSignal;
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);
  g_signals = 0;

  Pipe p;
  std::atomic<int> outcome{-1};
  char c = 0;
  std::thread reader([&] {
    outcome = platform::ReadOneByte(p.fd[0], &c) == platform::ByteRead::kByte ? 1 : 0;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Counts handled signals, not sent ones, because signals of one kind that are still pending
  // merge into one.
  while (g_signals.load() < 20 && std::chrono::steady_clock::now() < deadline) {
    ::pthread_kill(reader.native_handle(), SIGUSR1);
    std::this_thread::yield();
  }
  EXPECT_EQ(outcome.load(), -1);  // still waiting for its byte
  ASSERT_EQ(::write(p.fd[1], "x", 1), 1);
  reader.join();
  EXPECT_EQ(outcome.load(), 1);
  EXPECT_EQ(c, 'x');
  ::sigaction(SIGUSR1, &old, nullptr);
}

TEST(Console, WritesEverythingAndReportsABrokenPipe) {
  Pipe p;
  const std::string big(1 << 20, 'z');
  std::string got;
  std::thread reader([&] {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(p.fd[0], buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<size_t>(n));
  });
  // One mebibyte exceeds a pipe's default capacity, so the write finishes only because the reader
  // thread drains it meanwhile.
  EXPECT_EQ(platform::WriteAll(p.fd[1], big.data(), big.size()), 0);
  // The reader's loop ends only at end of stream, so joining before this close would hang.
  p.CloseWrite();
  reader.join();
  EXPECT_EQ(got, big);

  // Must precede the write below: by default SIGPIPE would kill the test process before EPIPE
  // could be returned.
  platform::IgnoreBrokenPipe();
  Pipe q;
  q.CloseRead();
  EXPECT_EQ(platform::WriteAll(q.fd[1], "x", 1), EPIPE);
}

void MarkAtExit() { ::write(STDOUT_FILENO, "handler ran", 11); }

TEST(Console, ExitNowRunsNoExitHandlers) {
  Pipe p;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(p.fd[1], STDOUT_FILENO);
    ::atexit(MarkAtExit);
    platform::ExitNow(7);
  }
  // With the parent's copy closed, the read below returns 0 once the child is gone; a handler that
  // ran would make it 11.
  p.CloseWrite();
  char buffer[32];
  EXPECT_EQ(::read(p.fd[0], buffer, sizeof buffer), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(Console, LocalCalendarTimeFollowsTheProcessZone) {
  const char* old = ::getenv("TZ");
  // Copied because the setenv calls below may invalidate the pointer getenv returned.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  platform::CalendarTime t;
  ASSERT_TRUE(platform::LocalCalendarTime(1420070400 + 3723, &t));  // 2015-01-01 01:02:03 UTC, a Thursday
  EXPECT_EQ(t.year, 2015);
  EXPECT_EQ(t.month, 1);
  EXPECT_EQ(t.day, 1);
  EXPECT_EQ(t.hour, 1);
  EXPECT_EQ(t.minute, 2);
  EXPECT_EQ(t.second, 3);
  EXPECT_EQ(t.week_day, 4);
  EXPECT_EQ(t.year_day, 0);
  ::setenv("TZ", "XYZ-2", 1);  // two hours east of UTC
  ::tzset();
  // 23:00 UTC on 31 December 2014 plus two hours is 01:00 on 1 January 2015, so the year changes
  // too.
  ASSERT_TRUE(platform::LocalCalendarTime(1420070400 - 3600, &t));
  EXPECT_EQ(t.year, 2015);
  EXPECT_EQ(t.hour, 1);
  if (old != nullptr)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST(Console, ErrnoTextIsTheSystemText) {
  EXPECT_EQ(platform::ErrnoText(ENOENT), "No such file or directory");
  EXPECT_FALSE(platform::ErrnoText(99999).empty());
}

}  // namespace
