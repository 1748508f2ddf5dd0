// The tracer, its control interface and the output objects of the services
// library, driven as the trace manager drives them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <yra/interface_query.h>
#include <yra/trace_output.h>
#include <yra/testing/capture_sink.h>
#include <zep_testing/process_view.h>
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

// Takes every free descriptor of the process (below a lowered limit) while
// it lives, so that opening a file fails as it does when a busy process has
// none left.
class DescriptorShortage {
 public:
  DescriptorShortage() {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
    EXPECT_EQ(errno, EMFILE);
  }
  ~DescriptorShortage() { End(); }
  void End() {
    for (int fd : taken_) ::close(fd);
    taken_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

// A renaming of the size-limited file that cannot be finished loses no line:
// lines go on to the file in use, each later line tries the failed step
// again (moving no backup twice), and the log is back to its limit at the
// first line after the cause has gone. Each line is 10 bytes with its
// ending, so two fill the 20-byte limit.
TEST_F(TraceOutput, SizeLimitedFileKeepsEveryLineWhileItCannotRotate) {
  struct Case {
    const char* name;
    std::uint32_t backups;
    // Makes the next renaming fail, and takes the cause away.
    std::function<void(const fs::path& dir, const std::string& base)> fail;
    std::function<void(const fs::path& dir, const std::string& base)> heal;
    // What the oldest backup holds at the end ("" when there is none).
    const char* oldest;
  };
  std::unique_ptr<DescriptorShortage> shortage;
  const Case cases[] = {
      // The new file cannot be opened after the current one was renamed.
      {"no descriptor for the new file", 10,
       [&](const fs::path&, const std::string&) { shortage = std::make_unique<DescriptorShortage>(); },
       [&](const fs::path&, const std::string&) { shortage.reset(); }, "l1xxxxxxx\nl2xxxxxxx\n"},
      // The current file cannot be renamed: a folder with something in it
      // has taken the name of the only backup.
      {"backup name taken", 1,
       [](const fs::path& dir, const std::string& base) {
         const fs::path first = dir / (base + ".1.log");
         fs::remove(first);
         fs::create_directories(first / "in the way");
       },
       [](const fs::path& dir, const std::string& base) { fs::remove_all(dir / (base + ".1.log")); }, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = "zep_stuck" + std::to_string(++n);
    std::u16string wide(base.begin(), base.end());
    yra::ref_ptr<yra::ITraceSink> sink = SizeLimitedSink(wide.c_str(), 20, c.backups);
    ASSERT_TRUE(sink);
    auto write = [&](const std::string& line) { EXPECT_EQ(sink->Write(700, line.data(), line.size()), 0) << line; };
    for (const char* line : {"l1xxxxxxx", "l2xxxxxxx", "l3xxxxxxx", "l4xxxxxxx"}) write(line);
    // The file in use is full; the next line renames it, and that fails.
    c.fail(dir, base);
    std::string kept = "l3xxxxxxx\nl4xxxxxxx\n";
    for (int i = 0; i < 30; ++i) {
      char line[16];
      std::snprintf(line, sizeof line, "s%08d", i);
      write(line);
      kept += line;
      kept += '\n';
    }
    c.heal(dir, base);
    write("after0000");
    write("after0001");
    EXPECT_EQ(ReadFile(dir / (base + ".log")), "after0000\nafter0001\n");
    EXPECT_EQ(ReadFile(dir / (base + ".1.log")), kept);
    if (c.backups > 1) {
      EXPECT_EQ(ReadFile(dir / (base + ".2.log")), c.oldest);
      EXPECT_FALSE(fs::exists(dir / (base + ".3.log")));
    }
    // And it goes on rotating as before.
    write("after0002");
    EXPECT_EQ(ReadFile(dir / (base + ".log")), "after0002\n");
    EXPECT_EQ(ReadFile(dir / (base + ".1.log")), "after0000\nafter0001\n");
  }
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

using zep_testing::BlockedIn;
using zep_testing::SwapDescriptorOf;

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

// An output whose writes wait until the test lets them through, as a write
// to a pipe nobody reads does. Owned by the test; counts its references.
class HeldSink final : public yra::ITraceSink {
 public:
  std::uint32_t AddRef() override { return ++refs; }
  std::uint32_t Release() override { return --refs; }
  yra::result_t QueryInterface(yra::iid_t iid, void** out) override {
    if (iid != 0 && iid != kIid) return yra::kInterfaceNotSupported;
    AddRef();
    *out = static_cast<yra::ITraceSink*>(this);
    return 0;
  }
  yra::result_t Write(std::int32_t, const char* text, std::size_t length) override {
    std::unique_lock<std::mutex> lock(m_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    lines_.emplace_back(text, length);
    return 0;
  }
  yra::result_t Flush() override { return 0; }

  // Until a write has begun (false after a generous bound).
  bool WaitForAWrite() {
    std::unique_lock<std::mutex> lock(m_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return entered_ > 0; });
  }
  // Lets every write through, now and later.
  void Open() {
    std::lock_guard<std::mutex> lock(m_);
    open_ = true;
    changed_.notify_all();
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(m_);
    return lines_;
  }

  std::atomic<std::uint32_t> refs{1};

 private:
  std::mutex m_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool open_ = false;
  std::vector<std::string> lines_;
};

double Seconds(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// What a call cost the thread that made it: the processor time the thread
// used and the wall time that passed, and whether the call ended at all
// within a generous bound (when it did not, both are taken at the bound).
struct CallCost {
  bool ended = false;
  double cpu = 0;
  double wall = 0;
};

// `unblock` lets a call that has not ended go on, so its thread can end.
CallCost Measure(const std::function<void()>& call, const std::function<void()>& unblock) {
  std::mutex m;
  std::condition_variable done_cv;
  bool done = false;
  CallCost cost;
  const double wall_start = Seconds(CLOCK_MONOTONIC);
  std::thread caller([&] {
    const double cpu_start = Seconds(CLOCK_THREAD_CPUTIME_ID);
    call();
    const double cpu = Seconds(CLOCK_THREAD_CPUTIME_ID) - cpu_start;
    std::lock_guard<std::mutex> lock(m);
    cost = CallCost{true, cpu, Seconds(CLOCK_MONOTONIC) - wall_start};
    done = true;
    done_cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(m);
  if (!done_cv.wait_for(lock, std::chrono::seconds(30), [&] { return done; })) {
    // Still inside: what it has used so far. The thread's clock counts from
    // its start, which is no later than the call's.
    clockid_t clock{};
    CallCost so_far;
    if (::pthread_getcpuclockid(caller.native_handle(), &clock) == 0) so_far.cpu = Seconds(clock);
    so_far.wall = Seconds(CLOCK_MONOTONIC) - wall_start;
    lock.unlock();
    unblock();
    caller.join();
    return so_far;
  }
  lock.unlock();
  caller.join();
  return cost;
}

// Changing the sink while a record is blocked in the old one's write: each
// change sleeps while it waits (a small part of its time on the processor),
// ends without the blocked record, and leaves the old sink in use by that
// record rather than giving it up; records after the change go to the new
// sink at once. Once the record has ended, a change gives the old sink up
// at once.
TEST_F(TraceOutput, AChangeOfSinkWaitsAsleepForABlockedRecordAndEndsWithoutIt) {
  HeldSink held;
  CaptureSink other;
  ASSERT_EQ(control->SetSink(&held), 0);
  ASSERT_EQ(control->SetLevel(1000), 0);
  std::thread writer([&] { Trace(700, "blocked"); });
  ASSERT_TRUE(held.WaitForAWrite());
  yra::ITraceSink* next[] = {&capture, &other, &capture};
  bool all_ended = true;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const CallCost cost = Measure([&] { EXPECT_EQ(control->SetSink(next[i]), 0); }, [&] { held.Open(); });
    all_ended = all_ended && cost.ended;
    EXPECT_TRUE(cost.ended) << "the change waited for the blocked record for good";
    EXPECT_LT(cost.cpu, cost.wall / 10) << "cpu " << cost.cpu << " s in " << cost.wall << " s";
    if (!cost.ended) break;
    Trace(700, "after change " + std::to_string(i));
  }
  held.Open();
  writer.join();
  if (!all_ended) {
    control->SetSink(nullptr);  // the sinks here go with this test
    return;
  }
  EXPECT_EQ(held.Lines(), std::vector<std::string>{"blocked"});
  EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"after change 0", "after change 2"}));
  EXPECT_EQ(other.Lines(), std::vector<std::string>{"after change 1"});
  // Kept for good by the change that could not wait for it, never given up
  // while the record used it.
  EXPECT_EQ(held.refs.load(), 2u);
  CaptureSink last;
  ASSERT_EQ(control->SetSink(&last), 0);
  Trace(700, "last");
  ASSERT_EQ(control->SetSink(nullptr), 0);
  EXPECT_EQ(last.Lines(), std::vector<std::string>{"last"});
  EXPECT_EQ(last.refs.load(), 1u) << "a change with no record blocked gives the old sink up";
}

// The formatter's changes behave alike while a line blocks in its next sink.
TEST_F(TraceOutput, AFormatterChangeWaitsAsleepForABlockedLineAndEndsWithoutIt) {
  HeldSink held;
  auto formatter = Make<yra::ITraceFormatter>(yra::ITraceFormatter::kClassId);
  ASSERT_EQ(formatter->SetFormat("old "), 0);
  ASSERT_EQ(formatter->SetNext(&held), 0);
  yra::ref_ptr<yra::ITraceSink> as_sink;
  ASSERT_EQ(formatter->QueryInterface(yra::ITraceSink::kIid, as_sink.put_void()), 0);
  std::thread writer([&] { EXPECT_EQ(as_sink->Write(700, "blocked", 7), 0); });
  ASSERT_TRUE(held.WaitForAWrite());
  const std::function<void()> changes[] = {
      [&] { EXPECT_EQ(formatter->SetNext(&capture), 0); },
      [&] { EXPECT_EQ(formatter->SetFormat("new "), 0); },
  };
  bool all_ended = true;
  for (const auto& change : changes) {
    const CallCost cost = Measure(change, [&] { held.Open(); });
    all_ended = all_ended && cost.ended;
    EXPECT_TRUE(cost.ended) << "the change waited for the blocked line for good";
    EXPECT_LT(cost.cpu, cost.wall / 10) << "cpu " << cost.cpu << " s in " << cost.wall << " s";
    if (!cost.ended) break;
  }
  ASSERT_EQ(as_sink->Write(700, "after", 5), 0);
  held.Open();
  writer.join();
  if (!all_ended) return;
  // The blocked line kept the format it began with.
  EXPECT_EQ(held.Lines(), std::vector<std::string>{"old blocked"});
  EXPECT_EQ(capture.Lines(), std::vector<std::string>{"new after"});
  EXPECT_EQ(held.refs.load(), 2u);
  ASSERT_EQ(formatter->SetNext(nullptr), 0);
  EXPECT_EQ(capture.refs.load(), 1u);
}

// A child forked while a record is being written on another thread of the
// parent has no such thread: it changes its sink at once, giving the old
// one up (a change that waited for the parent's record would keep it), and
// its own records go to the new sink. Twice, from the same parent.
TEST_F(TraceOutput, AChildForkedWhileARecordIsInFlightChangesItsSinkAtOnce) {
  HeldSink held;
  ASSERT_EQ(control->SetSink(&held), 0);
  ASSERT_EQ(control->SetLevel(1000), 0);
  std::thread writer([&] { Trace(700, "in flight"); });
  ASSERT_TRUE(held.WaitForAWrite());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Only async-safe ends from here: no test assertions in the child.
      int code = 0;
      if (control->SetSink(&capture) != 0) code |= 1;
      if (held.refs.load() != 1) code |= 2;  // kept, not given up
      Trace(700, "in the child");
      if (capture.Lines() != std::vector<std::string>{"in the child"}) code |= 4;
      ::_exit(code);
    }
    int status = 0;
    pid_t ended = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (ended == 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ADD_FAILURE() << "the child's change of sink did not end";
      continue;
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the change failed, 2: the old sink was kept, 4: lines went astray";
  }
  held.Open();
  writer.join();
  EXPECT_EQ(held.Lines(), std::vector<std::string>{"in flight"});
  EXPECT_EQ(control->SetSink(nullptr), 0);  // the held sink goes with this test
  EXPECT_EQ(held.refs.load(), 1u);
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
