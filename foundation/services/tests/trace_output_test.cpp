// The tracer, its control interface and the output objects of the services
// library, driven as the trace manager drives them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <yra/interface_query.h>
#include <yra/trace_output.h>
#include <yra/testing/capture_sink.h>
#include <yra/trace_stream.h>

#include "services_fixture.h"

namespace {

namespace fs = std::filesystem;

using yra_testing::CaptureSink;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TraceOutput : public test::ServicesFixture {
 protected:
  void SetUp() override {
    ServicesFixture::SetUp();
    tracer = Get<yra::ITracer>();
    ASSERT_EQ(tracer->QueryInterface(yra::ITraceControl::kIid, control.put_void()), 0);
    dir = fs::temp_directory_path() / ("yra_trace_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    if (control) control->SetSink(nullptr);
    control.reset();
    tracer.reset();
    ServicesFixture::TearDown();
    fs::remove_all(dir);
  }
  template <class T>
  yra::ref_ptr<T> Make(yra::clsid_t clsid) {
    yra::ref_ptr<T> p;
    EXPECT_EQ(yra::CreateObjectFromModule(root.Module(), Locator(), T::kIid, clsid, p.put_void()), 0);
    return p;
  }
  void Trace(std::int32_t level, const std::string& text) {
    yra::TraceRecord record(tracer.get(), level);
    if (!record) return;
    yra::TraceStream s(record);
    s << text;
    s.Commit();
  }
  // A size-limited file in the test folder, appending.
  yra::ref_ptr<yra::ITraceSink> SizeLimitedSink(const char16_t* base, std::uint64_t limit, std::uint32_t backups) {
    auto factory = Make<yra::IRotatingFileSinkFactory>(yra::IRotatingFileSinkFactory::kClassId);
    yra::RotatingFileSinkParams params{};
    params.baseName = yra::string16_t(base);
    std::u16string folder = dir.u16string();
    params.folder = yra::string16_t(folder.c_str());
    params.sizeLimit = limit;
    params.maxBackups = backups;
    params.append = 1;
    yra::ref_ptr<yra::ITraceSink> sink;
    EXPECT_EQ(factory->Create(&params, sink.put()), 0);
    return sink;
  }
  yra::ref_ptr<yra::ITraceSink> FileSink(const fs::path& path) {
    auto factory = Make<yra::IFileSinkFactory>(yra::IFileSinkFactory::kClassId);
    std::u16string wide = path.u16string();
    yra::ref_ptr<yra::ITraceSink> sink;
    EXPECT_EQ(factory->Create(wide.c_str(), sink.put()), 0);
    return sink;
  }

  // Outlives every test body: the tracer may still hold it until TearDown.
  CaptureSink capture;
  yra::ref_ptr<yra::ITracer> tracer;
  yra::ref_ptr<yra::ITraceControl> control;
  fs::path dir;
};

TEST_F(TraceOutput, KeepsRecordsUpToTheLevel) {
  CaptureSink& sink = capture;
  ASSERT_EQ(control->SetSink(&sink), 0);
  ASSERT_EQ(control->SetLevel(700), 0);
  Trace(300, "error");
  Trace(700, "info");
  Trace(800, "debug");
  EXPECT_EQ(sink.Lines(), (std::vector<std::string>{"error", "info"}));
  EXPECT_EQ(sink.Levels(), (std::vector<std::int32_t>{300, 700}));

  yra::ref_ptr<yra::ITraceSink> installed;
  ASSERT_EQ(control->GetSink(installed.put()), 0);
  EXPECT_EQ(installed.get(), &sink);
  installed.reset();

  ASSERT_EQ(control->SetSink(nullptr), 0);
  EXPECT_EQ(sink.refs, 1u);
  Trace(300, "gone");
  EXPECT_EQ(sink.Lines().size(), 2u);
}

TEST_F(TraceOutput, GrowthKeepsTheTextAndIgnoresTheLevel) {
  CaptureSink& sink = capture;
  control->SetSink(&sink);
  control->SetLevel(300);
  std::string big(5000, 'q');
  Trace(300, big);
  ASSERT_EQ(sink.Lines().size(), 1u);
  EXPECT_EQ(sink.Lines()[0], big);
}

TEST_F(TraceOutput, FormatterPrefixesLines) {
  CaptureSink& sink = capture;
  auto formatter = Make<yra::ITraceFormatter>(yra::ITraceFormatter::kClassId);
  ASSERT_EQ(formatter->SetFormat("%Y-%m-%d-%X\t%p\tZEPSDK\t%I\t"), 0);
  ASSERT_EQ(formatter->SetNext(&sink), 0);
  auto as_sink = yra::ref_ptr<yra::ITraceSink>::adopt(
      yra::QueryInterfaceCast<yra::ITraceSink>(formatter.get(), __LINE__));
  control->SetSink(as_sink.get());
  control->SetLevel(1000);
  Trace(700, "API CALL: ZEP_Update");
  ASSERT_EQ(sink.Lines().size(), 1u);
  std::regex expected(R"(\d{4}-\d{2}-\d{2}-\d{2}:\d{2}:\d{2}\t)" + std::to_string(::getpid()) +
                      R"(\tZEPSDK\t\d+\tAPI CALL: ZEP_Update)");
  EXPECT_TRUE(std::regex_match(sink.Lines()[0], expected)) << sink.Lines()[0];

  char buffer[64];
  std::size_t length = 0;
  EXPECT_EQ(formatter->GetFormat(buffer, sizeof buffer, &length), 0);
  EXPECT_EQ(std::string(buffer), "%Y-%m-%d-%X\t%p\tZEPSDK\t%I\t");
  EXPECT_EQ(length, 25u);
  EXPECT_EQ(formatter->GetFormat(buffer, 10, &length), yra::kBufferTooSmall);
  yra::ref_ptr<yra::ITraceSink> next;
  EXPECT_EQ(formatter->GetNext(next.put()), 0);
  EXPECT_EQ(next.get(), &sink);
}

TEST_F(TraceOutput, FormatterTokens) {
  CaptureSink& sink = capture;
  auto formatter = Make<yra::ITraceFormatter>(yra::ITraceFormatter::kClassId);
  formatter->SetNext(&sink);
  yra::ref_ptr<yra::ITraceSink> as_sink;
  ASSERT_EQ(formatter->QueryInterface(yra::ITraceSink::kIid, as_sink.put_void()), 0);
  struct { const char* format; const char* expected; } cases[] = {
      {"", "x"},
      {"100%% ", "100% x"},
      {"%q|", "%q|x"},
      {"%", "%x"},
  };
  for (auto& c : cases) {
    sink.Clear();
    formatter->SetFormat(c.format);
    as_sink->Write(700, "x", 1);
    ASSERT_EQ(sink.Lines().size(), 1u);
    EXPECT_EQ(sink.Lines()[0], c.expected) << c.format;
  }
  EXPECT_EQ(formatter->SetFormat(nullptr), yra::kInvalidArgument);
}

TEST_F(TraceOutput, PlainFileAppendsLines) {
  fs::path path = dir / "zep_1234.log";
  auto sink = FileSink(path);
  ASSERT_TRUE(sink);
  control->SetSink(sink.get());
  control->SetLevel(800);
  Trace(300, "one");
  Trace(800, "two");
  EXPECT_EQ(ReadFile(path), "one\ntwo\n");
  control->SetSink(nullptr);
  sink.reset();
  // A new sink on the same file continues it.
  sink = FileSink(path);
  sink->Write(700, "three", 5);
  EXPECT_EQ(ReadFile(path), "one\ntwo\nthree\n");
}

TEST_F(TraceOutput, FileInMissingFolderFails) {
  auto factory = Make<yra::IFileSinkFactory>(yra::IFileSinkFactory::kClassId);
  std::u16string wide = (dir / "missing" / "x.log").u16string();
  yra::ref_ptr<yra::ITraceSink> sink;
  EXPECT_EQ(factory->Create(wide.c_str(), sink.put()), yra::kPlatformPathNotFound);
  EXPECT_FALSE(sink);
  EXPECT_EQ(factory->Create(nullptr, sink.put()), yra::kInvalidArgument);
}

TEST_F(TraceOutput, SizeLimitedFileRotates) {
  yra::ref_ptr<yra::ITraceSink> sink = SizeLimitedSink(u"zep_1234", 20, 2);
  ASSERT_TRUE(sink);
  // Each line is 10 bytes with its ending: two fit in 20 bytes.
  for (const char* line : {"aaaaaaaaa", "bbbbbbbbb", "ccccccccc", "ddddddddd", "eeeeeeeee", "fffffffff",
                           "ggggggggg"}) {
    ASSERT_EQ(sink->Write(700, line, 9), 0);
  }
  EXPECT_EQ(ReadFile(dir / "zep_1234.log"), "ggggggggg\n");
  EXPECT_EQ(ReadFile(dir / "zep_1234.1.log"), "eeeeeeeee\nfffffffff\n");
  EXPECT_EQ(ReadFile(dir / "zep_1234.2.log"), "ccccccccc\nddddddddd\n");
  EXPECT_FALSE(fs::exists(dir / "zep_1234.3.log"));
}

// Many threads write to a small size-limited file: every line arrives whole
// in exactly one of the files, and no file passes its limit by more than the
// lines that were being written while it was renamed.
TEST_F(TraceOutput, SizeLimitedFileRotatesUnderManyWriters) {
  constexpr std::size_t kLimit = 2000;
  yra::ref_ptr<yra::ITraceSink> sink = SizeLimitedSink(u"zep_mt", kLimit, 100);
  ASSERT_TRUE(sink);
  constexpr int kThreads = 4, kLines = 250;
  auto text = [](int t, int i) { return "writer " + std::to_string(t) + " line " + std::to_string(i); };
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        const std::string line = text(t, i);
        ASSERT_EQ(sink->Write(700, line.data(), line.size()), 0);
      }
    });
  for (std::thread& w : writers) w.join();
  std::vector<std::string> seen;
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    ++files;
    const std::string content = ReadFile(entry.path());
    EXPECT_LE(content.size(), kLimit + kThreads * text(0, kLines).size() + kThreads) << entry.path();
    EXPECT_EQ(content.back(), '\n') << entry.path();
    std::istringstream in(content);
    for (std::string line; std::getline(in, line);) seen.push_back(line);
  }
  EXPECT_GE(files, 8);
  EXPECT_FALSE(fs::exists(dir / "zep_mt.101.log"));
  std::vector<std::string> expected;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kLines; ++i) expected.push_back(text(t, i));
  std::sort(seen.begin(), seen.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected);
}

