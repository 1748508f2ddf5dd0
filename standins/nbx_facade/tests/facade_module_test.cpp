// The stand-in as a loaded module: its exports, the creation of its facade
// with and without rules, the requests it refuses, every switch, and calls
// from several threads at once.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nbx_facade/testing/cloud_env.h>
#include <yra/vector.h>
#include <zep_testing/hex_bytes.h>

namespace nbx_facade_testing {
namespace {

// The request most tests send. The call log test searches for this exact spelling, so the log has
// to use the same spacing and letter case.
constexpr char kExample[] = "01 00 00 FF 07 0D 01 0B 01 09 31 2E 32 2E 30 2E 31 39 32";

std::vector<std::uint8_t> Bytes(const std::string& hex) { return zep_testing::SpacedHexBytes(hex); }

std::string Hex(const yra::vector_t<std::uint8_t>& v) { return zep_testing::SpacedHex(v); }

// Each test calls Create itself, which lets it change the rules first: they are read during
// creation, as the test with unusable rule files shows.
class FacadeModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rules.Set(dir.Write("rules.txt", "192.0.2.1 spam\n192.0.2.2 server-timeout\nexample.com trusted\n").string());
  }
  yra::result_t Ask(const std::string& service, const std::string& requestHex, std::uint32_t timeout,
                    yra::vector_t<std::uint8_t>* response) {
    const std::vector<std::uint8_t> request = Bytes(requestHex);
    return facade.get()->MakeSyncRequest(yra::string8_t(service.c_str()), request.data(),
                                         request.data() + request.size(), timeout, response);
  }

  // The order of these members matters. The facade needs the locator of services, and destruction
  // runs backwards: the facade is withdrawn before the services stop, and the variables are
  // restored before the folder is removed.
  TempDir dir;
  ScopedEnv rules{kRulesVariable, std::nullopt};
  // Starting from nullopt removes a value inherited from the shell that runs the tests; the
  // destructor puts it back.
  ScopedEnv switches{kSwitchesVariable, std::nullopt};
  Services services;
  PublishedFacade facade{services.Locator()};
};

TEST_F(FacadeModuleTest, AnswersFromTheRuleTable) {
  ASSERT_EQ(facade.Create(), 0);
  yra::vector_t<std::uint8_t> response;
  // ASSERT and not EXPECT, because the second request below relies on the response already holding
  // bytes.
  ASSERT_EQ(Ask("zep", kExample, 6000, &response), 0);
  EXPECT_EQ(Hex(response), "08 12 03 01 01 01 03 01 01 01 09 31 2E 32 2E 30 2E 31 39 32");

  // A response that arrives with bytes in it holds only the answer after.
  ASSERT_EQ(Ask("zep", "01 00 00 FF 07 0F 01 0D 01 0B 65 78 61 6D 70 6C 65 2E 63 6F 6D", 0, &response), 0);
  EXPECT_EQ(Hex(response), "08 14 01 01 01 01 01 01 01 01 0B 65 78 61 6D 70 6C 65 2E 63 6F 6D");
}

TEST_F(FacadeModuleTest, WithoutRulesEverythingIsNotDetected) {
  rules.Set(std::nullopt);
  ASSERT_EQ(facade.Create(), 0);
  yra::vector_t<std::uint8_t> response;
  ASSERT_EQ(Ask("zep", kExample, 6000, &response), 0);
  // Differs from the spam answer in the test above only in the third and seventh bytes: 06 in
  // place of 03, the codes rules.h gives for not-detected and spam.
  EXPECT_EQ(Hex(response), "08 12 06 01 01 01 06 01 01 01 09 31 2E 32 2E 30 2E 31 39 32");
}

TEST_F(FacadeModuleTest, RefusesOtherServicesAndRequestsItCannotRead) {
  ASSERT_EQ(facade.Create(), 0);
  yra::vector_t<std::uint8_t> response;
  // The name has to match as a whole, so a longer name that begins with "zep" and an empty one are
  // refused as well.
  EXPECT_EQ(Ask("url", kExample, 6000, &response), yra::kNotSupported);
  EXPECT_EQ(Ask("zepp", kExample, 6000, &response), yra::kNotSupported);
  EXPECT_EQ(Ask("", kExample, 6000, &response), yra::kNotSupported);
  // This is kExample without its first four bytes. The facade does not inspect request bytes
  // itself; this refusal and the next two come back from the hub's exchange.
  EXPECT_EQ(Ask("zep", "07 0D 01 0B 01 09 31 2E 32 2E 30 2E 31 39 32", 6000, &response), yra::kInvalidArgument);
  EXPECT_EQ(Ask("zep", "", 6000, &response), yra::kInvalidArgument);
  EXPECT_EQ(Ask("zep", "01 00 00 FF 08 04 03 01 01 00", 6000, &response), yra::kInvalidArgument);
  // The null response is caught first, before the switches are read or the request range is
  // touched.
  EXPECT_EQ(facade.get()->MakeSyncRequest(yra::string8_t("zep"), nullptr, nullptr, 0, nullptr), yra::kInvalidArgument);
}

