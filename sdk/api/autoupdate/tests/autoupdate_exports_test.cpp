// ZEP_AutoUpdate as a client calls it: what the source may be, the period
// and its replacement, the event of every run, calls from the run's own
// callback, and the destroy of the engine during a run.
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <yra/services_switches.h>

#include "autoupdate_env.h"

namespace zepsdk::testing {
namespace {

std::vector<std::string> LinesSince(CaptureSink& sink, std::size_t mark) {
  const std::vector<std::string> all = sink.Lines();
  return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end());
}

TEST_F(AutoUpdateTest, TheSourceIsAUrlOrAnExistingFolderOfItsOwn) {
  CreateWithEvents();
  const std::string folder = (dir / "mirror").string();
  const std::string file = (dir / "mirror.txt").string();
  const std::string link = (dir / "mirror-link").string();
  fs::create_directories(folder);
  std::ofstream(file) << "not a folder";
  fs::create_directory_symlink(folder, link);
  const std::string capitals = "HTTPS://updates.example/zep";

  struct Case {
    const char* name;
    const char* source;
    std::uint8_t servers;
    std::int32_t code;
    const char* line;  // a line the call writes
    bool examined;     // the source was taken as a path
  } cases[] = {
      {"https URL", "https://updates.example/zep", 0, ZEP_S_OK,
       "API CALL: ZEP_AutoUpdateUpdate source recognized as a https url", false},
      {"ftp URL", "ftp:mirror", 0, ZEP_S_OK, "API CALL: ZEP_AutoUpdateUpdate source recognized as a ftp url", false},
      {"scheme in capitals", capitals.c_str(), 0, ZEP_E_FILE_NOT_FOUND,
       "ZEP_AutoUpdate: directory not exists: HTTPS://updates.example/zep", true},
      {"empty text with the servers", "", 1, ZEP_E_FILE_NOT_FOUND, "ZEP_AutoUpdate: directory not exists: ", true},
      {"no source, the servers", nullptr, 1, ZEP_S_OK, "API CALL: ZEP_AutoUpdate returned: [ZEP_S_OK]", false},
      {"a file", file.c_str(), 0, ZEP_E_BAD_PARAMETER, "ZEP_AutoUpdate: is not directory: ", true},
      {"a link to a folder", link.c_str(), 0, ZEP_E_BAD_PARAMETER, "ZEP_AutoUpdate: is not directory: ", true},
      {"a folder", folder.c_str(), 0, ZEP_S_OK, "API CALL: ZEP_AutoUpdate returned: [ZEP_S_OK]", true},
      {"neither", nullptr, 0, ZEP_E_BAD_PARAMETER,
       "At least one argument of updateSource or updateFromQMServers must be set", false},
      {"empty text alone", "", 0, ZEP_E_BAD_PARAMETER,
       "At least one argument of updateSource or updateFromQMServers must be set", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t mark = sink.Lines().size();
    EXPECT_EQ(ZEP_AutoUpdate(handle, 3600, c.source, c.servers), c.code);
    const std::vector<std::string> lines = LinesSince(sink, mark);
    EXPECT_TRUE(HasLine(lines, c.line));
    EXPECT_EQ(HasLine(lines, "API CALL: ZEP_AutoUpdateUpdate source recognized as a filesystem path"), c.examined);
    // A source refused for what it names returns at once, without the
    // closing line.
    const bool classified = c.code == ZEP_E_FILE_NOT_FOUND || (c.examined && c.code == ZEP_E_BAD_PARAMETER);
    EXPECT_EQ(HasLine(lines, "API CALL: ZEP_AutoUpdate returned: "), !classified);
  }
  EXPECT_TRUE(Has("API CALL: ZEP_AutoUpdate, updateInterval=3600 sec, updateSource='ftp:mirror', "
                  "updateFromQMServers=no"));
  EXPECT_TRUE(Has("API CALL: ZEP_AutoUpdate, updateInterval=3600 sec, updateSource=NULL, updateFromQMServers=yes"));
  EXPECT_EQ(ScheduledTasks(), 1u);
}

// A source folder that is missing, or a file in its place, is answered
// alike by the update at once and by the automatic one: a client's handling
// of the code does not depend on which it called.
TEST_F(AutoUpdateTest, UpdateAndAutoUpdateAnswerAlikeForASourceThatIsNoFolder) {
  CreateWithEvents();
  const std::string missing = (dir / "gone").string();
  const std::string file = (dir / "mirror.txt").string();
  std::ofstream(file) << "not a folder";
  struct Case {
    const char* name;
    std::string source;
    std::int32_t code;
  } cases[] = {
      {"missing folder", missing, ZEP_E_FILE_NOT_FOUND},
      {"a file", file, ZEP_E_BAD_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ZEP_Update(handle, c.source.c_str(), 0), c.code);
    EXPECT_EQ(ZEP_AutoUpdate(handle, 3600, c.source.c_str(), 0), c.code);
  }
  EXPECT_EQ(ScheduledTasks(), 0u);
}

TEST_F(AutoUpdateTest, TheIntervalSetsThePeriodAndEveryCallReplacesTheSchedule) {
  const std::string folder = (dir / "mirror").string();
  fs::create_directories(folder);
  Create();
  EXPECT_EQ(ZEP_AutoUpdate(handle, 10, folder.c_str(), 0), ZEP_E_NOT_INITIALIZED);
  ASSERT_EQ(ZEP_InitializeInprocMode(handle), ZEP_S_OK);

  struct Case {
    std::uint32_t interval;
    std::uint32_t period;
  } cases[] = {{0, 60000}, {10, 10000}, {1, 1000}, {4294967, 4294967000u}};
  yra::ref_ptr<yra::IThreadPoolTask> previous;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    ASSERT_EQ(ZEP_AutoUpdate(handle, c.interval, folder.c_str(), 0), ZEP_S_OK);
    EXPECT_EQ(Schedule().Period(), c.period);
    EXPECT_EQ(ScheduledTasks(), 1u);
    EXPECT_NE(Schedule().Current().get(), previous.get());
    previous = Schedule().Current();
  }

  // Periods that do not fit 32 bits of milliseconds are refused; the
  // schedule in force stays.
  for (const std::uint32_t interval : {4294968u, UINT_MAX}) {
    SCOPED_TRACE(interval);
    EXPECT_EQ(ZEP_AutoUpdate(handle, interval, folder.c_str(), 0), ZEP_E_BAD_PARAMETER);
    EXPECT_EQ(Schedule().Period(), 4294967000u);
    EXPECT_EQ(Schedule().Current().get(), previous.get());
    EXPECT_EQ(ScheduledTasks(), 1u);
  }
  int refusals = 0;
  for (const std::string& line : sink.Lines())
    if (line.rfind("ZEP_AutoUpdate: ", 0) == 0 && line.find("updateInterval must not exceed 4294967 seconds") != std::string::npos)
      ++refusals;
  EXPECT_EQ(refusals, 2);
}

TEST_F(AutoUpdateTest, ARefusingSchedulerGivesTheMappedCode) {
  const std::string folder = (dir / "mirror").string();
  fs::create_directories(folder);
  CreateWithEvents();
  const auto switches = SwitchesOf(Engines().Lookup(handle)->RootLocator());
  struct Case {
    yra::result_t refusal;
    std::int32_t code;
  } cases[] = {{yra::MakeResult(0x8000006C), ZEP_E_SCANNING_QUEUE_FULL}, {yra::kUnexpected, ZEP_E_FAILED}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    ASSERT_EQ(switches->SetFailure(yra::IServicesTestSwitches::kSchedule, c.refusal), 0);
    EXPECT_EQ(ZEP_AutoUpdate(handle, 10, folder.c_str(), 0), c.code);
    EXPECT_EQ(ScheduledTasks(), 0u);
    EXPECT_FALSE(Schedule().Current());
  }
  ASSERT_EQ(switches->SetFailure(yra::IServicesTestSwitches::kSchedule, 0), 0);
  EXPECT_EQ(ZEP_AutoUpdate(handle, 10, folder.c_str(), 0), ZEP_S_OK);
  EXPECT_EQ(ScheduledTasks(), 1u);
}

TEST_F(AutoUpdateTest, EveryRunEndsInOneEventAndTheScheduleGoesOnAfterAFailure) {
  const std::string source = (dir / "source").string();
  MakeSource(source, RulesWithWeight(60), 1700001000);
  CreateWithEvents();
  ASSERT_EQ(ZEP_AutoUpdate(handle, 3600, source.c_str(), 0), ZEP_S_OK);

  struct Step {
    const char* name;
    const char* control;
    int newRules;  // a new update appears in the source first (0: none)
    bool failReload;
    std::int32_t code;
    std::int32_t severity;
    const char* message;
  } steps[] = {
      {"new bases", "", 0, false, ZEP_EVENT_DATABASES_UPDATED, ZEP_EVENT_SEVERITY_INFO,
       "Database is successfully updated"},
      {"nothing new", "", 0, false, ZEP_EVENT_NOTHING_TO_UPDATE, ZEP_EVENT_SEVERITY_INFO,
       "There are no changes to the database"},
      {"an update library code", "result.update=0x20420002", 0, false, ZEP_EVENT_DATABASES_UPDATE_FAILED,
       ZEP_EVENT_SEVERITY_ERROR, "Not all components were updated"},
      {"a failed update task", "result.update=0xA0420004", 0, false, ZEP_EVENT_DATABASES_UPDATE_FAILED,
       ZEP_EVENT_SEVERITY_ERROR, "Network error"},
      {"any other failure", "", 20, true, ZEP_EVENT_DATABASES_UPDATE_FAILED, ZEP_EVENT_SEVERITY_ERROR,
       "There was an error while updating database, check logs for details"},
      {"new bases again", "", 90, false, ZEP_EVENT_DATABASES_UPDATED, ZEP_EVENT_SEVERITY_INFO,
       "Database is successfully updated"},
  };
  const char* names[] = {"INVALID", "DATABASES_UPDATED", "DATABASES_UPDATE_FAILED", "NOTHING_TO_UPDATE"};
  std::uint64_t date = 1700002000;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    SetControl(s.control);
    if (s.newRules != 0) MakeSource(source, RulesWithWeight(s.newRules), ++date);
    failReload = s.failReload;
    const std::size_t mark = sink.Lines().size();
    const SeenEvent event = RunOnce();
    EXPECT_EQ(event.engine, handle);
    EXPECT_EQ(event.code, s.code);
    EXPECT_EQ(event.severity, s.severity);
    EXPECT_EQ(event.message, s.message);
    const std::vector<std::string> lines = LinesSince(sink, mark);
    EXPECT_TRUE(HasLine(lines, "started auto update task from source: \"" + source + "\""));
    EXPECT_TRUE(HasLine(lines, std::string("Auto update result: [") + names[s.code] + "] " + s.message));
    EXPECT_EQ(HasLine(lines, "Auto update task error: "), s.failReload);
  }
  EXPECT_EQ(log.Events().size(), std::size(steps));
  EXPECT_EQ(ScheduledTasks(), 1u);
}