// The kernel's record of what a thread is blocked in: the number of the
// system call, or "running".
std::string BlockedIn(pid_t thread) {
  std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/syscall");
  std::string call;
  in >> call;
  return call;
}

// Puts `replacement` behind the descriptor of this process that has the
// file at `path` open; false when none has.
bool SwapDescriptorOf(const fs::path& path, int replacement) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) != path) continue;
    const int fd = std::stoi(entry.path().filename().string());
    return ::dup3(replacement, fd, O_CLOEXEC) == fd;
  }
  return false;
}

// A line whose write has to wait (a pipe without room for it) holds up no
// other thread's line: the file sink takes no lock around its write. The
// sink never opens a FIFO at its name (it replaces one by a file), so the
// pipe is put behind the descriptor of its file. The pipe keeps one page;
// the first line leaves a little room in it, which the second, long line
// does not fit and the third, short one does.
TEST_F(TraceOutput, ALineThatWaitsToBeWrittenHoldsUpNoOtherLine) {
  const fs::path fifo = dir / "slow.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const long page = ::sysconf(_SC_PAGESIZE);
  ASSERT_GE(::fcntl(reader, F_SETPIPE_SZ, static_cast<int>(page)), page);
  ASSERT_EQ(::fcntl(reader, F_GETPIPE_SZ), page);
  const fs::path log = dir / "slow.log";
  auto sink = FileSink(log);
  ASSERT_TRUE(sink);
  {
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const bool swapped = SwapDescriptorOf(log, writer);
    ::close(writer);
    ASSERT_TRUE(swapped);
  }
  const std::string fill(static_cast<std::size_t>(page) - 100, 'f');
  ASSERT_EQ(sink->Write(700, fill.data(), fill.size()), 0);

  std::mutex m;
  std::condition_variable changed;
  bool long_done = false, short_done = false;
  std::atomic<pid_t> long_thread{0};
  const std::string long_line(200, 'l');
  std::thread long_writer([&] {
    long_thread = static_cast<pid_t>(::syscall(SYS_gettid));
    EXPECT_EQ(sink->Write(700, long_line.data(), long_line.size()), 0);
    std::lock_guard<std::mutex> hold(m);
    long_done = true;
    changed.notify_all();
  });
  // Until the long line waits inside its write.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool waiting = false;
  while (!waiting && std::chrono::steady_clock::now() < deadline) {
    const pid_t t = long_thread.load();
    const std::string call = t != 0 ? BlockedIn(t) : "";
    waiting = call == std::to_string(SYS_write) || call == std::to_string(SYS_writev);
    if (!waiting) std::this_thread::yield();
  }
  EXPECT_TRUE(waiting);
  std::thread short_writer([&] {
    EXPECT_EQ(sink->Write(700, "short", 5), 0);
    std::lock_guard<std::mutex> hold(m);
    short_done = true;
    changed.notify_all();
  });
  {
    std::unique_lock<std::mutex> hold(m);
    EXPECT_TRUE(changed.wait_for(hold, std::chrono::seconds(30), [&] { return short_done; }))
        << "the short line waited for the long one";
    EXPECT_FALSE(long_done);
  }
  // Reading makes room; everything arrives, each line whole.
  std::string got;
  const std::size_t total = fill.size() + long_line.size() + 5 + 3;
  const auto drain_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (got.size() < total && std::chrono::steady_clock::now() < drain_deadline) {
    char buffer[1024];
    const ssize_t n = ::read(reader, buffer, sizeof buffer);
    if (n > 0)
      got.append(buffer, static_cast<std::size_t>(n));
    else
      std::this_thread::yield();
  }
  long_writer.join();
  short_writer.join();
  ::close(reader);
  EXPECT_EQ(got, fill + "\nshort\n" + long_line + "\n");
}

