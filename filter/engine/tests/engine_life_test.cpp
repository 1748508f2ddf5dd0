#include <zepfilter/engine_life.h>
#include <zepfilter/testing/fake_engine.h>
#include <zepfilter/testing/temp_folder.h>

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace zepfilter;
using zepfilter::testing::FakeEngine;

class EngineLifeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    state.program_folder = "/srv/hmx/";
    // The steps of a library without the calls that wait for no other
    // process; the tests of those put them back.
    update_ex = api.UpdateEx;
    api.UpdateEx = nullptr;
  }

  EngineStart Start() {
    written.clear();
    rec.ClearCalls();
    EngineStart started = start_engine(state);
    calls = rec.Calls();
    return started;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::size_t from = 0, end;
    while ((end = written.find('\n', from)) != std::string::npos) {
      lines.push_back(written.substr(from, end - from));
      from = end + 1;
    }
    return lines;
  }

  FakeEngine rec;
  decltype(EngineApi::UpdateEx) update_ex = nullptr;
  std::vector<std::string> calls;
  std::string written;
  Output out{[this](std::string_view piece) { written.append(piece); }};
  EngineApi& api = rec.api;
  ProgramState state{out, api};
};

TEST_F(EngineLifeTest, BuiltInSettingsMakeNoOptionCalls) {
  EXPECT_EQ(Start(), EngineStart::kReady);
  EXPECT_EQ(calls, (std::vector<std::string>{
                           "CreateEngine(1,'/srv/hmx/Temp','/srv/hmx/bases')",
                           "SetEventCallback(1)",
                           "Update(null,1)",
                           "InitializeInprocMode(1)",
                           "GetDatabaseDate()",
                           "AutoUpdate(300,null,1)",
                       }));
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "* Bases: /srv/hmx/bases",
                         "* Please wait for Corvane Engine to initialize...",
                         "* Database time: 2015/01/01 01:02:03",
                     }));
  EXPECT_EQ(state.engine_handle.load(), 1u);
  EXPECT_EQ(rec.callback, &on_sdk_event);
  EXPECT_EQ(rec.callback_data, &state);
}

