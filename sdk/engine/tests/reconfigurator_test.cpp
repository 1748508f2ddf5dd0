/*
 * Runs a Reconfigurator against a real configuration file and watches the trace settings arrive.
 * Its thread rereads the file once per period, has the TraceManager put the settings into force
 * and hands the reader to the listener. Tests synchronise by waiting for a level, a number of
 * listener calls or a traced line, and read the tracer's level right after such a wait, so they
 * rely on the settings being in force when the listener is called. Final checks mostly follow
 * Stop, when no reload can run beside them.
 */
#include <zepsdk/reconfigurator.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <yra/to_string.h>

#include "log_config_env.h"

namespace zepsdk {
namespace {

// Records what the engine would be handed; can be told to fail.
class Listener final : public TraceSettingsListener {
 public:
  // Called on the reconfigurator's thread. The level is stored and the waiters are woken before
  // the throw, so a failing call is counted as well.
  void ApplyTraceSettings(const TraceSettingsReader& reader) override {
    std::lock_guard<std::mutex> lock(m);
    levels.push_back(reader.settings.level);
    mimes = reader.settings.saveMimes.enabled;
    cv.notify_all();
    if (fail) throw std::runtime_error("listener failed");
  }
  // Looks at the newest level only and returns at once if it already matches. There is no time
  // limit: the wait lasts until that level arrives.
  void WaitForLevel(std::int32_t level) {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return !levels.empty() && levels.back() == level; });
  }
  std::size_t Calls() {
    std::lock_guard<std::mutex> lock(m);
    return levels.size();
  }
  void WaitForCalls(std::size_t count) {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return levels.size() >= count; });
  }
  // Set by the test without the lock and read on the reconfigurator's thread, hence atomic.
  std::atomic<bool> fail{false};
  std::atomic<bool> mimes{false};  // written on the reconfigurator's thread, read by the test

 private:
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::int32_t> levels;
};

// Periods are counted in units of 100 ns: 10000 x 100 ns = 1 ms.
constexpr std::int64_t kQuick = 10000;  // 1 ms

class ReconfiguratorTest : public testing::LogConfigTest {
 protected:
  // The base class has to run first, as it obtains control. Level 1000 lets the thread's start,
  // finish and error messages reach the sink.
  void SetUp() override {
    LogConfigTest::SetUp();
    control->SetSink(&sink);
    control->SetLevel(1000);
  }
  void TearDown() override {
    // Detaches the fixture's sink before the base class starts to unregister services.
    control->SetSink(nullptr);
    LogConfigTest::TearDown();
  }
  std::string LogKeys(const std::string& level) {
    return "<Dir>" + dir.string() + "</Dir><Level>" + level +
           "</Level><SizeLimit>0</SizeLimit><CleanOld>0</CleanOld><WriteToSyslog>0</WriteToSyslog>"
           "<SaveMIMEs><Enable>1</Enable></SaveMIMEs>";
  }
  testing::CaptureSink sink;
  Listener listener;
};

TEST_F(ReconfiguratorTest, StopEndsTheWaitAtOnce) {
  TraceManager manager(root.Locator(), root.Module());
  {
    Reconfigurator reconfigurator(root.Locator(), &manager, &listener);  // the real 5-second period
    reconfigurator.Start(path);
    sink.WaitFor("Reconfigurator thread started");
    // Stop returns only when the thread is done, so the finish line is looked up without waiting
    // for it.
    reconfigurator.Stop();
    EXPECT_TRUE(sink.HasLine("Reconfigurator thread finished"));
    reconfigurator.Stop();  // again: nothing more
  }
  // With the long period still running, zero calls show that the first reload comes after a wait,
  // not at the start.
  EXPECT_EQ(listener.Calls(), 0u);
}

TEST_F(ReconfiguratorTest, ChangedLevelTakesEffectWithinOnePeriod) {
  WriteConfig(LogKeys("inf"));
  TraceManager manager(root.Locator(), root.Module());
  Reconfigurator reconfigurator(root.Locator(), &manager, &listener, kQuick);
  reconfigurator.Start(path);
  listener.WaitForLevel(700);
  EXPECT_EQ(Level(), 700);
  EXPECT_TRUE(listener.mimes);
  yra::ITraceSink* fileSink = manager.CurrentSink();
  ASSERT_NE(fileSink, nullptr);
  WriteConfig(LogKeys("dbg"));
  // The level goes from 700 to 800 in the running thread; the file is swapped by a rename, so no
  // reload sees half of it.
  listener.WaitForLevel(800);
  reconfigurator.Stop();
  EXPECT_EQ(Level(), 800);
  EXPECT_EQ(manager.CurrentSink(), fileSink);  // only the level changed
  const std::string log = testing::ReadWholeFile(dir / ("zep_" + std::to_string(::getpid()) + ".log"));
  // Many 1 ms reloads can have passed by now, so a count of one shows that only a change is
  // announced.
  EXPECT_EQ(testing::CountOf(log, "Trace level is now 'DBG'"), 1);
  EXPECT_EQ(testing::CountOf(log, "Trace level is now 'INF'"), 1);  // unchanged reloads announce nothing
  EXPECT_EQ(log.find("LOGGING: "), std::string::npos);             // no dump on reload
}

