#include <platform/trace_output.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(TraceOutputPlatform, LocalTimeIsACalendarTime) {
  platform::TraceLocalTime t{};
  ASSERT_TRUE(platform::CurrentLocalTime(&t));
  EXPECT_GE(t.year, 2020);
  EXPECT_GE(t.month, 1);
  EXPECT_LE(t.month, 12);
  EXPECT_GE(t.day, 1);
  EXPECT_LE(t.day, 31);
  EXPECT_LE(t.hour, 23);
  EXPECT_LE(t.minute, 59);
  EXPECT_LE(t.second, 60);
}

TEST(TraceOutputPlatform, ThreadIdsDifferBetweenThreads) {
  std::uint64_t mine = platform::TraceThreadId();
  std::uint64_t other = 0;
  std::thread([&] { other = platform::TraceThreadId(); }).join();
  EXPECT_NE(mine, 0u);
  EXPECT_NE(other, 0u);
  EXPECT_NE(mine, other);
  EXPECT_EQ(platform::TraceThreadId(), mine);
}

// The ids are remembered; the child of a fork has other ones and must not
// write its lines under its parent's.
TEST(TraceOutputPlatform, IdsAreTheCallersAlsoInAForkedChild) {
  EXPECT_EQ(platform::TraceProcessId(), static_cast<std::int64_t>(::getpid()));
  EXPECT_EQ(platform::TraceThreadId(), static_cast<std::uint64_t>(::syscall(SYS_gettid)));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool same = platform::TraceProcessId() == static_cast<std::int64_t>(::getpid()) &&
                      platform::TraceThreadId() == static_cast<std::uint64_t>(::syscall(SYS_gettid));
    ::_exit(same ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child wrote its parent's ids";
  EXPECT_EQ(platform::TraceProcessId(), static_cast<std::int64_t>(::getpid()));
}

// A module loaded after the start keeps a thread's thread-locals in a block
// made at the thread's first touch, which allocates. The child of a fork may
// not allocate: the allocator's lock may have been held by another thread of
// the parent at the fork. So the module's fork handler touches none of them
// on the forking thread, which never traced; the child learns its ids anew
// all the same.
TEST(TraceOutputPlatform, AForkedChildLearnsItsIdsWithoutAllocatingInTheForkHandler) {
  void* module = ::dlopen(TRACE_IDS_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << ::dlerror();
  using ThreadIdFn = std::uint64_t (*)();
  using ProcessIdFn = std::int64_t (*)();
  const auto threadId = reinterpret_cast<ThreadIdFn>(::dlsym(module, "platform_test_trace_thread_id"));
  const auto processId = reinterpret_cast<ProcessIdFn>(::dlsym(module, "platform_test_trace_process_id"));
  ASSERT_NE(threadId, nullptr);
  ASSERT_NE(processId, nullptr);
  // Another thread traces, which sets the module's fork handler up.
  std::int64_t parent = 0;
  std::thread([&] {
    threadId();
    parent = processId();
  }).join();
  ASSERT_EQ(parent, static_cast<std::int64_t>(::getpid()));
  void* block = reinterpret_cast<void*>(1);
  ASSERT_EQ(::dlinfo(module, RTLD_DI_TLS_DATA, &block), 0) << ::dlerror();
  ASSERT_EQ(block, nullptr) << "this thread has a block of the module's thread-locals already";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    block = reinterpret_cast<void*>(1);
    if (::dlinfo(module, RTLD_DI_TLS_DATA, &block) != 0 || block != nullptr) ::_exit(1);
    const bool learnt = processId() == static_cast<std::int64_t>(::getpid()) &&
                        threadId() == static_cast<std::uint64_t>(::syscall(SYS_gettid));
    ::_exit(learnt ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the fork handler made the forking thread's block in the child; "
                                        "2: the child took its parent's ids";
  EXPECT_EQ(processId(), static_cast<std::int64_t>(::getpid()));
  // The module stays: its fork handler is registered for the process's life.
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Lines of many threads arrive whole; a replaced file takes the lines that
// follow, and each line written meanwhile lands whole in one of the two.
TEST(TraceOutputPlatform, AppendFileKeepsLinesWholeAcrossThreadsAndReplacement) {
  char pattern[] = "/tmp/zep_append_XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string first = dir + "/a.log", second = dir + "/b.log";
  {
    std::ofstream(first) << "kept\n";
  }
  platform::AppendFile file;
  EXPECT_EQ(file.AppendLine("x", 1), EBADF);
  ASSERT_EQ(file.Open(first, false), 0);
  EXPECT_EQ(file.Size(), 5u);
  constexpr int kThreads = 4, kLines = 300;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&file, t] {
      for (int i = 0; i < kLines; ++i) {
        const std::string line = "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                                 std::string(static_cast<std::size_t>(i % 200), 'p');
        ASSERT_EQ(file.AppendLine(line.data(), line.size()), 0);
      }
    });
  ASSERT_EQ(file.Replace(second, true), 0);
  for (std::thread& w : writers) w.join();
  ASSERT_EQ(file.AppendLine("last", 4), 0);
  const std::string a = ReadAll(first), b = ReadAll(second);
  EXPECT_EQ(a.rfind("kept\n", 0), 0u);
  EXPECT_EQ(b.substr(b.size() - 5), "last\n");
  std::istringstream lines(a.substr(5) + b.substr(0, b.size() - 5));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(line, "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                        std::string(static_cast<std::size_t>(i % 200), 'p'));
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
  EXPECT_EQ(platform::AppendFile().Open(dir + "/missing/c.log", false), ENOENT);
  std::remove(first.c_str());
  std::remove(second.c_str());
  ::rmdir(dir.c_str());
}

TEST(TraceOutputPlatform, SystemLogAcceptsLinesBeforeAndAfterOpen) {
  // Nothing to read back portably; the calls must neither fail nor crash,
  // also with text that holds a percent sign and no terminating zero.
  const char text[] = {'5', '0', '%', ' ', 'd', 'o', 'n', 'e'};
  platform::SyslogWrite(platform::SyslogPriority::kDebug, text, sizeof text);
  platform::SyslogOpen("platform_tests");
  platform::SyslogWrite(platform::SyslogPriority::kError, text, sizeof text);
  platform::SyslogOpen(nullptr);
  platform::SyslogClose();
  platform::SyslogClose();
}

}  // namespace
