/*
 * Applies trace settings through a TraceManager and checks what the real tracer then has
 * installed. Records pass from the tracer through a formatter, which adds the prefix, to the
 * manager's own sink: a file, the console or syslog. Many tests apply settings twice and compare
 * CurrentSink, because unchanged settings have to keep the sink while another size limit or
 * destination replaces it. A file log is named after the process id, and cleaning of old logs
 * depends on that id. Failures of the tracer's control interface surface as exceptions, whereas a
 * missing log folder just turns tracing off.
 */
#include <zepsdk/trace_manager.h>

#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zep_testing/path_kinds.h>

#include <yra/exception.h>
#include <yra/services_switches.h>
#include <yra/to_string.h>

#include "services_env.h"

namespace zepsdk {
namespace {

using testing::CountOf;
using testing::ReadWholeFile;

class TraceManagerTest : public testing::ServicesTest {
 protected:
  // The limit is given in units of 1048576 bytes; 0 selects the plain log without a limit.
  TraceSettings FileSettings(std::int32_t level = 800, std::uint32_t limit = 0) {
    TraceSettings s;
    s.destination = kTraceToFile;
    s.folder = qm_sdk::ToWideFromStdString(dir.string());
    s.level = level;
    s.sizeLimit = limit;
    return s;
  }
  testing::fs::path LogPath() const { return dir / ("zep_" + std::to_string(::getpid()) + ".log"); }
};

TEST_F(TraceManagerTest, DefaultsInstallNothingAndSetAny) {
  // Set to a different value first, so that the 1000 below can only come from Apply.
  control->SetLevel(300);
  TraceManager manager(root.Locator(), root.Module());
  manager.Apply(TraceSettings{});
  EXPECT_FALSE(InstalledSink());
  EXPECT_EQ(Level(), 1000);
}

TEST_F(TraceManagerTest, FileWithPrefixAndLevel) {
  TraceManager manager(root.Locator(), root.Module());
  manager.Apply(FileSettings(800));
  EXPECT_EQ(Level(), 800);
  EXPECT_EQ(InstalledFormat(), "%Y-%m-%d-%X\t%p\tZEPSDK\t%I\t");
  // The tracer holds the formatter, not the manager's sink; that one comes next in the chain.
  EXPECT_EQ(InstalledNext(), manager.CurrentSink());
  EXPECT_EQ(qm_sdk::ToUtf8(manager.LogFilePath(qm_sdk::ToWideFromStdString(dir.string()))), LogPath().string());
  Trace(800, "debug line");
  // Higher numbers are more detailed: with level 800 a record at 1000 is refused.
  Trace(1000, "not kept");
  const std::string text = ReadWholeFile(LogPath());
  EXPECT_NE(text.find("\tZEPSDK\t"), std::string::npos);
  EXPECT_NE(text.find("\t" + std::to_string(::getpid()) + "\tZEPSDK\t"), std::string::npos);
  EXPECT_NE(text.find("Trace level is now 'DBG'"), std::string::npos);
  EXPECT_NE(text.find("debug line"), std::string::npos);
  EXPECT_EQ(text.find("not kept"), std::string::npos);
}

TEST_F(TraceManagerTest, SameSettingsMakeNothingNew) {
  TraceManager manager(root.Locator(), root.Module());
  manager.Apply(FileSettings(700));
  yra::ITraceSink* first = manager.CurrentSink();
  manager.Apply(FileSettings(700));
  EXPECT_EQ(manager.CurrentSink(), first);
  // The second Apply neither opens a sink nor announces the level again.
  EXPECT_EQ(CountOf(ReadWholeFile(LogPath()), "Trace level is now"), 1);
}

TEST_F(TraceManagerTest, LevelChangeKeepsTheSink) {
  TraceManager manager(root.Locator(), root.Module());
  manager.Apply(FileSettings(700));
  yra::ITraceSink* first = manager.CurrentSink();
  manager.Apply(FileSettings(300));
  EXPECT_EQ(manager.CurrentSink(), first);
  EXPECT_EQ(Level(), 300);
  // Lowering the level to 300 must not swallow its own announcement.
  EXPECT_NE(ReadWholeFile(LogPath()).find("Trace level is now 'ERR'"), std::string::npos);
}

TEST_F(TraceManagerTest, SizeLimitChangeMakesAnotherSinkOnTheSameName) {
  TraceManager manager(root.Locator(), root.Module());
  manager.Apply(FileSettings(700));
  yra::ITraceSink* first = manager.CurrentSink();
  // Keeps the old sink alive while the new one is made. Otherwise the new sink could land at the
  // freed address, and the comparison would fail by chance.
  first->AddRef();
  manager.Apply(FileSettings(700, 10));
  EXPECT_NE(manager.CurrentSink(), first);
  ASSERT_NE(manager.CurrentSink(), nullptr);
  first->Release();
  Trace(700, "limited line");
  EXPECT_NE(ReadWholeFile(LogPath()).find("limited line"), std::string::npos);
}

TEST_F(TraceManagerTest, SizeLimitsInBytesDoNotOverflow) {
  EXPECT_EQ(SizeLimitBytes(10), 10485760u);
  EXPECT_EQ(SizeLimitBytes(2048), 2147483648ull);
  // 4096 x 1048576 is 2 to the power of 32, which 32-bit arithmetic would turn into 0; 2048
  // already exceeds a signed 32-bit number.
  EXPECT_EQ(SizeLimitBytes(4096), 4294967296ull);
  EXPECT_EQ(SizeLimitBytes(0xFFFFFFFFu), 0xFFFFFFFFull * 1048576ull);
  TraceManager manager(root.Locator(), root.Module());
  manager.Apply(FileSettings(700, 4096));
  ASSERT_NE(manager.CurrentSink(), nullptr);
  Trace(700, "big limit");
  EXPECT_NE(ReadWholeFile(LogPath()).find("big limit"), std::string::npos);
}

// The folder is not there, so the working output is removed as well and the level falls to 0
// instead of staying at 700.
TEST_F(TraceManagerTest, MissingFolderTurnsTracingOff) {
  TraceManager manager(root.Locator(), root.Module());
  manager.Apply(FileSettings(700));
  TraceSettings missing = FileSettings(700);
  missing.folder = qm_sdk::ToWideFromStdString((dir / "absent").string());
  manager.Apply(missing);
  EXPECT_EQ(manager.CurrentSink(), nullptr);
  EXPECT_FALSE(InstalledSink());
  EXPECT_EQ(Level(), 0);
  // A later application that succeeds turns it on again.
  manager.Apply(FileSettings(700));
  EXPECT_TRUE(InstalledSink());
  EXPECT_EQ(Level(), 700);
}

TEST_F(TraceManagerTest, MissingFolderIsNotMadeAndIsTakenIntoUseOnceItExists) {
  TraceManager manager(root.Locator(), root.Module());
  TraceSettings later = FileSettings(700);
  later.folder = qm_sdk::ToWideFromStdString((dir / "later").string());
  manager.Apply(later);
  EXPECT_FALSE(testing::fs::exists(dir / "later"));
  EXPECT_FALSE(InstalledSink());
  EXPECT_EQ(Level(), 0);
  // The same settings again while the folder is still missing: still off.
  manager.Apply(later);
  EXPECT_FALSE(InstalledSink());
  EXPECT_EQ(Level(), 0);
  // The folder appears: the next application with unchanged settings opens
  // the log in it.
  testing::fs::create_directories(dir / "later");
  // These settings equal the previous ones, yet the folder is tried again: without an open output,
  // unchanged settings are no reason to skip the work.
  manager.Apply(later);
  ASSERT_TRUE(InstalledSink());
  EXPECT_EQ(Level(), 700);
  EXPECT_EQ(InstalledFormat(), "%Y-%m-%d-%X\t%p\tZEPSDK\t%I\t");
  Trace(700, "now written");
  const testing::fs::path log = dir / "later" / ("zep_" + std::to_string(::getpid()) + ".log");
  EXPECT_NE(ReadWholeFile(log).find("now written"), std::string::npos);
  // From then on unchanged settings make nothing new.
  yra::ITraceSink* sink = manager.CurrentSink();
  manager.Apply(later);
  EXPECT_EQ(manager.CurrentSink(), sink);
}

TEST_F(TraceManagerTest, NoneAfterFileWritesNothingMore) {
  TraceManager manager(root.Locator(), root.Module());
  manager.Apply(FileSettings(700));
  Trace(700, "before");
  manager.Apply(TraceSettings{});  // destination none, level 1000
  EXPECT_EQ(manager.CurrentSink(), nullptr);
  EXPECT_FALSE(InstalledSink());
  // Going from an output to none sets level 0, not the 1000 in the settings. Where no output was
  // installed before, the same settings give 1000.
  EXPECT_EQ(Level(), 0);
  // 300 is the error level, so even errors are silent now.
  Trace(300, "after");
  Trace(1000, "after any");
  const std::string text = ReadWholeFile(LogPath());
  EXPECT_NE(text.find("before"), std::string::npos);
  EXPECT_EQ(text.find("after"), std::string::npos);
}

TEST_F(TraceManagerTest, NoneAfterConsoleWritesNothingMore) {
  TraceManager manager(root.Locator(), root.Module());
  TraceSettings console;
  console.destination = kTraceToConsole;
  console.level = 700;
  manager.Apply(console);
  manager.Apply(TraceSettings{});
  ::testing::internal::CaptureStderr();
  // The capture starts after the switch to none, so it can hold only what is written from then on.
  Trace(300, "silent now");
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("silent now"), std::string::npos);
}

// Level 0 differs from destination none: the file sink and its formatter stay installed and only
// the prefix becomes empty, so a later level change can go on with the same sink.
TEST_F(TraceManagerTest, LevelZeroKeepsTheOutputBehindAnEmptyPrefix) {
  TraceManager manager(root.Locator(), root.Module());
  manager.Apply(FileSettings(700));
  yra::ITraceSink* first = manager.CurrentSink();
  manager.Apply(FileSettings(0));
  EXPECT_EQ(manager.CurrentSink(), first);
  EXPECT_EQ(InstalledFormat(), "");
  EXPECT_EQ(Level(), 0);
  Trace(300, "nothing at level zero");
  EXPECT_EQ(ReadWholeFile(LogPath()).find("nothing at level zero"), std::string::npos);
}

TEST_F(TraceManagerTest, ConsoleGoesToStandardErrorOnly) {
  TraceManager manager(root.Locator(), root.Module());
  TraceSettings console;
  console.destination = kTraceToConsole;
  console.level = 700;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  manager.Apply(console);
  Trace(700, "to the console");
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(err.find("to the console"), std::string::npos);
  EXPECT_NE(err.find("\tZEPSDK\t"), std::string::npos);
  // Standard output is captured too, to prove that no trace text gets mixed into it.
  EXPECT_EQ(out, "");
  EXPECT_EQ(InstalledFormat(), "%Y-%m-%d-%X\t%p\tZEPSDK\t%I\t");
}

TEST_F(TraceManagerTest, SyslogWithItsOwnPrefix) {
  TraceManager manager(root.Locator(), root.Module());
  TraceSettings syslog;
  syslog.destination = kTraceToSyslog;
  syslog.level = 500;
  manager.Apply(syslog);
  // Unlike the file and console prefix, this one has no date or time; syslog stamps its entries
  // itself.
  EXPECT_EQ(InstalledFormat(), "%p %I ");
  EXPECT_EQ(Level(), 500);
  yra::ITraceSink* first = manager.CurrentSink();
  manager.Apply(syslog);
  EXPECT_EQ(manager.CurrentSink(), first);
}

TEST_F(TraceManagerTest, DestructionRemovesTheOutput) {
  {
    TraceManager manager(root.Locator(), root.Module());
    manager.Apply(FileSettings(700));
    EXPECT_TRUE(InstalledSink());
  }
  EXPECT_FALSE(InstalledSink());
  // The destructor takes out the sink but leaves the level as it was last set.
  EXPECT_EQ(Level(), 700);
}

TEST_F(TraceManagerTest, ControlFailuresAreRaised) {
  yra::ref_ptr<yra::IServicesTestSwitches> switches;
  ASSERT_EQ(root.Locator()->GetInterface(yra::IServicesTestSwitches::kIid, 0, switches.put_void()), 0);
  TraceManager manager(root.Locator(), root.Module());
  // Makes the tracer refuse the new sink; the exception has to carry that same result code.
  switches->SetFailure(yra::IServicesTestSwitches::kSetSink, yra::kAccessDenied);
  try {
    manager.Apply(FileSettings(700));
    // Reached only if Apply returned without throwing.
    FAIL();
  } catch (const yra::CheckResultFailedException& e) {
    EXPECT_EQ(e.GetResult(), yra::kAccessDenied);
  }
  switches->ResetAll();
  switches->SetFailure(yra::IServicesTestSwitches::kGetLevel, yra::kUnexpected);
  // Equal settings on both sides still ask for the current level, so the failing GetLevel is
  // noticed.
  EXPECT_THROW(manager.ApplySettings(TraceSettings{}, TraceSettings{}), yra::CheckResultFailedException);
  switches->ResetAll();
  switches->SetFailure(yra::IServicesTestSwitches::kCreateObject, yra::kOutOfMemory);
  TraceSettings console;
  console.destination = kTraceToConsole;
  // Console output needs a new object, whose creation is made to fail here.
  EXPECT_THROW(manager.ApplySettings(console, TraceSettings{}), yra::CheckResultFailedException);
  // The switches are cleared before the manager's destructor and TearDown use the tracer again.
  switches->ResetAll();
}

// An old log starts with "zep_" and ends in ".log" or ".enc1", in this exact case; the part
// between may be empty. The id is the number right after the prefix, so the rotated
// "zep_1234.1.log" still belongs to process 1234, and a name without a number gives 0.
TEST(TraceManagerNames, OldLogNames) {
  struct Case {
    const char16_t* name;
    bool old;
  } cases[] = {
      {u"zep_1234.log", true},  {u"zep_old.enc1", true},  {u"zep_1234.LOG", false}, {u"Zep_1.log", false},
      {u"zep_1.log.bak", false}, {u"x_zep_1.log", false}, {u"zep_noext", false},    {u"zep_.log", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsOldLogName(c.name), c.old) << qm_sdk::ToUtf8FromCStr(c.name);
  EXPECT_EQ(LogNameProcessId(u"zep_1234.log"), 1234);
  EXPECT_EQ(LogNameProcessId(u"zep_1234.1.log"), 1234);
  EXPECT_EQ(LogNameProcessId(u"zep_old.enc1"), 0);
  EXPECT_EQ(ProcessIdText(1234), "1234");
}

TEST(TraceManagerNames, LevelAndDestinationNames) {
  EXPECT_EQ(TraceLevelName(0), "NON");
  EXPECT_EQ(TraceLevelName(300), "ERR");
  EXPECT_EQ(TraceLevelName(500), "WRN");
  EXPECT_EQ(TraceLevelName(700), "INF");
  EXPECT_EQ(TraceLevelName(800), "DBG");
  EXPECT_EQ(TraceLevelName(1000), "ANY");
  // Levels without a name are written as plain decimal numbers, negative ones included.
  EXPECT_EQ(TraceLevelName(750), "750");
  EXPECT_EQ(TraceLevelName(-3), "-3");
  EXPECT_STREQ(TraceDestinationName(0), "none");
  EXPECT_STREQ(TraceDestinationName(1), "file");
  EXPECT_STREQ(TraceDestinationName(2), "syslog");
  EXPECT_STREQ(TraceDestinationName(3), "console");
  EXPECT_STREQ(TraceDestinationName(4), "[unknown]");
}

// A log is deleted when its name has the old-log form and no running process has its id.
// "zep_old.enc1" yields id 0 and goes, while the names in kept do not match the form and stay,
// even "zep_1234.LOG".
TEST_F(TraceManagerTest, OldLogsOfEndedProcessesGoLiveOnesStay) {
  const std::string own = "zep_" + std::to_string(::getpid()) + ".log";
  const std::string live = "zep_1.log";                 // the init process always runs
  const std::string ended = "zep_2147483000.log";       // above any process id
  const std::string endedRotated = "zep_2147483000.1.log";
  const char* kept[] = {"zep_1234.LOG", "Zep_1.log", "zep_1.log.bak", "x_zep_1.log", "zep_noext"};
  // Written before the first Apply, because the cleaning happens when the folder is taken into
  // use.
  for (const std::string& name : {own, live, ended, endedRotated, std::string("zep_old.enc1")})
    std::ofstream(dir / name) << "x";
  for (const char* name : kept) std::ofstream(dir / name) << "x";
  TraceSettings s = FileSettings(700);
  s.cleanOld = true;
  TraceManager manager(root.Locator(), root.Module());
  manager.Apply(s);
  EXPECT_TRUE(testing::fs::exists(dir / own));
  EXPECT_TRUE(testing::fs::exists(dir / live));
  EXPECT_FALSE(testing::fs::exists(dir / ended));
  EXPECT_FALSE(testing::fs::exists(dir / endedRotated));
  EXPECT_FALSE(testing::fs::exists(dir / "zep_old.enc1"));
  for (const char* name : kept) EXPECT_TRUE(testing::fs::exists(dir / name)) << name;
}

TEST_F(TraceManagerTest, OldLogsStayWithoutCleanOldAndWhenTheFolderIsUnchanged) {
  std::ofstream(dir / "zep_old.enc1") << "x";
  TraceManager manager(root.Locator(), root.Module());
  manager.Apply(FileSettings(700));
  EXPECT_TRUE(testing::fs::exists(dir / "zep_old.enc1"));
  TraceSettings s = FileSettings(700);
  s.cleanOld = true;
  // Only cleanOld has changed. Cleaning is tied to a change of folder, so turning it on later
  // deletes nothing in a folder already in use.
  manager.Apply(s);  // same folder: not taken into use again
  EXPECT_TRUE(testing::fs::exists(dir / "zep_old.enc1"));
}

TEST_F(TraceManagerTest, AFolderThatCannotBeRemovedIsTracedAndSkipped) {
  // A folder: removing it as a file fails. Its id is above any process id, so
  // no running process keeps it.
  testing::fs::create_directories(dir / "zep_2147483002.log");
  // With a file inside, the folder also resists a removal that would accept an empty one.
  std::ofstream(dir / "zep_2147483002.log" / "inner") << "x";
  TraceSettings s = FileSettings(700);
  s.cleanOld = true;
  testing::CaptureSink capture;
  // Cleaning runs before the manager installs its own output, so its messages go to the sink
  // installed here.
  control->SetSink(&capture);
  control->SetLevel(1000);
  TraceManager manager(root.Locator(), root.Module());
  manager.Apply(s);
  EXPECT_TRUE(testing::fs::exists(dir / "zep_2147483002.log"));
  bool traced = false;
  for (const auto& line : capture.Lines())
    if (line.rfind("Failed to remove old log file zep_2147483002.log: ", 0) == 0) traced = true;
  EXPECT_TRUE(traced);
  // The failed removal must not keep the new log from being opened.
  Trace(700, "still logging");
  EXPECT_NE(ReadWholeFile(LogPath()).find("still logging"), std::string::npos);
  // Leaves no sink installed when capture, a local of this test, goes out of scope.
  control->SetSink(nullptr);
}

// The log's name (the process id) is known to everyone who can write a
// shared log folder: a link or a FIFO planted there is replaced by the log,
// never written through nor waited on, for the plain and the size-limited
// log alike.
TEST_F(TraceManagerTest, APlantedLogNameIsReplacedNeverWrittenThroughNorWaitedOn) {
  // Inside the test's folder, so that it shares the log's file system: a hard link cannot cross to
  // another one.
  const testing::fs::path aside = dir / "aside";
  testing::fs::create_directories(aside);
  const std::string victim = (aside / "victim").string();
  const std::string log = LogPath().string();
  struct Case {
    const char* name;
    std::function<bool()> plant;
  };
  const std::vector<Case> cases = {
      {"link to a file", [&] { return ::symlink(victim.c_str(), log.c_str()) == 0; }},
      {"second name of a file", [&] { return ::link(victim.c_str(), log.c_str()) == 0; }},
      {"link to /dev/zero", [&] { return zep_testing::PlantPath(log, zep_testing::PathKind::kDevZeroLink); }},
      {"FIFO", [&] { return zep_testing::PlantPath(log, zep_testing::PathKind::kFifo); }},
  };
  // Four plants with two limits make eight rounds, each with a manager of its own.
  for (const std::uint32_t limit : {0u, 10u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (limit != 0 ? ", size-limited" : ""));
      // Clears the previous round's log, since a link cannot be made over an existing name. A
      // symbolic link is removed itself, not its target.
      testing::fs::remove_all(log);
      {
        std::ofstream(victim, std::ios::trunc) << "not for the log";
      }
      ASSERT_TRUE(c.plant());
      TraceManager manager(root.Locator(), root.Module());
      // Opening a FIFO for writing blocks until a reader comes, so Apply runs under a time limit
      // and a wait becomes a failure instead of a hang.
      ASSERT_TRUE(zep_testing::ReturnsWithin(zep_testing::kHangLimit, [&] { manager.Apply(FileSettings(700, limit)); },
                                             {log}))
          << "the log waits on the " << c.name << " at its name";
      // symlink_status does not follow links, so a link left in place fails here even if it leads
      // to a regular file.
      ASSERT_TRUE(testing::fs::is_regular_file(testing::fs::symlink_status(log)));
      Trace(700, "logged after the plant");
      EXPECT_NE(ReadWholeFile(log).find("logged after the plant"), std::string::npos);
      // Needed for the hard link above all: it counts as a regular file, and only the unchanged
      // text shows that the log is a separate file.
      EXPECT_EQ(ReadWholeFile(victim), "not for the log");
    }
  }
}

}  // namespace
}  // namespace zepsdk