TEST_F(ReconfiguratorTest, ReloadErrorsAreTracedAndReloadsGoOn) {
  // CleanOld is missing, so reading fails after Dir, Level and SizeLimit have been taken; level
  // 700 still reaches the listener.
  WriteConfig("<Dir>/l</Dir><Level>inf</Level><SizeLimit>1</SizeLimit>");
  TraceManager manager(root.Locator(), root.Module());
  Reconfigurator reconfigurator(root.Locator(), &manager, &listener, kQuick);
  reconfigurator.Start(path);
  const std::string prefix = "Error reloading '" + path + "': ";
  sink.WaitFor(prefix);
  listener.WaitForLevel(700);  // the settings read before the error are used
  // Counting from this point, two further calls prove that the error did not end the loop.
  const std::size_t calls = listener.Calls();
  while (listener.Calls() < calls + 2) std::this_thread::yield();
  reconfigurator.Stop();
  bool sectionMissing = false;
  for (const auto& line : sink.Lines())
    if (line.rfind(prefix, 0) == 0 && line.find("'CleanOld' section is missing") != std::string::npos)
      sectionMissing = true;
  EXPECT_TRUE(sectionMissing);
}

TEST_F(ReconfiguratorTest, ListenerFailureEndsTheThread) {
  // No file is written in this test: the listener is called even without one, throws on that first
  // call, and the thread traces the error and ends.
  listener.fail = true;
  TraceManager manager(root.Locator(), root.Module());
  Reconfigurator reconfigurator(root.Locator(), &manager, &listener, kQuick);
  reconfigurator.Start(path);
  sink.WaitFor("Reconfigurator thread finished");
  EXPECT_TRUE(sink.HasLine("Error in reconfigurator thread: "));
  EXPECT_EQ(listener.Calls(), 1u);
  // Stopping a thread that has already ended by itself must return and cause no further call.
  reconfigurator.Stop();
  EXPECT_EQ(listener.Calls(), 1u);
}

TEST_F(ReconfiguratorTest, RemovedFileReturnsToTheDefaults) {
  WriteConfig(LogKeys("wrn"));
  TraceManager manager(root.Locator(), root.Module());
  Reconfigurator reconfigurator(root.Locator(), &manager, &listener, kQuick);
  reconfigurator.Start(path);
  listener.WaitForLevel(500);
  std::filesystem::remove(path);
  // 1000 is the default level, so its arrival shows that a reload has found the file gone.
  listener.WaitForLevel(1000);
  reconfigurator.Stop();
  EXPECT_EQ(manager.CurrentSink(), nullptr);  // none: the old file is let go
  EXPECT_FALSE(InstalledSink());
}

// The log folder is not made by the engine; once someone makes it, the next
// reload opens the log there without any change to the file.
TEST_F(ReconfiguratorTest, LogFolderMadeWhileRunningIsTakenIntoUse) {
  const testing::fs::path logs = dir / "logs";
  WriteConfig(Keys(logs.string(), "inf"));
  TraceManager manager(root.Locator(), root.Module());
  Reconfigurator reconfigurator(root.Locator(), &manager, &listener, kQuick);
  reconfigurator.Start(path);
  // The second call can come only after the first reload is over, so one full reload has met the
  // missing folder before its absence is checked.
  listener.WaitForCalls(2);
  EXPECT_FALSE(testing::fs::exists(logs));
  testing::fs::create_directories(logs);
  // Two more calls: at least one whole reload after the folder appeared.
  listener.WaitForCalls(listener.Calls() + 2);
  reconfigurator.Stop();
  ASSERT_NE(manager.CurrentSink(), nullptr);
  EXPECT_EQ(Level(), 700);
  Trace(700, "written once the folder exists");
  const std::string log = testing::ReadWholeFile(logs / ("zep_" + std::to_string(::getpid()) + ".log"));
  EXPECT_NE(log.find("written once the folder exists"), std::string::npos) << log;
}

}  // namespace
}  // namespace zepsdk
