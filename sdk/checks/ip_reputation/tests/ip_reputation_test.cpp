// The IP-reputation binding: its construction step by step (and what a
// failure at each step leaves behind), what it hands the module, and every
// row of the two mapping tables, through the real ratingcore.so with the
// cloud client stand-in where the cloud can cause the row and through a
// probe module that answers given codes and verdicts elsewhere.
#include <gtest/gtest.h>

#include <optional>

#include <nbx_facade/testing/cloud_env.h>
#include <platform/errors.h>
#include <yra/exception.h>
#include <yra/to_string.h>
#include <zepsdk/check_result.h>
#include <zepsdk/checks/ip_reputation.h>

#include "probe_record.h"

namespace ip_reputation_testing {
namespace {

using namespace nbx_facade_testing;
using zepsdk::CheckResult;
using zepsdk::EngineSettings;
using zepsdk::IpReputation;

constexpr char kRules[] =
    "192.0.2.1 spam\n"
    "192.0.2.2 probable-spam\n"
    "192.0.2.3 trusted\n"
    "192.0.2.5 none\n"
    "192.0.2.6 server-error\n"
    "192.0.2.7 server-timeout\n";

// Copy of what a caught exception said, so that a test can compare it after the exception object
// is gone.
struct Failure {
  int line = 0;
  yra::result_t code = 0;
  std::string message;
};

// Runs f and returns the failure it threw, or nullopt when it returned normally. Only
// CheckResultFailedException is caught; another exception type leaves this helper and fails the
// test.
template <class F>
std::optional<Failure> Thrown(F&& f) {
  try {
    f();
  } catch (const yra::CheckResultFailedException& e) {
    EXPECT_STREQ(e.File(), "ip_reputation");
    return Failure{e.Line(), e.GetResult(), qm_sdk::ToUtf8(e.Message())};
  }
  return std::nullopt;
}

class IpReputationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rules.Set(dir.Write("rules.txt", kRules).string());
    ASSERT_EQ(facade.Create(), 0);
  }

  // Members are destroyed in reverse order, so the facade goes before the services whose locator
  // it was given, and the rules file's folder goes last.
  TempDir dir;
  ScopedEnv rules{kRulesVariable, std::nullopt};
  ScopedEnv switches{kSwitchesVariable, std::nullopt};
  Services services;
  PublishedFacade facade{services.Locator()};
  EngineSettings settings;
};