// A release whose engine library is no engine at all (the loader finds no
// entry points in it) comes with the automatic update: the run that brings
// it installs it, the engine refuses it at the reload and the set before
// comes back. The runs after it, and ZEP_Update, leave it out: it is
// installed once, and after every run the set before is in place (its date)
// and serves (its rating). A newer good release is installed and runs.
TEST_F(AutoUpdateTest, AReleaseTheEngineRefusesIsInstalledOnceUntilANewerOneComes) {
  constexpr std::int64_t kBefore = 1700001000, kNoEngine = 1700002000, kNewer = 1700003000;
  const std::string source = (dir / "source").string();
  MakeSource(source, RulesWithWeight(20), kBefore);
  CreateWithEvents();
  ASSERT_EQ(ZEP_AutoUpdate(handle, 3600, source.c_str(), 0), ZEP_S_OK);
  ASSERT_EQ(RunOnce().code, ZEP_EVENT_DATABASES_UPDATED);
  const std::uint64_t probe = Message(kPhraseMessage);
  const auto serves = [&](std::int64_t date, std::uint32_t rating) {
    std::int64_t inPlace = 0;
    EXPECT_EQ(ZEP_GetDatabaseDate(handle, &inPlace), ZEP_S_OK);
    EXPECT_EQ(inPlace, date);
    std::uint64_t result = 0;
    ZEP_ScanMessage(handle, probe, &result);
    EXPECT_EQ(ZEP_GetResultRating(result), rating);
    ZEP_DestroyCheckResult(result);
  };
  serves(kBefore, 20);
  // The update library's installs so far, by its call log.
  const auto installs = [&] {
    const std::string calls = ReadWholeFile(callLog);
    std::size_t n = 0;
    for (std::size_t at = calls.find(" files installed"); at != std::string::npos;
         at = calls.find(" files installed", at + 1))
      ++n;
    return n;
  };
  const std::size_t installedBefore = installs();

  const std::string input = (dir / "no-engine").string();
  MakeUpdateInput(input, RulesWithWeight(90), kNoEngine);
  const std::string library = ReadWholeFile(NO_ENGINE_LIBRARY);
  const std::vector<std::uint8_t> squeezed =
      zep::sqze::Squeeze({{"zep-refengine.so", std::vector<std::uint8_t>(library.begin(), library.end())}});
  std::ofstream(fs::path(input) / "core" / "zep-refengine.so.qbf", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(squeezed.data()), static_cast<std::streamsize>(squeezed.size()));
  PublishSource(input, source, kNoEngine);
  // The first run installs it and is refused for want of entry points; the
  // others leave it out.
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    const SeenEvent event = RunOnce();
    if (run == 0) {
      EXPECT_EQ(event.code, ZEP_EVENT_DATABASES_UPDATE_FAILED);
      EXPECT_EQ(event.message, "The ZEP-Engine plugin library has no usable entry points");
    } else {
      EXPECT_EQ(event.code, ZEP_EVENT_NOTHING_TO_UPDATE);
    }
    serves(kBefore, 20);
  }
  EXPECT_EQ(ZEP_Update(handle, source.c_str(), 0), ZEP_S_NOTHING_TO_UPDATE);
  serves(kBefore, 20);
  EXPECT_EQ(installs() - installedBefore, 1u);

  MakeSource(source, RulesWithWeight(90), kNewer);
  EXPECT_EQ(RunOnce().code, ZEP_EVENT_DATABASES_UPDATED);
  serves(kNewer, 90);
}