TEST_F(FacadeModuleTest, RuleFilesThatCannotBeUsedFailTheCreation) {
  // The first line would already decide a query for this address, yet creation must fail: the
  // whole file is parsed up front, not up to the first match.
  rules.Set(dir.Write("bad.txt", "192.0.2.1 spam\n192.0.2.1 nonsense\n").string());
  EXPECT_EQ(facade.Create(), yra::kInvalidArgument);
  bool traced = false;
  for (const std::string& line : services.sink.At(yra::kTraceError))
    traced = traced || (line.rfind("Exception during object construction: ", 0) == 0 &&
                        line.find("line 2: unknown answer nonsense") != std::string::npos);
  EXPECT_TRUE(traced);

  rules.Set((dir.path() / "missing.txt").string());
  // A second Create on the same fixture works because the failed one called Withdraw, which leaves
  // nothing registered or held.
  EXPECT_EQ(facade.Create(), yra::kPlatformFileNotFound);
}

TEST_F(FacadeModuleTest, EverySwitchActsAsNamed) {
  ASSERT_EQ(facade.Create(), 0);
  // The expected response counts only when the result is a success; the failing cases leave it as
  // "".
  struct Case {
    const char* switches;
    yra::result_t result;
    const char* response;
  } cases[] = {
      {"", 0, "08 12 03 01 01 01 03 01 01 01 09 31 2E 32 2E 30 2E 31 39 32"},
      {"delay-ms=5", 0, "08 12 03 01 01 01 03 01 01 01 09 31 2E 32 2E 30 2E 31 39 32"},
      {"fail=80000046", yra::kInvalidArgument, ""},
      {"fail=0xA1210005", yra::MakeResult(0xA1210005), ""},
      {"answer=empty", 0, ""},
      {"answer=cut", 0, "08 12 03 01 01 01 03 01 01 01 09 31 2E 32 2E 30 2E 31 39"},
      {"answer=wrong-alternative", 0, "07 0D 01 0B 01 09 31 2E 32 2E 30 2E 31 39 32"},
      {"answer=undecodable", 0, "08 12 06 01 01 01 06 01 01 01 FF FF FF FF FF FF FF FF FF 01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.switches);
    // One facade serves all the cases, since the variable is read again on every request.
    switches.Set(std::string(c.switches));
    yra::vector_t<std::uint8_t> response;
    EXPECT_EQ(Ask("zep", kExample, 6000, &response), c.result);
    if (yra::Succeeded(c.result)) {
      EXPECT_EQ(Hex(response), c.response);
    }
  }
}

TEST_F(FacadeModuleTest, TimeOutSwitchWaitsOutTheCallersTimeOut) {
  ASSERT_EQ(facade.Create(), 0);
  switches.Set(std::string("timeout=1"));
  // With 0 the call returns at once but still reports the time-out; with 30 it must last at least
  // 30 ms.
  for (const std::uint32_t timeout : {0u, 30u}) {
    yra::vector_t<std::uint8_t> response;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Ask("zep", kExample, timeout, &response), yra::kOperationTimeout);
    // Only a lower bound is checked, as a sleep may overrun on a busy machine; steady_clock is not
    // moved by changes to the system time.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(timeout));
    EXPECT_TRUE(response.empty());
  }
}

TEST_F(FacadeModuleTest, CallLogFromManyThreadsAtOnce) {
  ASSERT_EQ(facade.Create(), 0);
  const fs::path log = dir.path() / "calls.log";
  // Set before the first thread starts and left alone until all are joined, because setenv must
  // not run while other threads read the environment.
  switches.Set("log=" + log.string());
  constexpr int kThreads = 8;
  constexpr int kCalls = 25;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, since the loop changes it while earlier threads are still running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        yra::vector_t<std::uint8_t> response;
        if (Ask(t % 2 == 0 ? "zep" : "other", kExample, static_cast<std::uint32_t>(t), &response) !=
            (t % 2 == 0 ? 0 : yra::kNotSupported))
          ++wrong;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  const std::vector<std::string> lines = ReadLines(log);
  // 8 threads with 25 calls each make 200 lines, refused calls included. A lost line or two lines
  // run together would change the count.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kCalls));
  int zep = 0;
  for (const std::string& line : lines) {
    if (line.rfind("service=zep timeout=", 0) == 0) ++zep;
    EXPECT_NE(line.find(std::string(" request=") + kExample), std::string::npos) << line;
  }
  // Even thread numbers ask for "zep", so 4 of the 8 threads account for 100 lines.
  EXPECT_EQ(zep, kThreads / 2 * kCalls);
}

}  // namespace
}  // namespace nbx_facade_testing