TEST_F(EngineLifeTest, EverySwitchAwayFromItsBuiltInStateGivesOneCallInTableOrder) {
  for (int i = 0; i < kSwitchCount; ++i) state.settings.switches[i] = !kSwitchKeys[i].built_in;
  rec.SetResult("DisableOption", ZEP_S_FALSE);
  EXPECT_EQ(Start(), EngineStart::kReady);
  const std::vector<std::string> options(calls.begin() + 2, calls.begin() + 13);
  EXPECT_EQ(options, (std::vector<std::string>{"DisableOption(6)", "DisableOption(0)", "DisableOption(2)",
                                               "DisableOption(4)", "DisableOption(5)", "DisableOption(8)",
                                               "DisableOption(9)", "DisableOption(11)", "EnableOption(12)",
                                               "EnableOption(15)", "DisableOption(13)"}));
  EXPECT_EQ(calls[13], "Update(null,1)");
  const std::vector<std::string> lines = Lines();
  const std::vector<std::string> expected = {
      "* Bases: /srv/hmx/bases",
      "* Disable UseCloud failed, code = success (false)",
      "* UseCloud: disabled",
      "* Disable UseHeuristic failed, code = success (false)",
      "* UseHeuristic: disabled",
      "* Disable UseDNSHeuristic failed, code = success (false)",
      "* UseDNSHeuristic: disabled",
      "* Disable UseAntiPhishing failed, code = success (false)",
      "* UseAntiPhishing: disabled",
      "* Disable UseIPReputation failed, code = success (false)",
      "* UseIPReputation: disabled",
      "* Disable UseReputationFiltering failed, code = success (false)",
      "* UseReputationFiltering: disabled",
      "* Disable UseGraphicalAnalysis failed, code = success (false)",
      "* UseGraphicalAnalysis: disabled",
      "* Disable UseObsceneFiltration failed, code = success (false)",
      "* UseObsceneFiltration: disabled",
      "* EasternLanguageFiltration: enabled",
      "* CyrillicLanguageFiltration: enabled",
      "* Disable ProvideStatistics failed, code = success (false)",
      "* ProvideStatistics: disabled",
      "* Please wait for Corvane Engine to initialize...",
      "* Database time: 2015/01/01 01:02:03",
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(EngineLifeTest, ProxyIsSetBeforeTheOptionsWithBasicAuthentication) {
  state.settings.proxy_host = "proxy.local";
  state.settings.proxy_port = 3128;
  state.settings.proxy_user = "alice";
  state.settings.proxy_password = "secret";
  state.settings.switches[kUseCloud] = false;
  Start();
  EXPECT_EQ(calls[2], "SetProxySettings(1,'proxy.local',3128,'alice','secret',1)");
  EXPECT_EQ(calls[3], "DisableOption(6)");
  EXPECT_EQ(Lines()[1], "* Proxy: proxy.local:3128 alice:****");
  EXPECT_EQ(written.find("secret"), std::string::npos);

  state.settings.proxy_host = "p";
  state.settings.proxy_port = 80;
  state.settings.proxy_user.reset();
  state.settings.proxy_password.reset();
  rec.SetResult("SetProxySettings", ZEP_E_BAD_PARAMETER);
  Start();
  EXPECT_EQ(calls[2], "SetProxySettings(1,'p',80,null,null,1)");
  EXPECT_EQ(Lines()[1], "* SetProxySettings failed, code = invalid argument is provided");
  EXPECT_EQ(Lines()[2], "* Proxy: p:80 :");
}

TEST_F(EngineLifeTest, FailuresOfEachStep) {
  struct Row {
    const char* call;
    std::int32_t code;
    bool fatal;
    const char* line;  // the failure line; null when the result is accepted silently
    const char* last_call;
  };
  const Row rows[] = {
      {"CreateEngine", 4, true, "* CreateEngine failed, code = operation has failed", "CreateEngine"},
      {"CreateEngine", 17, true, "* CreateEngine failed, code = SDK has been already initialized", "CreateEngine"},
      {"SetEventCallback", 6, false, "* SetEventCallback failed, code = invalid argument is provided", "AutoUpdate"},
      {"Update", 3, false, nullptr, "AutoUpdate"},
      {"Update", 24, true, "* Database update failed, code = bases update failed", "Update"},
      {"Update", 9, true, "* Database update failed, code = I/O error occurred", "Update"},
      {"Update", 1, true, "* Database update failed, code = success (true)", "Update"},
      {"InitializeInprocMode", 10, true, "* Initialize failed, code = bases are corrupted", "InitializeInprocMode"},
      {"GetDatabaseDate", 7, true, "* GetDatabaseDate failed, code = SDK has not been initialized",
       "GetDatabaseDate"},
      {"AutoUpdate", 18, false, "* AutoUpdate failed, code = file not found", "AutoUpdate"},
  };
  for (const Row& row : rows) {
    rec.ClearResults();
    rec.SetResult(row.call, row.code);
    state.engine_served = false;  // each row a first start
    EXPECT_EQ(Start(), row.fatal ? EngineStart::kFatal : EngineStart::kReady) << row.call << " " << row.code;
    const std::string last = calls.back();
    EXPECT_EQ(last.substr(0, last.find('(')), row.last_call) << row.call;
    if (row.line != nullptr) {
      EXPECT_NE(written.find(std::string(row.line) + "\n"), std::string::npos) << written;
      if (row.fatal && std::string(row.call) == "CreateEngine") {
        // This program folder has no bases folder, which the library needs:
        // the last line says so.
        ASSERT_GE(Lines().size(), 2u);
        EXPECT_EQ(Lines()[Lines().size() - 2], row.line);
        EXPECT_EQ(Lines().back(), "* The bases folder /srv/hmx/bases does not exist: make it before the filter starts");
      } else if (row.fatal) {
        EXPECT_EQ(Lines().back(), row.line);  // nothing after the fatal line
      }
    } else {
      EXPECT_EQ(written.find("failed"), std::string::npos) << written;
    }
  }
}

// A bases folder that is there but is no folder is named as such: the
// library's code alone ("operation has failed") does not say what is wrong.
TEST_F(EngineLifeTest, ABasesFolderThatIsNoFolderIsNamed) {
  zepfilter::testing::TempFolder dir;
  state.program_folder = dir.path() + "/";
  dir.Put("bases", "not a folder");
  rec.SetResult("CreateEngine", ZEP_E_FAILED);
  EXPECT_EQ(Start(), EngineStart::kFatal);
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "* Bases: " + dir.Sub("bases"),
                         "* CreateEngine failed, code = operation has failed",
                         "* The bases folder " + dir.Sub("bases") +
                             " is not a folder: put a folder there before the filter starts",
                     }));
}