TEST_F(AutoUpdateTest, WithoutACallbackARunRaisesNoEvent) {
  const std::string folder = (dir / "mirror").string();
  MakeSource(folder, RulesWithWeight(60), 1700001000);
  CreateInproc();
  ASSERT_EQ(ZEP_AutoUpdate(handle, 3600, folder.c_str(), 0), ZEP_S_OK);
  // Runs never overlap: once the second has ended, the first is over too.
  for (const char* result : {"Auto update result: [DATABASES_UPDATED]", "Auto update result: [NOTHING_TO_UPDATE]"}) {
    Trigger();
    sink.WaitFor(result);
  }
  EXPECT_EQ(Count("Calling user event callback"), 0);
  EXPECT_EQ(Count("Skipping call - user callback not registered"), 0);
}

TEST_F(AutoUpdateTest, TheRunsOwnCallbackReplacesTheScheduleAndMustNotTakeTheLockExclusively) {
  const std::string source = (dir / "source").string();
  MakeSource(source, RulesWithWeight(60), 1700001000);
  CreateWithEvents();
  ASSERT_EQ(ZEP_AutoUpdate(handle, 3600, source.c_str(), 0), ZEP_S_OK);
  const yra::ref_ptr<yra::IThreadPoolTask> first = Schedule().Current();

  struct Calls {
    std::int32_t replace = -1, date = -1, setTimeout = -1, destroy = -1, create = -1;
  } calls;
  std::string working2 = (dir / "other").string();
  log.SetInside([&](std::uint64_t engine) {
    std::int64_t date = 0;
    calls.date = ZEP_GetDatabaseDate(engine, &date);
    calls.setTimeout = ZEP_SetTimeout(engine, 5000);
    calls.destroy = ZEP_DestroyEngine(engine);
    std::uint64_t other = 0;
    calls.create = ZEP_CreateEngine(&other, ZEP_API_VERSION, working2.c_str(), working2.c_str());
    calls.replace = ZEP_AutoUpdate(engine, 20, source.c_str(), 0);
  });
  EXPECT_EQ(RunOnce().code, ZEP_EVENT_DATABASES_UPDATED);
  EXPECT_EQ(calls.replace, ZEP_S_OK);
  EXPECT_EQ(calls.date, ZEP_S_OK);
  EXPECT_EQ(calls.setTimeout, ZEP_E_NOT_SUPPORTED);
  EXPECT_EQ(calls.destroy, ZEP_E_NOT_SUPPORTED);
  EXPECT_EQ(calls.create, ZEP_E_NOT_SUPPORTED);
  EXPECT_EQ(Schedule().Period(), 20000u);
  EXPECT_NE(Schedule().Current().get(), first.get());
  EXPECT_EQ(ScheduledTasks(), 1u);

  // The new schedule runs.
  log.SetInside(nullptr);
  EXPECT_EQ(RunOnce().code, ZEP_EVENT_NOTHING_TO_UPDATE);
}