TEST_F(IpReputationTest, EachConstructionStepFailsWithItsLineTextAndCode) {
  // Each row gets one step further than the row before: load, symbol lookup, factory, instance,
  // Init. The expected code is the one the constructor throws, which does not go through
  // MapModuleResult.
  struct Case {
    const char* module;
    int line;
    yra::result_t code;
    std::string message;
  } cases[] = {
      // The file this platform loads, in the one folder it is looked for in.
      {"probe_rating_missing", 24, yra::ResultFromWin32Error(platform::kErrorModNotFound),
       "Failed to load IP reputation engine " + platform::ModuleFolderOf(yra::ThisModuleAnchor()) +
           "/probe_rating_missing.so (no such module)"},
      {"probe_rating_noentry", 28, yra::ResultFromWin32Error(platform::kErrorProcNotFound),
       "Failed to find yraGetObjectFactory in probe_rating_noentry.so"},
      {"probe_rating_nofactory", 33, yra::MakeResult(0x8000004C), "Failed to create IP reputation engine factory"},
      {"probe_rating_nocreate", 36, yra::MakeResult(0x80000059),
       "Failed to create an instance of IP reputation engine"},
      {"probe_rating_noinit", 45, ratingcore::kRcNotInitialized, "Failed tot initialize IP reputation engine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    const auto failure = Thrown([&] { IpReputation binding(services.Locator(), settings, c.module); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->line, c.line);
    EXPECT_EQ(failure->code, c.code);
    EXPECT_EQ(failure->message, c.message);
    // This has to be checked before the probe is held below, since that hold would itself keep the
    // module loaded.
    EXPECT_FALSE(IsLoaded(ModulePath(c.module))) << "the module was left loaded";

    // Once more with the probe held open, to read what is left inside it.
    HeldProbe held(c.module);
    // The counters can be read only where the probe has a record; a row without one rests on the
    // checks above.
    if (const ProbeRecord* record = held.record()) {
      EXPECT_TRUE(Thrown([&] { IpReputation binding(services.Locator(), settings, c.module); }));
      // Which counter matters depends on the row: after "nocreate" only the factory had to be
      // released, after "noinit" the engine as well.
      EXPECT_EQ(record->live.load(), 0) << "an engine is still alive";
      EXPECT_EQ(record->factoryRefs.load(), 0) << "the factory was not released";
    }
  }
}

TEST_F(IpReputationTest, InitAndCheckGetWhatTheSdkSends) {
  // Taken before the binding exists and kept until the end of the test, so the record can still be
  // read after the binding has freed its own hold on the module.
  HeldProbe held("probe_rating_answers");
  const ProbeRecord* record = held.record();
  ASSERT_NE(record, nullptr);
  {
    IpReputation binding(services.Locator(), settings, "probe_rating_answers");
    EXPECT_EQ(record->inits, 1);
    const std::uint64_t expected[5] = {54945, 6, 0, 281, 0};
    EXPECT_TRUE(std::equal(std::begin(expected), std::end(expected), record->params));
    EXPECT_EQ(record->live.load(), 1);
    // The factory is already released while the engine lives, because the constructor gives it up
    // as soon as Init succeeds.
    EXPECT_EQ(record->factoryRefs.load(), 0);

    for (const std::uint32_t timeout : {6000u, 0u, 1234u}) {
      // Changed after construction on purpose of the check below: the binding reads the time-out
      // through its settings pointer at each call, and 0 has to arrive as 0 and not as some
      // default.
      settings.scanTimeoutMs = timeout;
      CheckResult result(0);
      // The explicit length 17 is 10 characters, the NUL and the 6 of "hidden". Without it the
      // string would end at the NUL and the cut made by Check would go untested.
      binding.Check(std::string("21210000/6\0hidden", 17), result);
      EXPECT_EQ(record->items, 1u);
      EXPECT_EQ(record->kind, 1);
      EXPECT_EQ(std::string(record->text, record->textSize), "21210000/6");
      EXPECT_EQ(record->timeout, timeout);
    }
  }
  EXPECT_EQ(record->live.load(), 0) << "the engine goes with the binding";
}

// What one check makes of a module answer. `address` goes to the real
// module through the stand-in's rules (with `switches`); `probe` rows send
// "<code>/<verdict>" to the probe module instead.
TEST_F(IpReputationTest, EveryRowOfBothTables) {
  // One check and its expected outcome. When `thrown` is set, the four columns after it are not
  // compared, because the result must then still hold its preset values; their zeros mean nothing.
  struct Row {
    const char* what;
    bool probe;
    std::string address;
    const char* switches;
    std::optional<yra::result_t> thrown;  // the code thrown, or success
    // In rows that succeed, a 9 in this column or the next two means the field was left at its
    // preset. The spam row's 2, 9, 100 says that status and rating are written and error is not;
    // the "empty answer" row's 1, 4, 9 says that rating is not.
    std::uint32_t status;
    std::uint32_t error;
    std::uint16_t rating;
    bool header;
  } rows[] = {
      // Through ratingcore.so and the cloud client stand-in.
      {"spam", false, "192.0.2.1", "", std::nullopt, 2, 9, 100, true},
      {"probable spam", false, "192.0.2.2", "", std::nullopt, 0, 9, 0, false},
      {"trusted", false, "192.0.2.3", "", std::nullopt, 0, 9, 0, false},
      {"not detected", false, "192.0.2.4", "", std::nullopt, 0, 9, 0, false},
      {"no verdict", false, "192.0.2.5", "", yra::kInvalidArgument, 0, 0, 0, false},
      {"server error", false, "192.0.2.6", "", yra::kInvalidArgument, 0, 0, 0, false},
      {"server time-out", false, "192.0.2.7", "", yra::kOperationTimeout, 0, 0, 0, false},
      {"answer that does not decode", false, "192.0.2.1", "answer=undecodable", yra::kInvalidArgument, 0, 0, 0,
       false},
      {"empty answer", false, "192.0.2.1", "answer=empty", std::nullopt, 1, 4, 9, false},
      {"failing transport", false, "192.0.2.1", "fail=80000059", yra::kMediaError, 0, 0, 0, false},
      {"transport time-out", false, "192.0.2.1", "fail=80000221", yra::kOperationTimeout, 0, 0, 0, false},
      {"empty address", false, "", "", yra::kInvalidArgument, 0, 0, 0, false},
      // Through the probe module: the module's other answers.
      {"success, verdict 3", true, "21210000/3", "", std::nullopt, 2, 9, 100, true},
      {"success, verdict 4", true, "21210000/4", "", std::nullopt, 0, 9, 0, false},
      {"success, verdict 6", true, "21210000/6", "", std::nullopt, 0, 9, 0, false},
      {"success, verdict 0", true, "21210000/0", "", std::nullopt, 1, 4, 9, false},
      {"success, another verdict", true, "21210000/5", "", std::nullopt, 9, 9, 9, false},
      {"another success code", true, "21210007/3", "", std::nullopt, 2, 9, 100, true},
      {"plain success", true, "0/3", "", std::nullopt, 2, 9, 100, true},
      {"server time-out", true, "21210001/0", "", yra::kOperationTimeout, 0, 0, 0, false},
      {"not initialised", true, "A1210002/0", "", yra::kNotInitialized, 0, 0, 0, false},
      {"invalid argument", true, "A1210003/0", "", yra::kInvalidArgument, 0, 0, 0, false},
      {"query refused", true, "A1210004/0", "", yra::kOutOfMemory, 0, 0, 0, false},
      {"nothing to ask", true, "A1210005/0", "", yra::kInvalidArgument, 0, 0, 0, false},
      {"exception in the module", true, "A12100FF/0", "", yra::kUnspecifiedError, 0, 0, 0, false},
      {"another failure", true, "80000059/3", "", yra::kMediaError, 0, 0, 0, false},
  };
  // Both bindings serve all their rows, so the order of the table also shows that a binding stays
  // usable after a failed check: "empty answer" succeeds right after an answer that does not
  // decode.
  IpReputation cloud(services.Locator(), settings);
  IpReputation probe(services.Locator(), settings, "probe_rating_answers");
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.probe ? "probe: " : "cloud: ") + row.what);
    // Written for each row, also where the column is empty, so that the switches of one row do not
    // carry over into the next.
    switches.Set(std::string(row.switches));
    CheckResult result(0);
    // What a check does not write keeps these: each row shows which fields
    // its mapping sets.
    result.status = 9;
    result.error = 9;
    result.rating = 9;
    // Both operands are lvalues of the same type, so the conditional yields a reference to the
    // chosen binding; a copy would not compile.
    const auto failure = Thrown([&] { (row.probe ? probe : cloud).Check(row.address, result); });
    if (row.thrown) {
      ASSERT_TRUE(failure);
      // Check has a single throw for every mapped failure, so the line is the same in all these
      // rows and only the code tells them apart.
      EXPECT_EQ(failure->line, 88);
      EXPECT_EQ(failure->code, *row.thrown);
      EXPECT_EQ(result.status, 9u);
      EXPECT_EQ(result.error, 9u);
      EXPECT_EQ(result.rating, 9u);
      // An empty method shows that the throw comes before Check's first write to the result.
      EXPECT_TRUE(result.method.empty());
      EXPECT_TRUE(result.serviceHeaders.empty());
      continue;
    }
    // The streamed part is evaluated only when the assertion fails, and `failure` holds a value
    // exactly then, so the dereference is valid.
    ASSERT_FALSE(failure) << std::hex << failure->code;
    EXPECT_EQ(result.method, "IP reputation");
    EXPECT_EQ(result.status, row.status);
    EXPECT_EQ(result.error, row.error);
    EXPECT_EQ(result.rating, row.rating);
    if (row.header) {
      ASSERT_EQ(result.serviceHeaders, std::vector<std::string>{"spam ip-address"});
      // The pointer list is a second view of the same headers and has to agree with the strings in
      // number and text.
      ASSERT_EQ(result.HeaderPointers().size(), 1u);
      EXPECT_STREQ(result.HeaderPointers()[0], "spam ip-address");
    } else {
      EXPECT_TRUE(result.serviceHeaders.empty());
    }
  }
}

TEST_F(IpReputationTest, WithoutTheCloudTransportInitFails) {
  // SetUp has already created the facade, so it is taken away again before the binding is built.
  facade.Withdraw();
  const auto failure = Thrown([&] { IpReputation binding(services.Locator(), settings); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->line, 45);
  EXPECT_EQ(failure->code, ratingcore::kRcNotInitialized);
  // The engine existed when Init failed, so this also covers the constructor's clean-up with the
  // real module, where no probe counters are available.
  EXPECT_FALSE(IsLoaded(ModulePath("ratingcore")));
}

}  // namespace
}  // namespace ip_reputation_testing
