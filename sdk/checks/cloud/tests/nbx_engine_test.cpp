// The cloud URL-reputation engine over the real services library and the
// real cloud stand-ins: what it creates and publishes and in which order,
// the client's configuration, every outcome of a URL check with its exact
// trace lines, the answer cache, a failure at each step of the start, the
// shutdown with a hanging request, and concurrent checks with the clean.
#include "nbx_engine_env.h"

#include <atomic>
#include <chrono>
#include <cstdio>

#include <yra/exception.h>

namespace zepsdk::testing {
namespace {

// The text needs 24 characters with its terminating zero, so 32 are enough for any 32-bit class
// id.
std::string CreateLine(std::uint32_t classId) {
  char text[32];
  std::snprintf(text, sizeof text, "create class=0x%08X", classId);
  return text;
}

TEST_F(CloudEngineTest, StartsModulesAndPublishesInOrderThenWithdrawsEverything) {
  engine = Make(64 * 1024);
  // The modules' objects are created in table order, with wire_hub's class before those of
  // nbx_facade.
  std::vector<std::string> expected = {CreateLine(cloud_client::kWireHubClassId)};
  for (const auto& c : cloud_client::kFacadeClasses) expected.push_back(CreateLine(c.classId));
  EXPECT_EQ(Calls("create "), expected);
  const std::vector<std::string> order = Calls();
  // An ASSERT, because the two indexed reads below would run past the end of a shorter log.
  ASSERT_GE(order.size(), expected.size() + 2);
  // Looking at fixed positions right after the create lines proves the sequence: all objects exist
  // before the client is configured, and the URL service is set up after that.
  EXPECT_EQ(order[expected.size()].rfind("configure ", 0), 0u);
  EXPECT_EQ(order[expected.size() + 1], "setup value=256 flag1=1 flag2=1");
  for (std::uint32_t iid : PublishedIids()) EXPECT_TRUE(Published(iid)) << std::hex << iid;
  // Checked in both directions: a class marked as a factory must be registered as one, and a class
  // not so marked must not be.
  for (const auto& c : cloud_client::kFacadeClasses) EXPECT_EQ(FactoryRegistered(c.classId), c.factory) << c.classId;
  EXPECT_TRUE(ModuleLoaded("wire_hub"));
  EXPECT_TRUE(ModuleLoaded("nbx_facade"));

  engine.reset();
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  EXPECT_EQ(Calls("stop"), std::vector<std::string>{"stop"});
  // The modules can be unloaded only when nothing holds their objects any more, so this also shows
  // that the engine gave up its references.
  EXPECT_FALSE(ModuleLoaded("wire_hub"));
  EXPECT_FALSE(ModuleLoaded("nbx_facade"));
  EXPECT_TRUE(Traced(yra::kTraceError, "").empty());
  // Nothing of the first engine is in the way of a second one.
  engine = Make(64 * 1024);
  EXPECT_TRUE(Published(cloud_client::IUrlReputationService::kIid));
}

TEST_F(CloudEngineTest, WithoutACacheSizeNoCacheIsPublishedButTheCleanRuns) {
  engine = Make(0);
  EXPECT_EQ(engine->Cache(), nullptr);
  EXPECT_FALSE(Published(cloud_client::CacheIface::kIid));
  // The clean is scheduled regardless of the cache, so the task has to cope with having none.
  ASSERT_TRUE(engine->CleanSchedule().Scheduled());
  EXPECT_EQ(engine->CleanSchedule().Period(), 10000u);
  EXPECT_EQ(engine->CleanSchedule().Scheduled()->Run(), 0);  // does nothing
}

TEST_F(CloudEngineTest, ConfiguresTheClientFieldByFieldWithTheTimeOutRule) {
  // Milliseconds are cut to whole seconds but never below 1: 1 and 999 give 1, 1999 gives 1, 2500
  // gives 2. Zero stands for no limit and becomes the largest 32-bit value.
  struct Case {
    std::uint32_t scanTimeoutMs;
    std::uint32_t seconds;
  } cases[] = {{0, 0xFFFFFFFFu}, {1, 1}, {999, 1}, {1000, 1}, {1001, 1}, {1999, 1}, {2500, 2}, {6000, 6},
               {0xFFFFFFFFu, 4294967}};
  for (const Case& c : cases) {
    EXPECT_EQ(NbxEngine::RequestTimeoutSeconds(c.scanTimeoutMs), c.seconds) << c.scanTimeoutMs;
  }
  // One case without a limit and one that is cut from 2500 ms to 2 s are enough to show that the
  // result reaches the client's configuration.
  for (const Case& c : {cases[0], cases[6]}) {
    // The log is kept across engines, so without this the second round would find the configure
    // lines of both.
    std::filesystem::remove(log);
    engine = Make(0, c.scanTimeoutMs);
    EXPECT_EQ(Calls("configure "),
              std::vector<std::string>{"configure mode=2 timeout=" + std::to_string(c.seconds) +
                                       " value8=10240 value12=1024 text16=0 flag64=1 value68=0 value72=300 "
                                       "value76=4000 value80=1000 value84=1 value88=300 value92=1800 value96=86400 "
                                       "servers=0 flag136=0 rules=0 value176=1000 value180=10 value184=20 size=232 "
                                       "properties=0 tail=01 00 04 00 00 00 0A 00"});
    // An assignment from Make would build the new engine before dropping the old one; the reset
    // keeps two engines from being alive together.
    engine.reset();
  }
}

struct UrlCase {
  const char* name;
  UrlList urls;
  const char* switches;
  // Flags rather than counts: with two bad URLs out of three, found is still 1.
  UrlReputationSummary summary;
  std::vector<std::string> verdicts;  // the lines at 700, in order
  // Whether the one time-out warning is expected. Answers that arrived before the time-out still
  // count.
  bool timedOut;
  // Whether error lines about surplus answers are expected. The case that sets it asks for two
  // answers too many, and the test expects one line for each.
  bool surplus;
};

std::string Line(const char* verdict, const char* url, int phishing, int malware, int ttl) {
  return std::string("Nbx returned *") + verdict + "* verdict for url '" + url + "', is_phishing=" +
         std::to_string(phishing) + " is_malware=" + std::to_string(malware) + ", ttl=" + std::to_string(ttl);
}

// The summary comes from bad answers that are neither suppressed nor surplus. With
// "timeout-after=1" the phishing answer arrives and the malware one does not, giving 1, 1, 0; with
// "answers=-1" the second URL, a bad one, gets no answer and counts as not bad.
const UrlCase kUrlCases[] = {
    {"TwoBadOfThree",
     Urls({"http://phish.example/", "http://good.example/", "http://malware.example/"}),
     "",
     {1, 1, 1},
     {Line("Bad", "http://phish.example/", 1, 0, 60), Line("Good", "http://good.example/", 0, 0, 30),
      Line("Bad", "http://malware.example/", 0, 1, 70)},
     false,
     false},
    {"BadWithoutAReason", Urls({"http://both.example/"}), "", {1, 1, 1},
     {Line("Bad", "http://both.example/", 1, 1, 300)}, false, false},
    {"SuppressedIsTracedButNotCounted", Urls({"http://quiet.example/"}), "", {0, 0, 0},
     {Line("Bad", "http://quiet.example/", 1, 0, 300)}, false, false},
    {"NoVerdictAndUnexpected", Urls({"http://other.example/", "http://odd.example/"}), "", {0, 0, 0},
     {Line("Unknown", "http://other.example/", 0, 0, 0), Line("Unexpected", "http://odd.example/", 0, 0, 300)},
     false, false},
    {"SurplusAnswersDoNotCountEvenWhenBad", Urls({"http://good.example/"}), "answers=+2", {0, 0, 0},
     {Line("Good", "http://good.example/", 0, 0, 30)}, false, true},
    {"MissingAnswersCountAsNotBad", Urls({"http://good.example/", "http://phish.example/"}), "answers=-1",
     {0, 0, 0}, {Line("Good", "http://good.example/", 0, 0, 30)}, false, false},
    {"TimeOutWithoutAnswersIsClean", Urls({"http://phish.example/"}), "timeout-after=0", {0, 0, 0}, {}, true,
     false},
    {"TimeOutKeepsTheAnswersThatCame", Urls({"http://phish.example/", "http://malware.example/"}),
     "timeout-after=1", {1, 1, 0}, {Line("Bad", "http://phish.example/", 1, 0, 60)}, true, false},
    {"NoUrls", Urls({}), "", {0, 0, 0}, {}, false, false},
};

class CloudEngineUrls : public CloudEngineTest, public ::testing::WithParamInterface<UrlCase> {};

TEST_P(CloudEngineUrls, SummaryAndTraces) {
  const UrlCase& c = GetParam();
  // The engine starts before the case's switches are set, so they affect the request and not the
  // start.
  engine = Make();
  Switch(c.switches);
  // Drops the lines of the start, because the checks below compare the full list of lines at each
  // level.
  services.sink.Clear();
  const UrlReputationSummary summary = engine->CheckUrls(c.urls);
  EXPECT_EQ(summary.found, c.summary.found);
  EXPECT_EQ(summary.phishing, c.summary.phishing);
  EXPECT_EQ(summary.malware, c.summary.malware);
  EXPECT_EQ(services.sink.At(yra::kTraceDebug),
            std::vector<std::string>{"Url-reputation (nbx): requesting info for " + std::to_string(c.urls.size()) +
                                     " urls"});
  // Verdict lines must come in the order in which the URLs were asked, and a URL without an answer
  // has no line.
  EXPECT_EQ(services.sink.At(yra::kTraceInfo), c.verdicts);
  EXPECT_EQ(services.sink.At(yra::kTraceWarning),
            c.timedOut ? std::vector<std::string>{"Timed out while sending request to url reputation service (nbx); "
                                                  "will report 'clean' result"}
                       : std::vector<std::string>{});
  EXPECT_EQ(services.sink.At(yra::kTraceError),
            c.surplus ? std::vector<std::string>(2, "Url-reputation (nbx) returned more results than urls were "
                                                    "requested")
                      : std::vector<std::string>{});
  // All URLs of the message went in one request, with the scan time-out.
  EXPECT_EQ(Calls("request "), std::vector<std::string>{"request timeout=6000 count=" + std::to_string(c.urls.size())});
}

INSTANTIATE_TEST_SUITE_P(Cloud, CloudEngineUrls, ::testing::ValuesIn(kUrlCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CloudEngineTest, AFailingRequestRaisesWithItsCode) {
  engine = Make();
  struct Case {
    const char* switches;
    yra::result_t code;
  } cases[] = {{"fail=80000046", yra::kInvalidArgument}, {"fail=A0420004", yra::MakeResult(0xA0420004)}};
  for (const Case& c : cases) {
    Switch(c.switches);
    // Another exception type is not caught here, leaves the test body and fails the test; no
    // exception at all reaches ADD_FAILURE.
    try {
      engine->CheckUrls(Urls({"http://phish.example/"}));
      ADD_FAILURE() << c.switches;
    } catch (const yra::CheckResultFailedException& e) {
      // The place is part of what is checked: file and line given here are fixed values, of the
      // kind that also appears in trace lines such as "nbx_engine(278)". They have to match what
      // the engine passes with this check.
      EXPECT_STREQ(e.File(), "nbx_engine");
      EXPECT_EQ(e.Line(), 337);
      EXPECT_EQ(e.GetResult(), c.code);
    }
  }
}

TEST_F(CloudEngineTest, WithTheCloudOffTheServiceSendsNothing) {
  yra::ref_ptr<NbxStatus> off = NbxStatus::Make(services.Locator(), false);
  // The enabled status registered by SetUp must leave first, since the disabled one takes the same
  // service id. TearDown withdraws by that id, so it covers the replacement too.
  ServiceMaker(services.Locator()).Unregister(kNbxStatusServiceId);
  const std::uint32_t iids[] = {INbxStatus::kIid};
  ServiceMaker(services.Locator()).Register(iids, iids + 1, kNbxStatusServiceId, off.get());
  EXPECT_TRUE(services.sink.Has("Nbx is DISABLED", yra::kTraceInfo));
  // Make still hands the engine the fixture's enabled status; the disabled one is what the
  // registry answers. That nothing is sent therefore depends on the registered status.
  engine = Make();
  const UrlReputationSummary summary = engine->CheckUrls(Urls({"http://phish.example/"}));
  EXPECT_EQ(summary.found, 0);
  EXPECT_TRUE(Calls("send ").empty());
}

TEST_F(CloudEngineTest, WithACacheASecondCheckSendsNoRequest) {
  engine = Make(64 * 1024);
  const UrlList urls = Urls({"http://phish.example/", "http://good.example/"});
  // The first round goes to the cloud, the other two are answered from the cache: one send, and
  // two rounds of two URLs make four hits.
  for (int round = 0; round < 3; ++round) {
    const UrlReputationSummary summary = engine->CheckUrls(urls);
    EXPECT_EQ(summary.found, 1);
    EXPECT_EQ(summary.phishing, 1);
  }
  EXPECT_EQ(Calls("send ").size(), 1u);
  EXPECT_EQ(Calls("cache-hit ").size(), 4u);
  EXPECT_TRUE(services.sink.Has("Object is retrieved from cache: " + std::string("75726c3a687474703a2f2f70686973682e6578616d706c652f"),
                                yra::kTraceInfo));
  // Past the shorter time to live only that URL goes out again.
  clock.Advance(std::chrono::seconds(31));
  // After 31 seconds the good URL with its ttl of 30 has expired, while the phishing one with 60
  // is still valid.
  engine->CheckUrls(urls);
  const auto sends = Calls("send ");
  ASSERT_EQ(sends.size(), 2u);
  // The fresh answer replaced the expired entry under the same key, so there are two entries and
  // not three.
  EXPECT_EQ(engine->Cache()->GetFigures().count, 2u);
  // Without a cache every check goes out.
  engine.reset();
  engine = Make(0);
  engine->CheckUrls(urls);
  engine->CheckUrls(urls);
  // The log spans both engines: one send at first, one after the expiry and two without a cache.
  EXPECT_EQ(Calls("send ").size(), 4u);
}

// Each step of the start fails in turn: the start fails, nothing of it stays
// registered, and both modules are gone.
TEST_F(CloudEngineTest, AFailureAtEachStepLeavesNothingBehind) {
  // A step fails either through the cloud modules' switch text or, when that text is empty,
  // through a fault point of the services library. The point is ignored while there is a text.
  struct Step {
    std::string switches;
    yra::IServicesTestSwitches::Point point;
    yra::result_t expected;
  };
  std::vector<Step> steps;
  // Two steps for each class, a failed creation and a failed registration. Going through both
  // tables covers a start that breaks off after any number of objects.
  const auto add = [&](const cloud_client::PublishedClass& c) {
    char id[16];
    std::snprintf(id, sizeof id, "%08X", c.classId);
    steps.push_back({std::string("fail-create=") + id + ":80000041", {}, yra::kOutOfMemory});
    steps.push_back({std::string("fail-register=") + id, {}, yra::MakeResult(0x80010105)});
  };
  for (const auto& c : cloud_client::kWireHubClasses) add(c);
  for (const auto& c : cloud_client::kFacadeClasses) add(c);
  steps.push_back({"fail-configure=80000045", {}, yra::kAccessDenied});
  steps.push_back({"fail-setup=8000004B", {}, yra::kUnspecifiedError});
  steps.push_back({"", yra::IServicesTestSwitches::kRegisterService, yra::kAccessDenied});  // the cache's
  steps.push_back({"", yra::IServicesTestSwitches::kSchedule, yra::MakeResult(0x8000006C)});  // the clean

  yra::ref_ptr<yra::IServicesTestSwitches> faults = ServicesSwitches();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.switches.empty() ? "services switch " + std::to_string(step.point) : step.switches);
    // Replaces the switches of the step before, so one failure is active at a time; for the
    // services steps it leaves the modules without any.
    Switch(step.switches);
    if (step.switches.empty()) {
      ASSERT_EQ(faults->SetFailure(step.point, step.expected), 0);
    }
    services.sink.Clear();
    try {
      // The result is not kept: the constructor is expected to throw, and an engine that started
      // by mistake would be destroyed at once.
      Make(64 * 1024);
      ADD_FAILURE() << "started";
    } catch (const yra::ResultCodeException& e) {
      EXPECT_EQ(e.GetResult(), step.expected);
    }
    // Done before looking for leftovers, so that an armed fault does not reach into the next step.
    ASSERT_EQ(faults->ResetAll(), 0);
    // One failure, one line: the error must not be traced again while the start is undone.
    EXPECT_EQ(Traced(yra::kTraceError, "Error initializing NBX engine: ").size(), 1u);
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    EXPECT_FALSE(ModuleLoaded("wire_hub"));
    EXPECT_FALSE(ModuleLoaded("nbx_facade"));
  }
  // And then it starts.
  Switch("");
  engine = Make(64 * 1024);
  EXPECT_EQ(engine->CheckUrls(Urls({"http://phish.example/"})).found, 1);
}

// The client's configuration and the URL service's set-up name themselves
// in the start's failure line, with the code the module gave.
TEST_F(CloudEngineTest, AFailedConfigureOrSetupIsTracedWithItsPlaceAndCode) {
  // The two lines differ in code and in place, 278 for the configuration and 288 for the set-up,
  // so a log tells which of the two calls failed.
  const struct {
    const char* switches;
    const char* line;
  } cases[] = {
      {"fail-configure=80000045",
       "Error initializing NBX engine: CheckResultFailedException - 0x80000045 (Access denied). At nbx_engine(278) "},
      {"fail-setup=8000004B",
       "Error initializing NBX engine: CheckResultFailedException - 0x8000004b (Unspecified error). At "
       "nbx_engine(288) "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.switches);
    Switch(c.switches);
    services.sink.Clear();
    EXPECT_THROW(Make(64 * 1024), yra::CheckResultFailedException);
    const std::vector<std::string> lines = Traced(yra::kTraceError, "Error initializing NBX engine: ");
    ASSERT_EQ(lines.size(), 1u);
    // The whole line is compared, including the space at its end.
    EXPECT_EQ(lines[0], c.line);
  }
}

// A client or URL service that lacks the interface a start step needs
// fails the start like any other step.
TEST_F(CloudEngineTest, AnObjectWithoutTheInterfaceAStepNeedsFailsTheStart) {
  // The first interface is needed to configure the client, the second to set up the URL service;
  // each is refused in a start of its own.
  for (const std::uint32_t iid : {cloud_client::INbxClientConfig::kIid, cloud_client::IUrlReputationServiceSetup::kIid}) {
    char refuse[32];
    std::snprintf(refuse, sizeof refuse, "refuse-iid=%08X", iid);
    SCOPED_TRACE(refuse);
    Switch(refuse);
    services.sink.Clear();
    try {
      Make(64 * 1024);
      ADD_FAILURE() << "started";
    } catch (const yra::BadQueryInterfaceException& e) {
      // The exception names the interface that was missing, which shows that the start broke off
      // at the intended step and not at another.
      EXPECT_EQ(e.GetIid(), iid);
    }
    EXPECT_EQ(Traced(yra::kTraceError, "Error initializing NBX engine: ").size(), 1u);
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    EXPECT_FALSE(ModuleLoaded("wire_hub"));
    EXPECT_FALSE(ModuleLoaded("nbx_facade"));
  }
}

// A client that refuses to stop, or cannot be asked to, is traced and the
// shutdown goes on: everything withdrawn, both modules freed.
TEST_F(CloudEngineTest, AClientThatWillNotStopIsTracedAndTheShutdownGoesOn) {
  struct Case {
    const char* switches;
    std::int32_t level;
    const char* line;  // the start of the one line at that level
  } cases[] = {
      {"fail-stop=8000004B", yra::kTraceWarning, "Error shutting down NBX engine: 0x8000004b (Unspecified error)"},
      {"refuse-iid=FE614BF3", yra::kTraceError, "Error destroying nbx engine: BadQueryInterfaceException"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.switches);
    // Clears the previous case's switch, so the engine starts normally. The failing switch is set
    // after the start and therefore meets nothing but the shutdown.
    Switch("");
    engine = Make(64 * 1024);
    Switch(c.switches);
    services.sink.Clear();
    engine.reset();
    const std::vector<std::string> lines = services.sink.At(c.level);
    // Exactly one line at this level, so the failed stop did not cause further failures of that
    // level in the withdrawals after it.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << lines[0];
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    EXPECT_FALSE(ModuleLoaded("wire_hub"));
    EXPECT_FALSE(ModuleLoaded("nbx_facade"));
  }
}

// A request that never ends (the hang switch; with a scan time-out of 0 the
// engine gives it no limit either) is ended by StopChecks, which returns
// once the call is out; later checks are refused.
TEST_F(CloudEngineTest, StopChecksEndsARequestThatHangs) {
  // No cache and a scan time-out of 0, which RequestTimeoutSeconds turns into 0xFFFFFFFF, so no
  // time-out will end the call.
  engine = Make(0, 0);
  Switch("hang=1");
  std::atomic<yra::result_t> outcome{0};
  std::thread check([&] {
    // The exception has to be caught inside the thread; one that left it would end the program.
    // The code goes to the test through the atomic, and 0 would mean that the check returned
    // normally.
    try {
      engine->CheckUrls(Urls({"http://phish.example/"}));
    } catch (const yra::ResultCodeException& e) {
      outcome = e.GetResult();
    }
  });
  // A safety net only: the request is sent at once. StopChecks ends the
  // check whether or not it got that far.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Calls("send ").empty() && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
  // An EXPECT on purpose: an ASSERT would return with the thread still joinable, and destroying it
  // then ends the program. The test must go on to StopChecks and join.
  EXPECT_FALSE(Calls("send ").empty());
  // Must come before the join, which would otherwise wait for a request that never ends.
  engine->StopChecks();
  check.join();
  EXPECT_EQ(outcome.load(), yra::kInvalidState);
  // The stop is permanent for this engine: a check that begins afterwards throws instead of
  // reaching the cloud.
  EXPECT_THROW(engine->CheckUrls(Urls({"http://phish.example/"})), yra::ResultCodeException);
  engine.reset();
  EXPECT_EQ(Calls("stop"), std::vector<std::string>{"stop"});
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

TEST_F(CloudEngineTest, ThreadsCheckWhileTheCleanRuns) {
  engine = Make(4 * 1024);
  Switch("");
  services.sink.Clear();
  yra::ref_ptr<yra::IScheduler> scheduler = engine->CleanSchedule().GetScheduler();
  yra::ref_ptr<yra::IThreadPoolTask> clean = engine->CleanSchedule().Scheduled();
  std::atomic<int> wrong{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // Neighbouring threads and successive rounds alternate between the two lists, so both
        // kinds of check run at the same time.
        const bool bad = (i + t) % 2 == 0;
        const UrlReputationSummary s =
            engine->CheckUrls(bad ? Urls({"http://phish.example/", "http://other.example/"})
                                  : Urls({"http://good.example/", "http://odd.example/"}));
        // One URL of the bad list is bad, which gives 1. The other list has a good and an
        // unexpected answer, neither of which counts. A summary mixed up between threads would
        // show as the wrong value.
        if (s.found != (bad ? 1 : 0)) ++wrong;
      }
    });
  }
  std::thread cleaner([&] {
    while (!done) {
      // Asks the scheduler to run the task, so the clean happens as it does in normal operation
      // rather than as a direct call from this thread.
      scheduler->Trigger(clean.get());
      // The clock runs on by a second per round, so cached answers can expire during the checks
      // and be fetched again.
      clock.Advance(std::chrono::seconds(1));
      std::this_thread::yield();
    }
  });
  for (auto& t : threads) t.join();
  // Set after the checking threads have joined, so cleans are requested for as long as checks run.
  done = true;
  cleaner.join();
  EXPECT_EQ(wrong.load(), 0);
  const NbxCache::Figures figures = engine->Cache()->GetFigures();
  EXPECT_LE(figures.used, figures.capacity);
}

}  // namespace
}  // namespace zepsdk::testing