TEST_F(TraceOutput, SizeLimitedFileRefusesNamesThatLeaveTheFolder) {
  auto factory = Make<yra::IRotatingFileSinkFactory>(yra::IRotatingFileSinkFactory::kClassId);
  std::u16string folder = dir.u16string();
  for (const char16_t* bad : {u"", u"..", u"../escape", u"a\\b"}) {
    yra::RotatingFileSinkParams params{};
    params.baseName = yra::string16_t(bad);
    params.folder = yra::string16_t(folder.c_str());
    params.sizeLimit = 1 << 20;
    yra::ref_ptr<yra::ITraceSink> sink;
    EXPECT_EQ(factory->Create(&params, sink.put()), yra::kInvalidArgument);
  }
}

TEST_F(TraceOutput, ConsoleWritesToStandardErrorOnly) {
  auto console = Make<yra::IConsoleSink>(yra::IConsoleSink::kClassId);
  fs::path err_path = dir / "stderr.txt";
  fs::path out_path = dir / "stdout.txt";
  std::fflush(stderr);
  std::fflush(stdout);
  int saved_err = ::dup(2);
  int saved_out = ::dup(1);
  int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(err_fd, 2);
  ::dup2(out_fd, 1);
  yra::result_t rc = console->Write(700, "to the console", 14);
  std::fflush(stderr);
  std::fflush(stdout);
  ::dup2(saved_err, 2);
  ::dup2(saved_out, 1);
  ::close(saved_err);
  ::close(saved_out);
  ::close(err_fd);
  ::close(out_fd);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ReadFile(err_path), "to the console\n");
  EXPECT_EQ(ReadFile(out_path), "");
  // The console object is the sink itself.
  yra::ref_ptr<yra::ITraceSink> as_sink;
  EXPECT_EQ(console->QueryInterface(yra::ITraceSink::kIid, as_sink.put_void()), 0);
}

