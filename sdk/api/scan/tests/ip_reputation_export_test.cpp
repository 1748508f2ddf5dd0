// ZEP_CheckIpReputation called in-process as a client calls it, with the
// library's cloud engine and IP-reputation binding over the real
// ratingcore.so and the cloud stand-ins: the order of its checks, what
// reaches the result and the trace, the result handle, the binding's part in
// in-process mode, and checks running while the engine is destroyed.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <platform/dynlib.h>
#include <yra/interface_query.h>

#include <zepsdk/checks/ip_reputation.h>
#include <zepsdk/result_mapping.h>

#include <nbx_facade/testing/cloud_env.h>
#include <zepsdk/cloud/nbx_engine.h>
#include "scan_env.h"

namespace zepsdk::testing {
namespace {

using nbx_facade_testing::kRulesVariable;
using nbx_facade_testing::kSwitchesVariable;
using nbx_facade_testing::ScopedEnv;

constexpr char kRules[] =
    "192.0.2.1 spam\n"
    "192.0.2.2 probable-spam\n"
    "192.0.2.7 server-timeout\n";

// Asks the dynamic loader without changing what is loaded: RTLD_NOLOAD makes dlopen return a
// handle only for a module that is already in the process. Such a success still raises the
// module's reference count, so the dlclose is needed; without it this probe would itself keep the
// module loaded and spoil later unload checks.
bool IsLoaded(const char* name) {
  const std::string path = platform::ResolveModulePath(name, yra::ThisModuleAnchor());
  void* loaded = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (loaded == nullptr) return false;
  dlclose(loaded);
  return true;
}

// Holds copies of what a result handle gives out, so that Check can destroy the handle before the
// test looks at the values. The strings are copied as well, since the pointers come from the
// result.
struct Outcome {
  std::int32_t status = -1;
  std::int32_t error = -1;
  std::uint32_t rating = 0;
  std::string method;
  std::vector<std::string> headers;
};

// Fixture for tests that call the exported functions on a real engine. The usual order is SetUp,
// then any change to the installed makers, then CreateCloudEngine, then ZEP_InitializeInprocMode,
// then Check. Tests that replace a maker do so before the engine is created.
class IpReputationExportTest : public ScanExportsTest {
 protected:
  void SetUp() override {
    ScanExportsTest::SetUp();
    rules.Set((dir / "rules.txt").string());
    // The temporary stream is closed at the end of this statement, so the rules are completely on
    // disk before any engine can ask for them.
    std::ofstream(dir / "rules.txt") << kRules;
    InstalledCheckMakers().nbxEngine = MakeNbxEngine;
    InstalledCheckMakers().ipReputation = MakeIpReputation;
  }
  // An engine with the cloud and IP reputation on (as in every new engine)
  // and the checks that need bases off.
  void CreateCloudEngine() {
    ASSERT_EQ(ZEP_CreateEngine(&handle, ZEP_API_VERSION, working.c_str(), updates.c_str()), ZEP_S_OK);
    // Attached before in-process mode is started, so that the trace of a failing
    // ZEP_InitializeInprocMode also lands in the sink; the test of a binding that cannot be built
    // reads it there.
    CaptureTraces(Engines().Lookup(handle)->RootLocator(), &sink);
    // Anti-phishing first: with anti-spam off its options are closed.
    ASSERT_EQ(ZEP_DisableOption(handle, ZEP_OPTION_ANTI_PHISHING), ZEP_S_OK);
    ASSERT_EQ(ZEP_DisableOption(handle, ZEP_OPTION_ANTI_SPAM), ZEP_S_OK);
  }
  // Both success codes pass because callers also set options to the value they already have, as
  // the first row of the order test does on a new engine.
  void SetOption(std::int32_t option, bool on) {
    const std::int32_t r = on ? ZEP_EnableOption(handle, option) : ZEP_DisableOption(handle, option);
    EXPECT_TRUE(r == ZEP_S_OK || r == ZEP_S_FALSE) << r;
  }
  // Makes one call and drains its result handle. An engine of 0 stands for the fixture's own
  // handle, so 0 itself cannot be tested as a bad handle through this method.
  Outcome Check(const char* ip, std::uint64_t engine = 0) {
    Outcome out;
    std::uint64_t result = 0;
    out.status = ZEP_CheckIpReputation(engine != 0 ? engine : handle, ip, &result);
    // Holds for failed calls too: a caller who passes a result pointer gets a handle from which
    // the error can be read, even when the engine handle is unknown.
    EXPECT_NE(result, 0u);
    out.error = ZEP_GetResultError(result);
    out.rating = ZEP_GetResultRating(result);
    // A null method leaves the string empty; building a std::string from a null pointer would be
    // undefined behaviour.
    if (const char* method = ZEP_GetResultMethod(result)) out.method = method;
    std::uint64_t count = 0;
    const char* const* headers = ZEP_GetResultServiceHeaders(result, &count);
    for (std::uint64_t i = 0; i < count; ++i) out.headers.emplace_back(headers[i]);
    EXPECT_EQ(ZEP_DestroyCheckResult(result), ZEP_S_OK);
    return out;
  }

