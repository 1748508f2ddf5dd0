/*
 * Drives the four task forms (update, self-update, rollback and release date) and checks both
 * ends: the settings and options handed to the library, and the result, exception and trace that
 * come back. SetControl writes the answers the library will give, a call on the updater runs the
 * task, and Calls reads back the log. Both are files, so answers can change between calls on one
 * updater, but old records stay until ClearCalls. Update and GetBasesDate report failure by
 * throwing, while Rollback returns it as a code.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "updater_fixture.h"

namespace {

using updater_test::CallEntry;
using updater_test::UpdaterFixture;

// Ends in an open "target=", so a test appends the filter it expects. Components are parted by
// semicolons because the colon already parts the parameters.
const std::string kBasesParameters =
    "arch=x64:sysarch=x64:os=Linux-6.1:componentid=Updater;Core;ZEPSDK6;ZEP5;MRX;NBX:app=ZEPSDK 6.0.0.281:target=";

// Narrowing each UTF-16 unit to one char keeps the text intact only for ASCII, which the expected
// messages are.
std::string Message(const yra::Exception& e) {
  std::string text;
  for (char16_t u : e.Message().view()) text += static_cast<char>(u);
  return text;
}

class Tasks : public UpdaterFixture {
 protected:
  // The SetSettings record received for the factory created as `iid`.
  CallEntry Settings(const std::string& factory) {
    // The first match wins. A test that creates the same factory twice has to call ClearCalls in
    // between, or it reads the older record again.
    for (const CallEntry& c : Calls("SetSettings"))
      if (c.at("factory") == factory) return c;
    ADD_FAILURE() << "no settings for " << factory;
    // The empty record makes the caller's next at() throw, so the test ends there instead of
    // comparing missing values.
    return {};
  }
  CallEntry Options(const std::string& task) {
    for (const CallEntry& c : Calls("CreateTask"))
      if (c.at("task") == task) return c;
    ADD_FAILURE() << "no CreateTask for " << task;
    return {};
  }
};

// --- records handed to the library ---------------------------------------------

TEST_F(Tasks, SettingsOfEveryTaskFactory) {
  auto& u = Make();
  // Each call makes a factory with its own id, so the four records can share one log.
  u.CreateDateFactory("", "");
  u.CreateRollbackFactory("", "/bk");
  u.CreateUpdateFactory("/src", "/bk", false);
  u.CreateSelfUpdateFactory("", "", true);
  struct Case {
    std::string factory;
    std::vector<std::string> sources;  // kind:location:extra:added
    std::string backup;
  } cases[] = {
      {"0xea658366", {"2:::1"}, ""},
      {"0xaf0d0daa", {"2:::1"}, "/bk"},
      {"0x18bccd13", {"3:/src::1"}, "/bk"},
      {"0x0aafa3bf", {"2:::1"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.factory);
    CallEntry s = Settings(c.factory);
    ASSERT_EQ(s.at("sources"), std::to_string(c.sources.size()));
    for (std::size_t i = 0; i < c.sources.size(); ++i) {
      const std::string at = "source" + std::to_string(i) + ".";
      // Joins four fields into one text: "3:/src::1" is kind 3, location /src, no extra text,
      // added.
      EXPECT_EQ(s.at(at + "kind") + ":" + s.at(at + "location") + ":" + s.at(at + "extra") + ":" + s.at(at + "added"),
                c.sources[i]);
    }
    // Differs from the default record, whose mode is 0. The index and config files are replaced
    // too, while the temp folder keeps its default macro.
    EXPECT_EQ(s.at("mode"), "1");
    EXPECT_EQ(s.at("base"), updateDir_ + "/core");
    EXPECT_EQ(s.at("data"), updateDir_ + "/data");
    EXPECT_EQ(s.at("temp"), "%DataFolder%/temp/");
    EXPECT_EQ(s.at("backup"), c.backup);
    EXPECT_EQ(s.at("index"), "index/u1313g.xml");
    EXPECT_EQ(s.at("config"), "updates/upd/updcfg.xml");
    EXPECT_EQ(s.at("reserved232"), "");
    EXPECT_EQ(s.at("reserved376"), "");
    EXPECT_EQ(s.at("reserved424"), "0");
    EXPECT_EQ(s.at("reserved432"), "");
  }
}

TEST_F(Tasks, SourcesFollowTheSourceTextAndServersFlag) {
  auto& u = Make();
  struct Case {
    std::string source;
    bool servers;
    std::vector<std::string> sources;
  } cases[] = {
      {"", false, {}},
      {"", true, {"2:::1"}},
      {"/mirror", false, {"3:/mirror::1"}},
      {"http://mirror.example/upd", true, {"3:http://mirror.example/upd::1", "2:::1"}},
  };
  // A location gives a source of kind 3 and the servers flag one of kind 2. With both, the
  // location comes first; with neither, the list is empty.
  for (const Case& c : cases) {
    ClearCalls();
    u.CreateUpdateFactory(c.source, "", c.servers);
    u.CreateSelfUpdateFactory(c.source, "", c.servers);
    for (const char* factory : {"0x18bccd13", "0x0aafa3bf"}) {
      CallEntry s = Settings(factory);
      SCOPED_TRACE(c.source + (c.servers ? " +servers " : " ") + factory);
      ASSERT_EQ(s.at("sources"), std::to_string(c.sources.size()));
      for (std::size_t i = 0; i < c.sources.size(); ++i) {
        const std::string at = "source" + std::to_string(i) + ".";
        EXPECT_EQ(s.at(at + "kind") + ":" + s.at(at + "location") + ":" + s.at(at + "extra") + ":" +
                      s.at(at + "added"),
                  c.sources[i]);
      }
    }
  }
}

TEST_F(Tasks, BackupFolderOnlyWhileBackupIsOn) {
  auto& u = Make();
  // The same /bk is passed both times, so only the updater's switch decides whether it reaches the
  // settings.
  u.EnableBackup(false);
  u.CreateUpdateFactory("", "/bk", true);
  EXPECT_EQ(Settings("0x18bccd13").at("backup"), "");
  u.EnableBackup(true);
  // Without this, Settings would find the record made while backup was off.
  ClearCalls();
  u.CreateUpdateFactory("", "/bk", true);
  EXPECT_EQ(Settings("0x18bccd13").at("backup"), "/bk");
}

TEST_F(Tasks, UpdateFolderEndingInSeparatorIsJoinedOnce) {
  // Changed before Make, because the folder is handed over at construction.
  updateDir_ += "/";
  Make().CreateDateFactory("", "");
  CallEntry s = Settings("0xea658366");
  EXPECT_EQ(s.at("base"), updateDir_ + "core");
  EXPECT_EQ(s.at("data"), updateDir_ + "data");
}

TEST_F(Tasks, OptionsOfEachTaskForm) {
  // Written before Make, since the target filter is read once, during construction. The date must
  // be valid, or GetBasesDate would throw before the rollback runs.
  SetControl("target=corp\nresult.update=1\nstatus.update=1\ndate.date=133540704000000000");
  auto& u = Make();
  owner_.backupFolder = (root_ / "bk").string();
  u.Update("", false);
  u.GetBasesDate();
  // The result is ignored: a failed rollback is returned, not thrown, and only its CreateTask
  // record is wanted.
  u.Rollback();
  const std::string bases = kBasesParameters + "corp";
  struct Case {
    const char* task;
    std::string parameters;
    std::map<std::string, std::string> more;
  } cases[] = {
      {"update", bases, {{"extra", "0"}, {"reserved88", "0"}}},
      {"selfupdate",
       "arch=x64:sysarch=x64:os=Linux-6.1:componentid=SUPD:app=ZEPSDK 6.0.0.281:target=corp",
       {}},
      {"date", bases, {{"reserved56", "0"}}},
      {"rollback", bases, {{"extra", "0"}, {"reserved88", "0"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task);
    CallEntry o = Options(c.task);
    EXPECT_EQ(o.at("parameters"), c.parameters);
    EXPECT_EQ(o.at("flags"), "0,1,1,1,1");
    for (const auto& [k, v] : c.more) EXPECT_EQ(o.at(k), v);
  }
}

TEST_F(Tasks, EmptyTargetStillEndsTheParameters) {
  auto& u = Make();
  const yra::string16_t text = u.BuildParameters(updater::kBasesComponents);
  std::string narrow;
  for (char16_t c : text.view()) narrow += static_cast<char>(c);
  EXPECT_EQ(narrow, kBasesParameters);
}

// --- update results -------------------------------------------------------------------

TEST_F(Tasks, UpdateResultMapping) {
  // The outcomes have an order. A failure code of the task wins over the status: 0xA0420004 with
  // status -4 throws 0xA0420004. A bad status comes next: 0x20420001 with status -3 throws
  // kUnspecifiedError, though with status 0 the same code is thrown itself, as a
  // ResultCodeException. Among the codes left, 0 returns 0, and 1, 5 and 0x7fffffff return 1.
  struct Case {
    std::string control;
    int result;                 // returned when no exception
    yra::result_t thrownCode;   // 0: no exception
    std::string message;
    bool resultCodeOnly;        // ResultCodeException rather than CheckResultFailed
  } cases[] = {
      {"result.update=0\nstatus.update=0", 0, 0, "", false},
      {"result.update=1\nstatus.update=1", 1, 0, "", false},
      {"result.update=5\nstatus.update=2", 1, 0, "", false},
      {"result.update=0x7fffffff\nstatus.update=0", 1, 0, "", false},
      {"result.update=0x20420001\nstatus.update=0", 0, yra::MakeResult(0x20420001u), "Bases corrupted", true},
      {"result.update=0x20420002\nstatus.update=1", 0, yra::MakeResult(0x20420002u), "Bases corrupted", true},
      {"result.update=0xA0420004\nstatus.update=-4", 0, yra::MakeResult(0xA0420004u), "update task has failed", false},
      {"result.update=0\nstatus.update=", 0, yra::kUnspecifiedError, "update operation failed", false},
      {"result.update=0\nstatus.update=-6", 0, yra::kBasesCorrupted, "update operation failed", false},
      {"result.update=1\nstatus.update=0,5,-1", 1, 0, "", false},
      {"result.update=0x20420001\nstatus.update=-3", 0, yra::kUnspecifiedError, "update operation failed", false},
  };
  // One updater runs all the cases, so a result or status kept from an earlier call would show up
  // in a later one.
  auto& u = Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control);
    SetControl(c.control);
    try {
      const int r = u.Update("", true);
      EXPECT_EQ(c.thrownCode, 0) << "returned " << r;
      EXPECT_EQ(r, c.result);
    } catch (const yra::CheckResultFailedException& e) {
      // Which handler runs tells the two exception types apart; code and message alone would not.
      EXPECT_FALSE(c.resultCodeOnly);
      EXPECT_EQ(e.GetResult(), c.thrownCode);
      EXPECT_EQ(Message(e), c.message);
    } catch (const yra::ResultCodeException& e) {
      EXPECT_TRUE(c.resultCodeOnly);
      EXPECT_EQ(e.GetResult(), c.thrownCode);
      EXPECT_EQ(Message(e), c.message);
    }
  }
}

TEST_F(Tasks, UpdateTracesItsSteps) {
  SetControl("result.update=1\nstatus.update=1");
  Make().Update("", true);
  struct Case {
    const char* text;
    int level;
  } cases[] = {
      {"Starting self-update", 700},
      {"Self-update completed: 0x00000001 (False)", 700},
      {"Starting update", 700},
      {"Update completed: 0x00000001 (False)", 700},
  };
  std::vector<std::string> order;
  for (const auto& t : locator_.traces) order.push_back(t.text);
  std::size_t at = 0;
  for (const Case& c : cases) {
    auto line = locator_.FindTrace(c.text);
    EXPECT_EQ(line.text, c.text);
    EXPECT_EQ(line.level, c.level) << c.text;
    // Each search starts at the previous hit, so a line that was traced too early is not found.
    // After a miss the start is the end of the list, and the later searches fail too.
    auto it = std::find(order.begin() + static_cast<long>(at), order.end(), c.text);
    EXPECT_NE(it, order.end()) << c.text << " out of order";
    at = static_cast<std::size_t>(it - order.begin());
  }
}

TEST_F(Tasks, SelfUpdateFailureIsTracedAndIgnored) {
  SetControl("result.selfupdate=0x80000046\nresult.update=0\nstatus.update=0");
  // The self-update fails with 0x80000046, yet the call returns the 0 of the bases update.
  EXPECT_EQ(Make().Update("", true), 0);
  auto line = locator_.FindTrace("Self-update failed");
  EXPECT_EQ(line.level, 300);
  EXPECT_EQ(line.text, "Self-update failed: 0x80000046 (Invalid argument); ignoring");
  // The real check is inside Options, which adds a failure when no update task was created.
  EXPECT_EQ(Options("update").at("task"), "update");
}

TEST_F(Tasks, SelfUpdateThatCannotStartStopsTheUpdate) {
  // Unlike a self-update that runs and fails, one whose factory, settings or task cannot be made
  // ends the whole call.
  struct Case {
    std::string control;
    yra::result_t code;
  } cases[] = {
      {"fail.CreateTask.selfupdate=0x80000041", yra::kOutOfMemory},
      {"fail.SetSettings=0x80000045", yra::kAccessDenied},
      {"fail.create.5f91964e=0x8000006a", yra::kInvalidState},
  };
  auto& u = Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control);
    SetControl(c.control);
    ClearCalls();
    try {
      u.Update("", true);
      ADD_FAILURE() << "no exception";
    } catch (const yra::CheckResultFailedException& e) {
      EXPECT_EQ(e.GetResult(), c.code);
    }
    // The exception has to come before the bases update starts. Records of a self-update task are
    // allowed.
    for (const CallEntry& e : Calls("CreateTask")) EXPECT_NE(e.at("task"), "update");
  }
}

TEST_F(Tasks, UpdateHandsTheDoubledBackupFolder) {
  auto& u = Make();
  SetControl("result.update=1\nstatus.update=1");
  // Set after Make, as the owner is asked at the time of the update. The folder already ends in
  // zepsdk6/backup and gets it once more, as in MakeTaskBackupFolder.
  owner_.backupFolder = "/r/zepsdk6/backup";
  u.Update("", true);
  EXPECT_EQ(Settings("0x18bccd13").at("backup"), "/r/zepsdk6/backup/zepsdk6/backup");
  EXPECT_EQ(Settings("0x0aafa3bf").at("backup"), "/r/zepsdk6/backup/zepsdk6/backup");
  ClearCalls();
  // No folder from the owner must stay no folder, not turn into the bare suffix.
  owner_.backupFolder.clear();
  u.Update("", true);
  EXPECT_EQ(Settings("0x18bccd13").at("backup"), "");
}

// --- rollback ------------------------------------------------------------------------------

TEST_F(Tasks, RollbackWithBackupOffDoesNothing) {
  auto& u = Make();
  // Drops the calls logged by construction, so that the empty log speaks for the rollback alone.
  ClearCalls();
  // This is the owner's switch, separate from the one that EnableBackup sets on the updater.
  owner_.backupEnabled = false;
  EXPECT_EQ(u.Rollback(), 1);
  EXPECT_TRUE(Calls().empty());
}

TEST_F(Tasks, RollbackFailuresAreReturnedNeverThrown) {
  owner_.backupFolder = (root_ / "bk" / "zepsdk6" / "backup").string();
  // With no fault injected the answer is still 0xA0420003, "Rollback description invalid", as the
  // test puts no backup in the folder. Some expected traces quote the failing expression of the
  // updater word for word, so rewording that call means changing them here.
  struct Case {
    std::string control;
    yra::result_t code;
    std::string trace;
  } cases[] = {
      {"", yra::MakeResult(0xA0420003u), ""},
      {"fail.CreateTask.rollback=0x80000046", yra::kInvalidArgument,
       "updater:370(factory->CreateRollback(rollbackSettings, task.Ref())),(YRA_SUCCEEDED(_result)) failed: result = "
       "0x80000046, failed to create rollback task"},
      {"fail.Update.rollback=0x80000045", yra::kAccessDenied,
       "updater:372(task->Update(0)),(YRA_SUCCEEDED(_result)) failed: result = 0x80000045, failed to execute "
       "rollback task"},
      {"fail.create.5f91964e=0x8000006a", yra::kInvalidState, "failed to create rollback factory"},
      {"fail.SetSettings=0x8000006b", yra::kNotInitialized, "failed to create rollback factory"},
  };
  auto& u = Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control);
    SetControl(c.control);
    // Otherwise FindTrace could match a line left by an earlier case.
    locator_.traces.clear();
    EXPECT_EQ(u.Rollback(), c.code);
    if (!c.trace.empty()) {
      auto line = locator_.FindTrace(c.trace);
      EXPECT_EQ(line.level, 300);
      EXPECT_EQ(line.text.substr(0, c.trace.size()), c.trace);
    }
  }
  ClearCalls();
  SetControl("");
  EXPECT_EQ(u.RollbackFrom("/nowhere"), yra::MakeResult(0xA0420003u));
  // A folder given to RollbackFrom goes out as it is, without the added suffix and in place of the
  // owner's.
  EXPECT_EQ(Settings("0xaf0d0daa").at("backup"), "/nowhere");
  EXPECT_EQ(Calls("Update").at(0).at("observer"), "0") << "a rollback runs without an observer";
}

// Backup on without a backup folder: the rollback names no folder rather
// than one below the current folder.
TEST_F(Tasks, RollbackWithoutABackupFolderNamesNone) {
  auto& u = Make();
  ClearCalls();
  owner_.backupFolder.clear();
  // The library is still asked and gives its own code; the updater does not stop early as it does
  // when the owner has backup off.
  EXPECT_EQ(u.Rollback(), yra::MakeResult(0xA0420003u));
  EXPECT_EQ(Settings("0xaf0d0daa").at("backup"), "");
}

// A library that answers yes without a task is at fault: each task form
// fails with 0x80000040 instead of calling through a null pointer.
TEST_F(Tasks, TaskCreationWithoutATaskFails) {
  auto& u = Make();
  // For "update", the self-update before it does get its task, so the exception comes from the
  // second step.
  for (const char* kind : {"selfupdate", "update"}) {
    SCOPED_TRACE(kind);
    SetControl(std::string("fail.NoTask.") + kind + "=1\nresult.update=0\nstatus.update=0");
    try {
      u.Update("", true);
      ADD_FAILURE() << "no exception";
    } catch (const yra::CheckResultFailedException& e) {
      EXPECT_EQ(e.GetResult(), yra::kUnexpected);
    }
  }
  SetControl("fail.NoTask.date=1");
  try {
    u.GetBasesDate();
    ADD_FAILURE() << "no exception";
  } catch (const yra::CheckResultFailedException& e) {
    EXPECT_EQ(e.GetResult(), yra::kUnexpected);
  }
  SetControl("fail.NoTask.rollback=1");
  owner_.backupFolder = "/bk";
  // The same fault comes back as a code here, since a rollback does not throw.
  EXPECT_EQ(u.Rollback(), yra::kUnexpected);
  EXPECT_EQ(locator_.FindTrace("failed to create rollback task").level, 300);
}

TEST_F(Tasks, FactoryWithoutSettingsSinkIsRefused) {
  auto& u = Make();
  SetControl("fail.QuerySettingsSink=1");
  try {
    u.CreateUpdateFactory("", "", true);
    ADD_FAILURE() << "no exception";
  } catch (const yra::BadQueryInterfaceException& e) {
    EXPECT_EQ(e.GetIid(), 0x636B5B94u);
  }
  owner_.backupFolder = "/bk";
  // The exception type is lost in the general kUnknownException, so the trace is what names the
  // failing step.
  EXPECT_EQ(u.Rollback(), yra::kUnknownException);
  EXPECT_EQ(locator_.FindTrace("failed to create rollback factory").level, 300);
  EXPECT_TRUE(Calls("SetSettings").empty());
}

TEST_F(Tasks, RollbackTracesAnExceptionWithItsPrefix) {
  auto& u = Make();
  // The hex escape ends at "t", which is no hex digit, so the string holds the single byte 0xFF
  // followed by "text".
  owner_.backupFolder = "bad\xFFtext";  // not UTF-8: the folder cannot be made
  const yra::result_t r = u.Rollback();
  EXPECT_TRUE(yra::Failed(r));
  auto line = locator_.FindTrace("rollback failed: ");
  EXPECT_EQ(line.level, 300);
}

// --- release date ------------------------------------------------------------------------------

TEST_F(Tasks, DateIsTracedWithItsUnixTime) {
  // Dates count steps of 100 nanoseconds from the start of 1601, and 116444736000000000 of them
  // lead to 1970. So 133540704000000000 leaves 17095968000000000, and dividing by 10000000 gives
  // 1709596800. The last case lies half a second before 1970: -5000000 steps divide to 0, rounded
  // toward zero, while the calendar still shows 31 December 1969.
  struct Case {
    std::uint64_t date;
    std::string trace;
  } cases[] = {
      {116444736000000000ull, "Updater reports bases update date: 1970:01:1; unixtime: 0"},
      {133540704000000000ull, "Updater reports bases update date: 2024:03:5; unixtime: 1709596800"},
      {133456500000012345ull, "Updater reports bases update date: 2023:11:28; unixtime: 1701176400"},
      {116444735990000000ull, "Updater reports bases update date: 1969:12:31; unixtime: -1"},
      {116444735995000000ull, "Updater reports bases update date: 1969:12:31; unixtime: 0"},
  };
  auto& u = Make();
  for (const Case& c : cases) {
    SetControl("date.date=" + std::to_string(c.date));
    locator_.traces.clear();
    // The caller gets the raw step count; the Unix time appears only in the trace.
    EXPECT_EQ(u.GetBasesDate(), static_cast<std::int64_t>(c.date));
    auto line = locator_.FindTrace("Updater reports");
    EXPECT_EQ(line.text, c.trace);
    EXPECT_EQ(line.level, 700);
  }
}

TEST_F(Tasks, DateQueryWithdrawsTheDateServiceAndFactory) {
  auto& u = Make();
  SetControl("date.date=133540704000000000");
  locator_.log.clear();
  u.GetBasesDate();
  // One id serves both the service and the factory, and each needs its own removal.
  EXPECT_EQ(locator_.log, (std::vector<std::string>{"+ea658366[ea658366]", "F+ea658366", "-ea658366", "F-ea658366"}));
  EXPECT_FALSE(locator_.HasService(0xEA658366u));
  u.GetBasesDate();  // a second query registers and withdraws again
  EXPECT_FALSE(locator_.HasFactory(0xEA658366u));
  // The destructor tries to remove the date service and factory once more and must cope with
  // finding neither.
  updater_.reset();
  ExpectNothingLeft();
}

// A date the library never reports stays 0, which is no date at all.
TEST_F(Tasks, MissingOrInvalidDateFailsTheQuery) {
  auto& u = Make();
  for (const char* control : {"date.date=none", "date.date=0"}) {
    SetControl(control);
    locator_.traces.clear();
    try {
      u.GetBasesDate();
      ADD_FAILURE() << control;
    } catch (const yra::CheckFailedException& e) {
      EXPECT_EQ(Message(e), "database update date is invalid");
    }
    // The line is traced before the date is refused. Zero steps is 1 January 1601, and
    // -116444736000000000 / 10000000 gives -11644473600.
    EXPECT_EQ(locator_.FindTrace("Updater reports").text,
              "Updater reports bases update date: 1601:01:1; unixtime: -11644473600");
  }
  // All bits set, or a value beyond every calendar: refused as no date,
  // before any calendar fields are made of it (a conversion error would
  // otherwise come out first and read as a bad argument of the caller).
  for (const char* control : {"date.date=0xFFFFFFFFFFFFFFFF", "date.date=0x8000000000000000"}) {
    // Both values have the top bit set, so they would be negative in the signed type that
    // GetBasesDate returns.
    SCOPED_TRACE(control);
    SetControl(control);
    locator_.traces.clear();
    try {
      u.GetBasesDate();
      ADD_FAILURE() << "no exception";
    } catch (const yra::CheckFailedException& e) {
      EXPECT_EQ(Message(e), "database update date is invalid");
      EXPECT_EQ(yra::ResultFromCurrentException(), yra::kUnknownException);  // the export gives 4
    } catch (...) {
      ADD_FAILURE() << "another exception: " << std::hex << yra::ResultFromCurrentException();
    }
    // Unlike the date 0 above, these values are refused before the line is traced.
    EXPECT_EQ(locator_.FindTrace("Updater reports").level, -1);
  }
  updater_.reset();
  ExpectNothingLeft();
}

TEST_F(Tasks, DateSurvivesATracerThatCannotBeHad) {
  auto& u = Make();
  SetControl("date.date=133540704000000000");
  // The observer takes its tracer when it is made; the lookup in the visit
  // then fails, and the date must still arrive.
  locator_.tracerLookupsLeft = 1;
  EXPECT_EQ(u.GetBasesDate(), 133540704000000000);
  // The failed lookup leaves a trace of its own, but costs neither the date nor its line.
  EXPECT_EQ(locator_.FindTrace("updater:111").level, 300);
  EXPECT_EQ(locator_.FindTrace("Updater reports").text,
            "Updater reports bases update date: 2024:03:5; unixtime: 1709596800");
  // Now not even the first lookup succeeds, so the observer cannot be made and the query throws.
  locator_.tracerLookupsLeft = 0;
  EXPECT_THROW(u.GetBasesDate(), yra::CheckResultFailedException) << "no observer without a tracer";
  locator_.tracerLookupsLeft = -1;
}

TEST_F(Tasks, DateTaskFailuresThrow) {
  auto& u = Make();
  // Failing to create the task, to run it and to clean up after it each throw with their own code,
  // the last one even though a valid date was set up.
  struct Case {
    std::string control;
    yra::result_t code;
  } cases[] = {
      {"fail.CreateTask.date=0x80000046", yra::kInvalidArgument},
      {"fail.Update.date=0xA0420004", yra::MakeResult(0xA0420004u)},
      // The library did not publish its date factory: the removal fails.
      {"fail.RegisterDate=1\ndate.date=133540704000000000", yra::kNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control);
    SetControl(c.control);
    try {
      u.GetBasesDate();
      ADD_FAILURE() << "no exception";
    } catch (const yra::CheckResultFailedException& e) {
      EXPECT_EQ(e.GetResult(), c.code);
    }
  }
  // One updater went through all three failures, so a service or reference left behind by a failed
  // query would show here.
  updater_.reset();
  ExpectNothingLeft();
}

}  // namespace