// The destroy waits for a run held inside the update library; the run's
// callback, called once the destroy has begun, gets 5 from every engine
// function instead of waiting for the destroy; the destroy returns only
// after the callback.
TEST_F(AutoUpdateTest, DestroyWaitsForTheRunWhoseCallbackIsNotHeldUp) {
  const std::string source = (dir / "source").string();
  MakeSource(source, RulesWithWeight(60), 1700001000);
  SetControl("delay.update=1000");
  CreateWithEvents();
  ASSERT_EQ(ZEP_AutoUpdate(handle, 3600, source.c_str(), 0), ZEP_S_OK);
  const std::shared_ptr<EngineLink> link = Engines().Lookup(handle)->Link();
  const std::uint64_t message = Message(kPhraseMessage);

  struct Calls {
    bool sawRevocation = false;
    std::int32_t date = -1, replace = -1, scan = -1, scanError = -1, code = -1;
    std::atomic<bool> ended{false};
  } calls;
  log.SetInside([&](std::uint64_t engine) {
    calls.sawRevocation = Eventually([&] { return link->Revoked(); });
    std::int64_t date = 0;
    calls.date = ZEP_GetDatabaseDate(engine, &date);
    calls.replace = ZEP_AutoUpdate(engine, 10, source.c_str(), 0);
    std::uint64_t result = 0;
    calls.scan = ZEP_ScanMessage(engine, message, &result);
    calls.scanError = ZEP_GetResultError(result);
    ZEP_DestroyCheckResult(result);
    calls.ended = true;
  });
  Trigger();
  ASSERT_TRUE(Eventually([&] { return CallLogHas("Delay\ttask=update"); }));
  bool endedFirst = false;
  std::int32_t destroyed = -1;
  std::thread destroyer([&] {
    // A load of the new bases that outlasts the destroy's grace (a slow,
    // loaded machine; the sanitizers) leaves the engine as it is: the
    // destroy is asked again, as a host that does not end its process does.
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    do destroyed = ZEP_DestroyEngine(handle);
    while (destroyed == ZEP_E_TIMEOUT && std::chrono::steady_clock::now() < until);
    endedFirst = calls.ended;
  });
  destroyer.join();
  handle = 0;
  EXPECT_EQ(destroyed, ZEP_S_OK);
  EXPECT_TRUE(endedFirst);
  EXPECT_TRUE(calls.sawRevocation);
  EXPECT_EQ(calls.date, ZEP_E_NOT_SUPPORTED);
  EXPECT_EQ(calls.replace, ZEP_E_NOT_SUPPORTED);
  EXPECT_EQ(calls.scan, ZEP_CHECK_STATUS_ERROR);
  EXPECT_EQ(calls.scanError, ZEP_E_NOT_SUPPORTED);
  ASSERT_EQ(log.Events().size(), 1u);
  EXPECT_EQ(log.Last().code, ZEP_EVENT_DATABASES_UPDATED);
}