  ScopedEnv rules{kRulesVariable, std::nullopt};
  // Tests change the switches between checks on one living engine and expect the very next check
  // to follow them, so a value set here is not fixed at engine creation.
  ScopedEnv switches{kSwitchesVariable, std::nullopt};
};

// Most rows break several conditions at once, and the error returned shows which check comes
// first. With a null address, both options off and no in-process mode, the answer is the
// bad-parameter code, so the address precedes the options. With the cloud off and no in-process
// mode it is the disabled code, so the options precede the mode.
TEST_F(IpReputationExportTest, ChecksComeInTheirOrder) {
  CreateCloudEngine();
  struct Case {
    const char* what;
    std::int32_t cloud;  // option values before the call
    std::int32_t ipReputation;
    const char* ip;
    std::int32_t error;
  } before[] = {
      {"null address, options on", 1, 1, nullptr, ZEP_E_BAD_PARAMETER},
      {"null address, cloud off", 0, 1, nullptr, ZEP_E_BAD_PARAMETER},
      {"null address, both off", 0, 0, nullptr, ZEP_E_BAD_PARAMETER},
      {"cloud off", 0, 1, "192.0.2.1", ZEP_E_SERVICE_DISABLED},
      {"IP reputation off", 1, 0, "192.0.2.1", ZEP_E_SERVICE_DISABLED},
      {"not in in-process mode", 1, 1, "192.0.2.1", ZEP_E_NOT_INITIALIZED},
  };
  // This loop has to run before ZEP_InitializeInprocMode: every row counts on the mode being
  // absent, and the last one expects exactly that error.
  for (const Case& c : before) {
    SCOPED_TRACE(c.what);
    SetOption(ZEP_OPTION_CLOUD, c.cloud != 0);
    SetOption(ZEP_OPTION_IP_REPUTATION, c.ipReputation != 0);
    const Outcome o = Check(c.ip);
    EXPECT_EQ(o.status, ZEP_CHECK_STATUS_ERROR);
    EXPECT_EQ(o.error, c.error);
  }
  SetOption(ZEP_OPTION_CLOUD, true);
  SetOption(ZEP_OPTION_IP_REPUTATION, true);
  ASSERT_EQ(ZEP_InitializeInprocMode(handle), ZEP_S_OK);
  EXPECT_EQ(Check(nullptr).error, ZEP_E_BAD_PARAMETER);
  // The address is valid here, so the bad-parameter code can only come from the engine handle, a
  // number that belongs to no engine of this test.
  const Outcome unknown = Check("192.0.2.1", handle + 1000);
  EXPECT_EQ(unknown.status, ZEP_CHECK_STATUS_ERROR);
  EXPECT_EQ(unknown.error, ZEP_E_BAD_PARAMETER);
}

// Follows a verdict through all layers to the exported values. Only the spam verdict gives the
// spam status, rating 100 and a service header; probable spam ends like an address that was not
// detected, with rating 0. Failed checks carry the rating 0xFFFFFFFF, which keeps them apart from
// a genuine 0.
TEST_F(IpReputationExportTest, RatesThroughTheModuleAndTheCloudStandIn) {
  CreateCloudEngine();
  ASSERT_EQ(ZEP_InitializeInprocMode(handle), ZEP_S_OK);
  struct Case {
    const char* what;
    const char* ip;
    const char* switches;
    std::int32_t status;
    std::int32_t error;
    std::uint32_t rating;
    bool header;
  } cases[] = {
      {"spam", "192.0.2.1", "", ZEP_CHECK_STATUS_SPAM, 0, 100, true},
      {"probable spam", "192.0.2.2", "", ZEP_CHECK_STATUS_NOT_SPAM, 0, 0, false},
      {"not detected", "192.0.2.9", "", ZEP_CHECK_STATUS_NOT_SPAM, 0, 0, false},
      {"server time-out", "192.0.2.7", "", ZEP_CHECK_STATUS_ERROR, ZEP_E_TIMEOUT, 0xFFFFFFFFu, false},
      {"transport refused", "192.0.2.1", "fail=80000045", ZEP_CHECK_STATUS_ERROR, ZEP_E_ACCESS_DENIED, 0xFFFFFFFFu,
       false},
      {"transport fails otherwise", "192.0.2.1", "fail=80000059", ZEP_CHECK_STATUS_ERROR, ZEP_E_FAILED, 0xFFFFFFFFu,
       false},
      {"empty answer", "192.0.2.1", "answer=empty", ZEP_CHECK_STATUS_ERROR, ZEP_E_FAILED, 0xFFFFFFFFu, false},
      {"empty address", "", "", ZEP_CHECK_STATUS_ERROR, ZEP_E_BAD_PARAMETER, 0xFFFFFFFFu, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set replaces the whole switch text, so a failure requested by one row does not carry over
    // into the next.
    switches.Set(std::string(c.switches));
    const Outcome o = Check(c.ip);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.rating, c.rating);
    // Method and headers are compared for completed checks only; for failed ones the status, error
    // and rating are what the test pins down.
    if (c.error == 0) {
      EXPECT_EQ(o.method, "IP reputation");
      EXPECT_EQ(o.headers, c.header ? std::vector<std::string>{"spam ip-address"} : std::vector<std::string>{});
    }
  }
}

// Only a whole dotted quad is an address: every other text is refused with
// the bad-parameter code before any other check (also before the missing
// in-process mode is noticed), and nothing of it reaches the cloud.
TEST_F(IpReputationExportTest, RefusesEveryTextThatIsNotAWholeDottedQuad) {
  const fs::path log = dir / "calls.log";
  // Logging is switched on before the engine exists, so a request sent at any point of the test
  // would be counted.
  switches.Set("log=" + log.string());
  auto requests = [&] {  // the reputation requests the transport was given
    std::size_t n = 0;
    // rfind with position 0 tests for a prefix, and the comparison adds 1 or 0. The prefix is
    // needed because the same log also takes other lines, such as those about the configuration
    // file and the proxy.
    for (const std::string& line : nbx_facade_testing::ReadLines(log)) n += line.rfind("service=zep ", 0) == 0;
    return n;
  };
  const char* const texts[] = {
      "192.0.2.256",      // a part above 255 (was rated as 192.0.2.25)
      "256.192.0.2.1",    // was rated as 56.192.0.2
      "x192.0.2.1y",      // text around an address
      "1.2.3.4.5.6.7.8",  // more parts
      "192.0.2",          // fewer parts
      " 192.0.2.1",
      "192.0.2.1 ",
      "192.0.2.1\n",
      "192.0.2.1:25",
      "2001:db8::1",      // not IPv4
      "192.0.2.one",
      "",
  };
  CreateCloudEngine();
  for (const char* text : texts) {
    SCOPED_TRACE(std::string("before in-process mode: '") + text + "'");
    const Outcome o = Check(text);
    EXPECT_EQ(o.status, ZEP_CHECK_STATUS_ERROR);
    EXPECT_EQ(o.error, ZEP_E_BAD_PARAMETER);
  }
  ASSERT_EQ(ZEP_InitializeInprocMode(handle), ZEP_S_OK);
  for (const char* text : texts) {
    SCOPED_TRACE(std::string("in in-process mode: '") + text + "'");
    const Outcome o = Check(text);
    EXPECT_EQ(o.status, ZEP_CHECK_STATUS_ERROR);
    EXPECT_EQ(o.error, ZEP_E_BAD_PARAMETER);
    EXPECT_EQ(o.rating, 0xFFFFFFFFu);
  }
  EXPECT_EQ(requests(), 0u) << "a text that is no address reached the cloud";
  // A whole address is still rated.
  EXPECT_EQ(Check("192.0.2.1").status, ZEP_CHECK_STATUS_SPAM);
  // Also proves that the counter works: without this 1, the 0 above could just mean that the
  // prefix no longer matches the log.
  EXPECT_EQ(requests(), 1u);
}

// The engine's scan time-out reaches the transport unchanged; 0 stays 0
// (the stand-in, told to wait out the caller's time-out, then gives up at
// once).
TEST_F(IpReputationExportTest, TheScanTimeOutReachesTheTransportUnchanged) {
  const fs::path log = dir / "calls.log";
  struct Case {
    std::uint32_t timeout;
    const char* switches;
    std::int32_t status;
    std::int32_t error;
  } cases[] = {
      {6000, "", ZEP_CHECK_STATUS_SPAM, 0},
      {0, ";timeout=1", ZEP_CHECK_STATUS_ERROR, ZEP_E_TIMEOUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout);
    CreateCloudEngine();
    // 6000 is deliberately not set, so that row checks the time-out a new engine starts with.
    if (c.timeout != 6000u) {
      ASSERT_EQ(ZEP_SetTimeout(handle, c.timeout), ZEP_S_OK);
    }
    ASSERT_EQ(ZEP_InitializeInprocMode(handle), ZEP_S_OK);
    // Drops what creating the engine and starting in-process mode may have logged, since the
    // switches of the previous row are still in force then. The log must hold this one check's
    // request alone for the count of 1 below. Removing a file that does not exist is no error.
    fs::remove(log);
    switches.Set("log=" + log.string() + c.switches);
    const Outcome o = Check("192.0.2.1");
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.error, c.error);
    const auto calls = nbx_facade_testing::ReadLines(log);
    ASSERT_EQ(calls.size(), 1u);
    // The whole line is compared, request bytes included, so a change in how the address is
    // encoded fails here as well as a changed time-out.
    EXPECT_EQ(calls[0], "service=zep timeout=" + std::to_string(c.timeout) +
                            " request=01 00 00 FF 07 0D 01 0B 01 09 31 2E 32 2E 30 2E 31 39 32");
    ASSERT_EQ(ZEP_DestroyEngine(handle), ZEP_S_OK);
    // The next row creates an engine of its own into this member; the old number must not be used
    // after the destruction.
    handle = 0;
  }
}

TEST_F(IpReputationExportTest, TracesTheCallWithoutTheAddressAndNoReturnedLine) {
  CreateCloudEngine();
  ASSERT_EQ(ZEP_InitializeInprocMode(handle), ZEP_S_OK);
  // Lines traced while the engine was set up are skipped, so the count and the search for the
  // address cover this one call.
  const std::size_t before = sink.Lines().size();
  EXPECT_EQ(ZEP_CheckIpReputation(handle, "192.0.2.1", nullptr), ZEP_CHECK_STATUS_SPAM);
  const std::vector<std::string> lines = sink.Lines();
  int calls = 0;
  for (std::size_t i = before; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // Any line that begins with the call's name is counted, and it must consist of nothing else. A
    // further line reporting the return, or arguments added after the name, would therefore fail
    // the test.
    if (line.rfind("API CALL: ZEP_CheckIpReputation", 0) == 0) {
      ++calls;
      EXPECT_EQ(line, "API CALL: ZEP_CheckIpReputation");
    }
    EXPECT_EQ(line.find("192.0.2.1"), std::string::npos) << line;
  }
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(Has("MESSAGE SCAN RESULTS"));
  EXPECT_TRUE(Has("\tdetection_technology: IP reputation"));
}

// The pointer given to ZEP_SetEventCallback comes back as data, so the cast must name the very
// type that was registered. The vector has to be alive whenever an event can arrive.
void RecordEventCode(std::uint64_t, std::uint64_t event, void* data) {
  static_cast<std::vector<std::int32_t>*>(data)->push_back(ZEP_GetEventCode(event));
}

// The proxy the user sets reaches the cloud transport: each request asks the
// engine's proxy provider for its server and goes through the proxy it names;
// a cloud that cannot be reached through it is reported, and the user's
// callback gets event 8. The client finds its configuration through the
// engine's environment provider.
TEST_F(IpReputationExportTest, TheUserProxyCarriesTheCloudRequestsAndItsFailureReachesTheCallback) {
  const fs::path log = dir / "calls.log";
  switches.Set("log=" + log.string());
  CreateCloudEngine();
  std::vector<std::int32_t> events;
  ASSERT_EQ(ZEP_SetEventCallback(handle, &RecordEventCode, &events), ZEP_S_OK);
  ASSERT_EQ(ZEP_InitializeInprocMode(handle), ZEP_S_OK);
  const std::string server = "nbx://zep.cloud.invalid/";
  // Reads the log anew on each call. Together with removing the log before a check, this limits
  // the lines to those of the latest check.
  auto proxyLines = [&] {
    std::vector<std::string> found;
    for (const std::string& line : nbx_facade_testing::ReadLines(log))
      if (line.rfind("proxy ", 0) == 0 || line.rfind("failed-connect ", 0) == 0) found.push_back(line);
    return found;
  };

  EXPECT_EQ(Check("192.0.2.1").status, ZEP_CHECK_STATUS_SPAM);
  EXPECT_TRUE(proxyLines().empty()) << "no proxy before one is set";
  const std::vector<std::string> all = nbx_facade_testing::ReadLines(log);
  EXPECT_NE(std::find(all.begin(), all.end(), "config-file " + (fs::path(updates) / "data" / "vq_zepsdk6.xms").string()),
            all.end());

  // Set while in-process mode is already running: the next check must pick the proxy up without a
  // new engine.
  ASSERT_EQ(ZEP_SetProxySettings(handle, "proxy.zep.invalid", 8080, nullptr, nullptr, ZEP_PROXY_AUTH_AUTO), ZEP_S_OK);
  fs::remove(log);
  EXPECT_EQ(Check("192.0.2.1").status, ZEP_CHECK_STATUS_SPAM);
  EXPECT_EQ(proxyLines(), std::vector<std::string>{"proxy server=" + server + " via=proxy.zep.invalid:8080"});
  EXPECT_TRUE(events.empty());

  fs::remove(log);
  switches.Set("log=" + log.string() + ";unreachable=1");
  const Outcome o = Check("192.0.2.1");
  EXPECT_EQ(o.status, ZEP_CHECK_STATUS_ERROR);
  // Both lines are expected, in this order: the proxy is chosen first, then the connection through
  // it fails.
  EXPECT_EQ(proxyLines(), (std::vector<std::string>{
                              "proxy server=" + server + " via=proxy.zep.invalid:8080",
                              "failed-connect server=" + server + " via=proxy.zep.invalid:8080 result=0x00000000"}));
  // Exactly one event for the one failed check; the list was still empty after the successful
  // check through the proxy.
  EXPECT_EQ(events, std::vector<std::int32_t>{ZEP_EVENT_PROXY_CONNECTION_FAILED});
}

TEST_F(IpReputationExportTest, AResultHandleOnlyWhenAskedFor) {
  CreateCloudEngine();
  ASSERT_EQ(ZEP_InitializeInprocMode(handle), ZEP_S_OK);
  const std::size_t before = ResultTable().Size();
  EXPECT_EQ(ZEP_CheckIpReputation(handle, "192.0.2.1", nullptr), ZEP_CHECK_STATUS_SPAM);
  EXPECT_EQ(ZEP_CheckIpReputation(handle, nullptr, nullptr), ZEP_CHECK_STATUS_ERROR);
  // Covers both calls above: neither a completed check nor a refused one may leave an entry in the
  // table when the caller passed no result pointer, as nobody could ever destroy it.
  EXPECT_EQ(ResultTable().Size(), before);
  std::uint64_t result = 0;
  EXPECT_EQ(ZEP_CheckIpReputation(handle, "192.0.2.1", &result), ZEP_CHECK_STATUS_SPAM);
  EXPECT_EQ(ResultTable().Size(), before + 1);
  EXPECT_EQ(ZEP_DestroyCheckResult(result), ZEP_S_OK);
  EXPECT_EQ(ResultTable().Size(), before);
  // The handle is spent after the first destruction; a second one is answered with an error and
  // does not touch another entry.
  EXPECT_EQ(ZEP_DestroyCheckResult(result), ZEP_E_BAD_PARAMETER);
}

// A maker that returns null means that there is no binding, which is no failure: in-process mode
// still starts, and the check reports the disabled service although its option is on. A binding
// that fails while it is built, as in the next test, stops in-process mode instead.
TEST_F(IpReputationExportTest, WithoutTheBindingTheServiceIsDisabled) {
  InstalledCheckMakers().ipReputation = [](yra::IServiceLocator*, const EngineSettings&) {
    return std::unique_ptr<IpReputationChecker>();
  };
  CreateCloudEngine();
  ASSERT_EQ(ZEP_InitializeInprocMode(handle), ZEP_S_OK);
  const Outcome o = Check("192.0.2.1");
  EXPECT_EQ(o.status, ZEP_CHECK_STATUS_ERROR);
  EXPECT_EQ(o.error, ZEP_E_SERVICE_DISABLED);
}

TEST_F(IpReputationExportTest, ABindingThatCannotBeBuiltFailsInprocMode) {
  // The third argument names the module to load in place of the real one. The makers are replaced
  // before the engine is created.
  InstalledCheckMakers().ipReputation = [](yra::IServiceLocator* locator, const EngineSettings& settings) {
    return std::unique_ptr<IpReputationChecker>(new IpReputation(locator, settings, "probe_rating_noinit"));
  };
  CreateCloudEngine();
  EXPECT_EQ(ZEP_InitializeInprocMode(handle), MapResultToZepCode(ratingcore::kRcNotInitialized));
  bool traced = false;
  // Both fragments have to appear in the same line and match the library's text letter by letter,
  // so a change to that message must be made here too.
  for (const std::string& line : sink.Lines())
    traced = traced || (line.rfind("Can't construct InprocEngine: ", 0) == 0 &&
                        line.find("Failed tot initialize IP reputation engine") != std::string::npos);
  EXPECT_TRUE(traced);
  EXPECT_FALSE(IsLoaded("probe_rating_noinit.dll")) << "the failed binding left its module loaded";
  // The engine itself outlives the failed start: its handle is still known, otherwise the answer
  // would be the bad-parameter code.
  EXPECT_EQ(Check("192.0.2.1").error, ZEP_E_NOT_INITIALIZED);
}

// Eight threads check while the engine is destroyed: the destruction waits
// for the running checks, every check either completes or finds the engine
// gone, and the module is unloaded once the engine is.
TEST_F(IpReputationExportTest, DestroyWhileEightThreadsCheck) {
  CreateCloudEngine();
  ASSERT_EQ(ZEP_InitializeInprocMode(handle), ZEP_S_OK);
  // Stretches each request, which makes it likely that checks are in progress when the destruction
  // begins.
  switches.Set(std::string("delay-ms=1"));
  constexpr int kThreads = 8;
  std::atomic<int> done{0};
  std::atomic<int> wrong{0};
  std::atomic<int> gone{0};
  // The threads use this copy because the main thread sets handle to 0 while they may still be
  // running; reading the member there would be a data race.
  const std::uint64_t engine = handle;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (;;) {
        std::uint64_t result = 0;
        // Even threads ask for the spam address and odd ones for the probable-spam address, so a
        // verdict that reached the wrong caller would show up as wrong.
        const std::int32_t status = ZEP_CheckIpReputation(engine, t % 2 == 0 ? "192.0.2.1" : "192.0.2.2", &result);
        const std::int32_t error = ZEP_GetResultError(result);
        ZEP_DestroyCheckResult(result);
        // The addresses are valid, so this code can only mean that the engine handle is no longer
        // known. It is the loop's sole way out, which is why the threads end only once the engine
        // has been destroyed.
        if (status == ZEP_CHECK_STATUS_ERROR && error == ZEP_E_BAD_PARAMETER) {
          ++gone;
          return;
        }
        // Any other error counts as wrong too, for instance one caused by a check that was cut off
        // halfway by the destruction.
        if (status != (t % 2 == 0 ? ZEP_CHECK_STATUS_SPAM : ZEP_CHECK_STATUS_NOT_SPAM)) ++wrong;
        ++done;
      }
    });
  }
  // Destroy once every thread has had checks through.
  while (done.load() < kThreads * 4) std::this_thread::yield();
  EXPECT_EQ(ZEP_DestroyEngine(handle), ZEP_S_OK);
  handle = 0;
  // The joins come before the counters are read, so the numbers are final. Each thread adds to
  // gone once, just before it returns, which makes 8 the exact value.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(gone.load(), kThreads);
  EXPECT_FALSE(IsLoaded("ratingcore.dll")) << "ratingcore stayed loaded after the engine went";
}

}  // namespace
}  // namespace zepsdk::testing