// Every fatal failure of the library says where the reason is: the
// library's log, or how to switch it on when its configuration is missing.
TEST_F(EngineLifeTest, FatalFailuresPointToTheLibrarysLog) {
  zepfilter::testing::TempFolder dir;
  std::filesystem::create_directories(dir.Sub("hmx/bases"));
  std::filesystem::create_directories(dir.Sub("bin"));
  state.program_folder = dir.Sub("hmx/");
  state.log_config_path = dir.Sub("bin/zeplog.conf");
  const std::pair<const char*, const char*> steps[] = {
      {"CreateEngine", "* CreateEngine failed, code = operation has failed"},
      {"Update", "* Database update failed, code = bases update failed"},
      {"InitializeInprocMode", "* Initialize failed, code = operation has failed"},
      {"GetDatabaseDate", "* GetDatabaseDate failed, code = operation has failed"},
  };
  for (const bool configured : {false, true}) {
    if (configured) dir.Put("bin/zeplog.conf", "<LOGGING/>");
    const std::string pointer =
        configured ? "* The library's log tells why: see the log that " + dir.Sub("bin/zeplog.conf") + " sets up"
                   : "* The library's log tells why: switch it on with a zeplog.conf in " + dir.Sub("bin/") +
                         " (README, \"Logging\")";
    for (const auto& [call, line] : steps) {
      SCOPED_TRACE(std::string(call) + (configured ? " with a log" : " without a log"));
      rec.ClearResults();
      rec.SetResult(call, std::string(call) == "Update" ? ZEP_E_UPDATE_FAILED : ZEP_E_FAILED);
      EXPECT_EQ(Start(), EngineStart::kFatal);
      const std::vector<std::string> lines = Lines();
      ASSERT_GE(lines.size(), 2u);
      EXPECT_EQ(lines[lines.size() - 2], line);
      EXPECT_EQ(lines.back(), pointer);
    }
  }
  // A failure that is no end of the start has no pointer.
  rec.ClearResults();
  rec.SetResult("AutoUpdate", ZEP_E_BAD_PARAMETER);
  EXPECT_EQ(Start(), EngineStart::kReady);
  EXPECT_EQ(Lines().back(), "* AutoUpdate failed, code = invalid argument is provided");
}

TEST_F(EngineLifeTest, StepsOfFunctionsTheLibraryLacksAreLeftOut) {
  api.InitializeInprocMode = nullptr;
  api.AutoUpdate = nullptr;
  EXPECT_EQ(Start(), EngineStart::kReady);
  EXPECT_EQ(calls, (std::vector<std::string>{"CreateEngine(1,'/srv/hmx/Temp','/srv/hmx/bases')",
                                                 "SetEventCallback(1)", "Update(null,1)", "GetDatabaseDate()"}));
}