// Three threads: the run's callback calls reader exports while ZEP_AutoUpdate
// on another thread holds the API lock shared and waits for the run, and a
// setter waits behind it for the lock exclusively. Queued behind the setter,
// the readers would wait for ZEP_AutoUpdate, which waits for them: they pass
// the waiting writer instead.
TEST_F(AutoUpdateTest, RunsCallbackReadsPastAWriterThatWaitsForAReplacementWaitingForTheRun) {
  const std::string source = (dir / "source").string();
  MakeSource(source, RulesWithWeight(60), 1700001000);
  CreateWithEvents();
  ASSERT_EQ(ZEP_AutoUpdate(handle, 3600, source.c_str(), 0), ZEP_S_OK);
  const std::uint64_t message = Message(kPhraseMessage);

  struct Calls {
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false;
    bool go = false;
    std::int32_t date = -1, scan = -1, scanError = -1;
    std::atomic<bool> ended{false};
  } calls;
  log.SetInside([&](std::uint64_t engine) {
    {
      std::unique_lock<std::mutex> lock(calls.mutex);
      calls.inside = true;
      calls.changed.notify_all();
      calls.changed.wait_for(lock, kDeadline, [&] { return calls.go; });
    }
    std::int64_t date = 0;
    calls.date = ZEP_GetDatabaseDate(engine, &date);
    std::uint64_t result = 0;
    calls.scan = ZEP_ScanMessage(engine, message, &result);
    calls.scanError = ZEP_GetResultError(result);
    ZEP_DestroyCheckResult(result);
    calls.ended = true;
  });
  Trigger();
  {
    std::unique_lock<std::mutex> lock(calls.mutex);
    ASSERT_TRUE(calls.changed.wait_for(lock, kDeadline, [&] { return calls.inside; }));
  }
  std::int32_t replaced = -1;
  std::thread replacer([&] { replaced = ZEP_AutoUpdate(handle, 1800, source.c_str(), 0); });
  // The replacement holds the lock shared (and stops the schedule, which
  // waits for the run); then the setter queues for the lock.
  const bool replacing = Eventually([] { return ApiLock().Snapshot().state == 1; });
  std::int32_t setProxy = -1;
  std::thread setter(
      [&] { setProxy = ZEP_SetProxySettings(handle, "proxy", 3128, "me", "pw", ZEP_PROXY_AUTH_BASIC); });
  const bool writerWaits = Eventually([] { return ApiLock().Snapshot().waitingWriters == 1; });
  {
    std::lock_guard<std::mutex> lock(calls.mutex);
    calls.go = true;
    calls.changed.notify_all();
  }
  if (!Eventually([&] { return calls.ended.load(); })) {
    // The four threads wait for one another: nothing can be joined.
    ADD_FAILURE() << "the callback's readers never got the API lock";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  replacer.join();
  setter.join();
  EXPECT_TRUE(replacing);
  EXPECT_TRUE(writerWaits);
  EXPECT_EQ(calls.date, ZEP_S_OK);
  EXPECT_NE(calls.scan, ZEP_CHECK_STATUS_ERROR);
  EXPECT_EQ(calls.scanError, ZEP_S_OK);
  EXPECT_EQ(replaced, ZEP_S_OK);
  EXPECT_EQ(setProxy, ZEP_S_OK);
  EXPECT_EQ(Schedule().Period(), 1800000u);
  ASSERT_EQ(log.Events().size(), 1u);
  EXPECT_EQ(log.Last().code, ZEP_EVENT_DATABASES_UPDATED);
}

}  // namespace
}  // namespace zepsdk::testing