TEST_F(TraceOutput, SystemLogMustBeOpened) {
  auto syslog = Make<yra::ISyslogSink>(yra::ISyslogSink::kClassId);
  yra::ref_ptr<yra::ITraceSink> as_sink;
  ASSERT_EQ(syslog->QueryInterface(yra::ITraceSink::kIid, as_sink.put_void()), 0);
  EXPECT_EQ(as_sink->Write(300, "x", 1), yra::kNotInitialized);
  EXPECT_EQ(syslog->Open(nullptr), yra::kInvalidArgument);
  EXPECT_EQ(syslog->Open("yra_services_tests"), 0);
  EXPECT_EQ(as_sink->Write(800, "yra services test line", 22), 0);
  EXPECT_EQ(syslog->Close(), 0);
  EXPECT_EQ(syslog->Close(), yra::kNotInitialized);
}

TEST_F(TraceOutput, ConcurrentRecordsWhileTheSinkChanges) {
  fs::path path = dir / "zep_mt.log";
  auto file = FileSink(path);
  auto formatter = Make<yra::ITraceFormatter>(yra::ITraceFormatter::kClassId);
  formatter->SetFormat("%p ");
  formatter->SetNext(file.get());
  yra::ref_ptr<yra::ITraceSink> formatted;
  ASSERT_EQ(formatter->QueryInterface(yra::ITraceSink::kIid, formatted.put_void()), 0);
  control->SetSink(file.get());
  control->SetLevel(1000);
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) Trace(700, "t" + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  for (int i = 0; i < 50; ++i) {
    control->SetSink(i % 2 ? formatted.get() : file.get());
    control->SetLevel(i % 3 ? 1000 : 800);
  }
  for (auto& w : writers) w.join();
  std::istringstream in(ReadFile(path));
  std::string line;
  int count = 0;
  std::regex shape(R"((\d+ )?t\d line \d+)");
  while (std::getline(in, line)) {
    ++count;
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