// Bases that ran here serve at once at the first start: its update waits
// for no other process (another host's slow load of them, its install) and
// is put off when it would; other bases are updated as before.
TEST_F(EngineLifeTest, AFirstStartOnBasesThatRanWaitsForNoOtherProcessInItsUpdate) {
  api.UpdateEx = update_ex;
  struct Row {
    const char* name;
    std::int32_t state;
    std::int32_t updated;
    const char* update_call;
    const char* line;  // after "Please wait", or null
  };
  const Row rows[] = {
      {"ran", ZEP_DATABASE_RAN, ZEP_S_OK, "UpdateEx(null,1,1)", nullptr},
      {"ran, another process in the way", ZEP_DATABASE_RAN, ZEP_E_ALREADY_STARTED, "UpdateEx(null,1,1)",
       "* Database update put off, code = operation already started\n* The bases are in use by another process: the "
       "engine starts on the bases in place"},
      {"not run here", ZEP_DATABASE_NOT_RUN, ZEP_S_OK, "Update(null,1)", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    rec.ClearResults();
    rec.database_state = row.state;
    rec.SetResult("UpdateEx", row.updated);
    state.engine_served = false;
    EXPECT_EQ(Start(), EngineStart::kReady);
    EXPECT_EQ(std::vector<std::string>(calls.begin() + 2, calls.begin() + 4),
              (std::vector<std::string>{"GetDatabaseState()", row.update_call}));
    EXPECT_EQ(written.find(row.line != nullptr ? row.line : "failed") != std::string::npos, row.line != nullptr)
        << written;
  }
}

// A first start on bases that ran here serves them whatever its update
// meets (no room, a folder that refuses writes, a mirror out of reach), and
// starts them waiting for no other process: refused (another host's
// install came in between), it tries again, said once, and never ends.
// Without a set that ran, a failed update still ends the start.
TEST_F(EngineLifeTest, AFirstStartOnBasesThatRanServesThemWhateverItsUpdateMeets) {
  api.UpdateEx = update_ex;
  struct Row {
    const char* name;
    std::int32_t state;
    std::int32_t updated;
    EngineStart outcome;
  };
  const Row rows[] = {
      {"no room, or a mirror out of reach", ZEP_DATABASE_RAN, ZEP_E_UPDATE_FAILED, EngineStart::kReady},
      {"a folder that refuses writes", ZEP_DATABASE_RAN, ZEP_E_ACCESS_DENIED, EngineStart::kReady},
      {"an update source folder gone", ZEP_DATABASE_RAN, ZEP_E_FILE_NOT_FOUND, EngineStart::kReady},
      {"no set that ran", ZEP_DATABASE_NOT_RUN, ZEP_E_UPDATE_FAILED, EngineStart::kFatal},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    rec.ClearResults();
    rec.database_state = row.state;
    rec.SetResult("UpdateEx", row.updated);
    rec.SetResult("Update", row.updated);
    state.engine_served = false;
    EXPECT_EQ(Start(), row.outcome) << written;
    if (row.outcome == EngineStart::kReady) {
      EXPECT_NE(std::find(calls.begin(), calls.end(), "InitializeInprocModeEx(1,1)"), calls.end());
      EXPECT_NE(written.find("* The bases in place ran here: the engine starts on them, and the automatic update "
                             "tries again\n"),
                std::string::npos)
          << written;
    }
  }
  // Refused, then tried again.
  rec.ClearResults();
  rec.database_state = ZEP_DATABASE_RAN;
  rec.SetResult("InitializeInprocModeEx", ZEP_E_ALREADY_STARTED);
  std::int32_t last = 0;
  written.clear();
  state.engine_served = false;
  EXPECT_EQ(start_engine(state, &last), EngineStart::kRetry);
  EXPECT_EQ(resume_engine_start(state, &last), EngineStart::kRetry);
  EXPECT_EQ(written.find("* The engine cannot start yet, code = operation already started\n* It starts only on "
                         "bases that have run here"),
            written.rfind("* The engine cannot start yet"))
      << written;
  rec.SetResult("InitializeInprocModeEx", ZEP_S_OK);
  EXPECT_EQ(resume_engine_start(state, &last), EngineStart::kReady);
  // A start of a release no host has run yet, refused for another host's
  // hold or trial of it: tried again too, never the end of the filter.
  rec.ClearResults();
  rec.database_state = ZEP_DATABASE_NOT_RUN;
  rec.SetResult("InitializeInprocMode", ZEP_E_ALREADY_STARTED);
  last = 0;
  written.clear();
  state.engine_served = false;
  EXPECT_EQ(start_engine(state, &last), EngineStart::kRetry);
  EXPECT_EQ(resume_engine_start(state, &last), EngineStart::kRetry);
  EXPECT_NE(written.find("* The engine cannot start yet, code = operation already started\n* Another process holds "
                         "the bases or tries a release on them: the start tries again every second\n"),
            std::string::npos)
      << written;
  rec.SetResult("InitializeInprocMode", ZEP_S_OK);
  EXPECT_EQ(resume_engine_start(state, &last), EngineStart::kReady);
}

// At a reload the engine is made anew without an update (it ran beside the
// engine that served) on bases that ran here, waiting for no other
// process. A refusal or a failed create is no end: kRetry, said once, and
// the next try starts what was made. Its database date is no reason to end
// either.
TEST_F(EngineLifeTest, AReloadMakesTheEngineOnBasesThatRanAndNeverEnds) {
  state.engine_served = true;
  EXPECT_EQ(Start(), EngineStart::kReady);
  EXPECT_EQ(calls, (std::vector<std::string>{"CreateEngine(1,'/srv/hmx/Temp','/srv/hmx/bases')",
                                                 "SetEventCallback(1)", "InitializeInprocModeEx(1,1)",
                                                 "GetDatabaseDate()", "AutoUpdate(300,null,1)"}));

  rec.SetResult("InitializeInprocModeEx", ZEP_E_ALREADY_STARTED);
  std::int32_t last = 0;
  written.clear();
  rec.ClearCalls();
  EXPECT_EQ(start_engine(state, &last), EngineStart::kRetry);
  EXPECT_EQ(resume_engine_start(state, &last), EngineStart::kRetry);
  const std::string refusal = "* The engine made anew cannot start yet, code = operation already started\n";
  EXPECT_NE(written.find(refusal), std::string::npos) << written;
  EXPECT_EQ(written.find(refusal, written.find(refusal) + 1), std::string::npos) << written;
  rec.ClearResults();
  rec.SetResult("GetDatabaseDate", ZEP_E_FAILED);
  EXPECT_EQ(resume_engine_start(state, &last), EngineStart::kReady);
  EXPECT_EQ(rec.CallNames(), (std::vector<std::string>{"CreateEngine", "SetEventCallback", "InitializeInprocModeEx",
                                                       "InitializeInprocModeEx", "InitializeInprocModeEx",
                                                       "GetDatabaseDate", "AutoUpdate"}));
  EXPECT_NE(written.find("* GetDatabaseDate failed, code = operation has failed\n"), std::string::npos) << written;

  rec.ClearResults();
  rec.SetResult("CreateEngine", ZEP_E_FAILED);
  state.engine_handle = 0;
  last = 0;
  rec.ClearCalls();
  EXPECT_EQ(start_engine(state, &last), EngineStart::kRetry);
  rec.ClearResults();
  EXPECT_EQ(resume_engine_start(state, &last), EngineStart::kReady);
  EXPECT_EQ(rec.CallNames(), (std::vector<std::string>{"CreateEngine", "CreateEngine", "SetEventCallback",
                                                       "InitializeInprocModeEx", "GetDatabaseDate", "AutoUpdate"}));
}

// What the filter says of the reload's update, which ran beside the engine
// that served.
TEST(ReportReloadUpdate, FailuresAreToldAndTheEngineMadeAnewAllTheSame) {
  const struct {
    std::int32_t code;
    bool goes_on;
    const char* said;
  } rows[] = {
      {ZEP_S_OK, true, ""},
      {ZEP_S_NOTHING_TO_UPDATE, true, ""},
      {ZEP_E_ALREADY_STARTED, true,
       "* Database update put off, code = operation already started\n* The bases are in use by another process: the "
       "bases in place stay, and the automatic update tries again\n"},
      {ZEP_E_UPDATE_FAILED, true,
       "* Database update failed, code = bases update failed\n* The bases in place, which served until the reload, "
       "stay: the automatic update tries again\n"},
      // This filter's own stop: no failure.
      {ZEP_E_CANCELED, false, ""},
  };
  for (const auto& row : rows) {
    FakeEngine rec;
    std::string written;
    Output out{[&](std::string_view piece) { written.append(piece); }};
    ProgramState state{out, rec.api};
    EXPECT_EQ(report_reload_update(state, row.code), row.goes_on) << row.code;
    EXPECT_EQ(written, row.said) << row.code;
  }
}

TEST_F(EngineLifeTest, AutoUpdatePeriodIsTheIntervalInSeconds) {
  const std::pair<std::int32_t, std::string> cases[] = {
      {1, "60"}, {1440, "86400"}, {0, "0"},
      {std::numeric_limits<std::int32_t>::max(), std::to_string(std::numeric_limits<std::uint32_t>::max())},
  };
  for (const auto& [minutes, seconds] : cases) {
    state.settings.auto_update_interval = minutes;
    EXPECT_EQ(Start(), EngineStart::kReady);
    EXPECT_EQ(calls.back(), "AutoUpdate(" + seconds + ",null,1)") << minutes;
    EXPECT_EQ(written.find("AutoUpdate failed"), std::string::npos) << minutes;
  }
}

// A negative interval is out of range: the library is not asked to update
// every minute (its default for 0); the refusal is reported and the start
// goes on without automatic updates.
TEST_F(EngineLifeTest, NegativeAutoUpdateIntervalIsRefused) {
  for (const std::int32_t minutes : {-1, -5, -1440, std::numeric_limits<std::int32_t>::min()}) {
    state.settings.auto_update_interval = minutes;
    EXPECT_EQ(Start(), EngineStart::kReady);
    EXPECT_EQ(calls.back(), "GetDatabaseDate()") << minutes;
    ASSERT_FALSE(Lines().empty());
    EXPECT_EQ(Lines().back(), "* AutoUpdate failed, code = invalid argument is provided") << minutes;
  }
}

TEST_F(EngineLifeTest, CloseEngineDestroysTheHandleAndReportsAFailure) {
  Start();
  written.clear();
  close_engine(state);
  EXPECT_EQ(rec.Calls().back(), "DestroyEngine(1)");
  EXPECT_EQ(written, "* Closing Engine\n");
  EXPECT_EQ(state.engine_handle.load(), 0u);
  rec.SetResult("DestroyEngine", ZEP_E_BAD_PARAMETER);
  written.clear();
  close_engine(state);
  EXPECT_EQ(written, "* Closing Engine\n* Closing engine failed, code = invalid argument is provided\n");
  // A reload's close says the engine is made anew, not that the filter ends.
  written.clear();
  close_engine(state, true);
  EXPECT_EQ(written.find("Closing Engine"), std::string::npos) << written;
  EXPECT_EQ(written.rfind("* Making the engine anew", 0), 0u) << written;
  // One that gives up on a load of new bases leaves the engine serving: no
  // line here (the reload says once why it waits), the handle kept.
  state.engine_handle = 1;
  rec.SetResult("DestroyEngine", ZEP_E_TIMEOUT);
  written.clear();
  EXPECT_EQ(close_engine(state, true), ZEP_E_TIMEOUT);
  EXPECT_EQ(written, "");
  EXPECT_EQ(state.engine_handle.load(), 1u);
}

// A reload applies to the engine in use what it takes while it runs, and
// only what changed; anything else it was made with that changed asks for
// the engine made anew.
TEST_F(EngineLifeTest, AReloadAppliesInPlaceWhatTheEngineTakesWhileItRuns) {
  struct Row {
    const char* name;
    std::function<void(FilterSettings&)> change;
    std::vector<std::string> calls;
    bool in_place;
  };
  const Row rows[] = {
      {"nothing changed", [](FilterSettings&) {}, {}, true},
      {"a new proxy", [](FilterSettings& s) { s.proxy_host = "proxy.example"; s.proxy_port = 8080; },
       {"SetProxySettings(1,'proxy.example',8080,null,null,1)"}, true},
      {"the automatic update's period", [](FilterSettings& s) { s.auto_update_interval = 7; },
       {"AutoUpdate(420,null,1)"}, true},
      {"a switch", [](FilterSettings& s) { s.switches[kUseCloud] = !s.switches[kUseCloud]; }, {}, false},
      {"the workers' count", [](FilterSettings& s) { s.max_scanning_threads = 3; }, {}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    state.settings = FilterSettings();
    ASSERT_EQ(Start(), EngineStart::kReady);
    FilterSettings in_use = state.settings;
    row.change(state.settings);
    rec.ClearCalls();
    EXPECT_EQ(apply_settings_in_place(state, in_use), row.in_place);
    EXPECT_EQ(rec.Calls(), row.calls);
    // Applied once: the next reload of the same file calls nothing.
    rec.ClearCalls();
    EXPECT_EQ(apply_settings_in_place(state, in_use), row.in_place);
    EXPECT_TRUE(rec.Calls().empty());
  }
  // A proxy taken away: the library takes no empty host, so only an engine
  // made anew goes without it.
  state.settings.proxy_host = "proxy.example";
  FilterSettings in_use = state.settings;
  state.settings.proxy_host.reset();
  rec.ClearCalls();
  EXPECT_FALSE(apply_settings_in_place(state, in_use));
  EXPECT_TRUE(rec.Calls().empty());
}

TEST_F(EngineLifeTest, EventLines) {
  struct Row {
    std::int32_t code;
    const char* message;
    bool debug;
    const char* line;
  };
  const Row rows[] = {
      {1, nullptr, false, "* Databases successfully updated.\n"},
      {2, "Network error", false, "* Failed to update databases. Error message: Network error\n"},
      {2, nullptr, false, "* Failed to update databases. Error message: \n"},
      {3, nullptr, false, ""},
      {3, nullptr, true, "* Databases are up to date.\n"},
      {8, "Proxy connection failed", true, ""},
      {0, nullptr, true, ""},
  };
  for (const Row& row : rows) {
    rec.event_code = row.code;
    rec.event_message = row.message;
    out.set_debug(row.debug);
    written.clear();
    on_sdk_event(1, 5, &state);
    EXPECT_EQ(written, row.line) << row.code;
  }
}

TEST(ZepErrorName, EveryCode) {
  const std::map<std::int32_t, std::string> names = {
      {0, "operation completed successfully"},
      {1, "success (true)"},
      {2, "success (false)"},
      {3, "success (nothing to update)"},
      {4, "operation has failed"},
      {5, "operation is not supported"},
      {6, "invalid argument is provided"},
      {7, "SDK has not been initialized"},
      {8, "not enough memory"},
      {9, "I/O error occurred"},
      {10, "bases are corrupted"},
      {11, "operation was canceled"},
      {16, "operation timed out"},
      {17, "SDK has been already initialized"},
      {18, "file not found"},
      {19, "access denied"},
      {20, "scanning queue reached its maximum length"},
      {21, "required service is disabled in engine options"},
      {22, "operation already started"},
      {23, "bases have invalid signature"},
      {24, "bases update failed"},
      {25,
       "the release of the bases in place is refused (it ended or hung two starts, or could not be tried) and is not "
       "loaded until a newer release comes"},
  };
  // Every code the library answers has its text; 12 to 15 are no codes.
  for (std::int32_t code = 0; code <= 25; ++code)
    EXPECT_EQ(names.count(code), code >= 12 && code <= 15 ? 0u : 1u) << code;
  for (std::int32_t code = -2; code <= 30; ++code) {
    auto it = names.find(code);
    EXPECT_EQ(zep_error_name(code), it == names.end() ? std::string("unknown error") : it->second) << code;
  }
}

}  // namespace
