// The Scanner with fakes around it: which follow-up checks run for which
// anti-spam verdict, the deadline, the anti-phishing step, the cloud task,
// reloads of the anti-phishing engines and the end of the Scanner while a
// cloud check still runs.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <yra/exception.h>

#include "scanner_fakes.h"

namespace zepsdk::testing {
namespace {

using namespace std::chrono_literals;

// Both texts repeat what the Scanner logs. If the wording changes there, the tests that expect one
// such line fail, but those that expect none keep passing without proving anything.
constexpr char kTimedOutLine[] = "Scan operation is timed out; following checks will be skipped";
constexpr char kLateLine[] =
    "Timed out waiting for heuristic anti-phishing or url-reputation results; will report CLEAN status";

// Runs f and returns a copy of the E it throws, so a test can look at the code and text
// afterwards. An exception of another type passes through and fails the test. When nothing is
// thrown, the failure is recorded and a dummy E is returned, so the caller's expectations still
// have an object to read. E must be copyable and constructible from a text and two numbers.
template <class E, class F>
E Caught(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e;
  }
  ADD_FAILURE() << "nothing thrown";
  return E("none", 0, 0);
}

TEST_F(ScannerTest, AVerdictOtherThanCleanSkipsEveryFollowUpAndTheDeadline) {
  const std::uint32_t verdicts[] = {kStatusError,        kStatusSpam,          kStatusProbable,
                                    kStatusAutoResponder, kStatusBlacklisted, kStatusTrustedSource,
                                    kStatusMassMail};
  antispam.urls = {"http://a.example/"};
  // The check ends long after the deadline: no time-out is reported for it.
  antispam.during = [&] { clock.Advance(1h); };
  Make();
  for (const std::uint32_t verdict : verdicts) {
    SCOPED_TRACE(verdict);
    antispam.status = verdict;
    // The hour added in the check is past the deadline, which for a clean verdict would end in an
    // exception. Here the scan has to return normally.
    ASSERT_NO_THROW(Scan());
    EXPECT_EQ(result->status, verdict);
    EXPECT_EQ(result->method, "fake");
  }
  EXPECT_TRUE(deterministic.Checked().empty());
  EXPECT_EQ(heuristic.calls.Get(), 0);
  EXPECT_EQ(cloud.entered.Get(), 0);
  EXPECT_EQ(CountLines(kTimedOutLine), 0);
}

TEST_F(ScannerTest, AHoldEndsOnlyAScanThatMayHold) {
  antispam.urls = {"http://a.example/"};
  antispam.askHold = true;
  Make();
  Scan(/*mayHold=*/true);
  EXPECT_TRUE(hold);
  EXPECT_EQ(heuristic.calls.Get(), 0);
  EXPECT_EQ(cloud.entered.Get(), 0);

  Scan(/*mayHold=*/false);
  // The flag is true although this scan went on to the follow-ups, so it cannot be read as a sign
  // that they were skipped.
  EXPECT_TRUE(hold);
  EXPECT_EQ(deterministic.Checked().size(), 1u);
  EXPECT_EQ(heuristic.calls.Get(), 1);
  EXPECT_EQ(cloud.entered.Get(), 1);
  EXPECT_EQ(result->status, kStatusNotSpam);
}

TEST_F(ScannerTest, AHoldThatCannotBeMadeLeavesACleanMessageToEveryFollowUp) {
  antispam.urls = {"http://a.example/"};
  antispam.askHold = true;
  Make();
  int asked = 0;
  for (const bool taken : {true, false}) {
    SCOPED_TRACE(taken);
    // The Scanner is called directly here, so each pass needs its own result; otherwise the second
    // could show what the first left.
    result = std::make_unique<CheckResult>(0);
    // The callback both counts the requests and answers them: true takes the hold and ends the
    // scan, false refuses it and lets the follow-ups run.
    scanner->Scan(data, *result, hold, [&] {
      ++asked;
      return taken;
    });
    EXPECT_TRUE(hold);
    EXPECT_EQ(result->status, kStatusNotSpam);
  }
  EXPECT_EQ(asked, 2);
  // Only the scan whose hold was refused went on.
  EXPECT_EQ(deterministic.Checked().size(), 1u);
  EXPECT_EQ(heuristic.calls.Get(), 1);
  EXPECT_EQ(cloud.entered.Get(), 1);
}

TEST_F(ScannerTest, TheFirstPhishingUrlEndsTheAntiPhishingStepAndTheScan) {
  antispam.urls = {"http://a.example/", "http://phish.example/", "http://c.example/"};
  deterministic.black = {"http://phish.example/"};
  Make();
  Scan();
  // The second of three URLs is the phishing one, so the list stops at two and the third is never
  // looked up.
  EXPECT_EQ(deterministic.Checked(), (std::vector<std::string>{"http://a.example/", "http://phish.example/"}));
  EXPECT_EQ(heuristic.calls.Get(), 0);
  EXPECT_EQ(cloud.entered.Get(), 0);
  EXPECT_EQ(result->status, kStatusSpam);
  EXPECT_EQ(result->rating, 100);
  EXPECT_EQ(result->method, "anti-phishing");
}

TEST_F(ScannerTest, TheHeuristicEngineSeesTheMessageDataAfterCleanUrls) {
  antispam.urls = {"http://a.example/", "http://b.example/"};
  heuristic.verdict = true;
  Make();
  Scan();
  EXPECT_EQ(deterministic.Checked().size(), 2u);
  // The heuristic engine runs only once both URLs have passed the deterministic one, and it still
  // gets both of them.
  EXPECT_EQ(heuristic.seenUrls, 2u);
  EXPECT_EQ(result->status, kStatusSpam);
  EXPECT_EQ(result->method, "anti-phishing");
  EXPECT_EQ(cloud.entered.Get(), 0);
}

TEST_F(ScannerTest, WithAntiPhishingOffNeitherEngineRunsAndTheCloudStillDoes) {
  settings.SetOption(kOptionAntiPhishing, false);
  antispam.urls = {"http://a.example/"};
  heuristic.verdict = true;
  Make();
  Scan();
  EXPECT_TRUE(deterministic.Checked().empty());
  EXPECT_EQ(heuristic.calls.Get(), 0);
  EXPECT_EQ(cloud.entered.Get(), 1);
  EXPECT_EQ(result->status, kStatusNotSpam);
}

TEST_F(ScannerTest, AFailureCodeOfAnAntiPhishingEngineFailsTheScanWithThatCode) {
  antispam.urls = {"http://a.example/"};
  Make();
  deterministic.failure = yra::kInvalidArgument;
  EXPECT_EQ(Caught<yra::CheckResultFailedException>([&] { Scan(); }).GetResult(), yra::kInvalidArgument);
  // The first engine has to succeed again, or the scan would fail before it reaches the heuristic
  // one.
  deterministic.failure = 0;
  heuristic.failure = yra::kOutOfMemory;
  const auto e = Caught<yra::CheckResultFailedException>([&] { Scan(); });
  EXPECT_EQ(e.GetResult(), yra::kOutOfMemory);
  EXPECT_EQ(e.Line(), 148);
  // Counts over both failed scans: a failure in either engine ends the scan before the cloud is
  // asked.
  EXPECT_EQ(cloud.entered.Get(), 0);
}

TEST_F(ScannerTest, TheCloudAnswerBecomesTheVerdictAndItsReasonHeader) {
  struct Case {
    // The first number decides the verdict; the second and third only name the reason, phishing
    // and malware. So {0, 1, 1} leaves the anti-spam result as it is, and {1, 0, 0} gives spam
    // without a reason header.
    UrlReputationSummary answer;
    std::uint32_t status;
    const char* method;
    const char* reason;  // null: no header added
  } cases[] = {
      {{0, 1, 1}, kStatusNotSpam, "fake", nullptr},
      {{1, 1, 1}, kStatusSpam, "url-reputation", "Reason: phishing, malware"},
      {{1, 1, 0}, kStatusSpam, "url-reputation", "Reason: phishing"},
      {{1, 0, 1}, kStatusSpam, "url-reputation", "Reason: malware"},
      {{1, 0, 0}, kStatusSpam, "url-reputation", nullptr},
  };
  antispam.urls = {"http://a.example/", "http://b.example/"};
  Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason ? c.reason : c.method);
    cloud.answer = c.answer;
    Scan();
    EXPECT_EQ(cloud.Requested(), antispam.urls);
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->method, c.method);
    const auto& headers = result->serviceHeaders;
    // One comparison serves both kinds of row: the last header must equal the reason when there is
    // one. back() needs a non-empty list, so rows without a reason also rely on a header being
    // there.
    EXPECT_EQ(headers.back() == (c.reason ? c.reason : ""), c.reason != nullptr);
    // The pointer list has to keep step with the headers, including the one added for the reason.
    EXPECT_EQ(result->HeaderPointers().size(), headers.size());
  }
}

TEST_F(ScannerTest, NoCloudTaskWithoutUrlsOrWithTheCloudStatusOff) {
  Make();
  Scan();  // no URLs
  EXPECT_EQ(cloud.entered.Get(), 0);
  // The Scanner was given a bare pointer to the status object, so it has to go before that object
  // is replaced.
  scanner.reset();
  status = NbxStatus::Make(nullptr, false);
  antispam.urls = {"http://a.example/"};
  // This answer would turn the result into spam, so a clean status below also shows that it was
  // not used.
  cloud.answer = {1, 1, 1};
  Make();
  Scan();
  EXPECT_EQ(cloud.entered.Get(), 0);
  EXPECT_EQ(result->status, kStatusNotSpam);
}

TEST_F(ScannerTest, ALateOrFailingCloudCheckKeepsTheAntispamResult) {
  antispam.urls = {"http://a.example/"};
  Gate gate;
  cloud.gate = &gate;
  cloud.answer = {1, 1, 1};
  // The anti-spam check leaves a millisecond before the deadline.
  antispam.during = [&] { clock.Advance(std::chrono::milliseconds(settings.scanTimeoutMs) - 1ms); };
  Make();
  Scan();
  EXPECT_EQ(result->status, kStatusNotSpam);
  EXPECT_EQ(result->method, "fake");
  EXPECT_EQ(CountLines(kLateLine), 1);
  // The task runs on and its late answer goes nowhere.
  gate.Open();
  // The late task must have left before the gate and the fake's settings are changed, since it may
  // still be using them. The gate is also a local of this test and must outlive the task.
  cloud.left.WaitFor(1);
  antispam.during = nullptr;
  cloud.gate = nullptr;

  cloud.throws = true;
  Scan();
  EXPECT_EQ(result->status, kStatusNotSpam);
  sink.WaitFor("Error running url-reputation (nbx/cloud) check: ");
  // Still one, from the first scan: a check that throws ends the wait at once and is not reported
  // as late.
  EXPECT_EQ(CountLines(kLateLine), 1);
}

TEST_F(ScannerTest, TheDeadlineIsCheckedBeforeTheFollowUps) {
  antispam.urls = {"http://a.example/"};
  // Advancing by exactly the time-out already counts as timed out, whereas one millisecond less
  // still lets the scan go on to the cloud.
  antispam.during = [&] { clock.Advance(std::chrono::milliseconds(settings.scanTimeoutMs)); };
  Make();
  const auto e = Caught<yra::ResultCodeException>([&] { Scan(); });
  EXPECT_EQ(e.GetResult(), yra::kOperationTimeout);
  EXPECT_EQ(e.Message(), u"Scan operation is timed out");
  EXPECT_EQ(CountLines(kTimedOutLine), 1);
  EXPECT_TRUE(deterministic.Checked().empty());
  EXPECT_EQ(cloud.entered.Get(), 0);
  // The anti-spam verdict stays in the result for the caller.
  EXPECT_EQ(result->method, "fake");
}

// The time the anti-phishing step takes counts too: a deadline that passes
// during it ends the scan before the cloud is asked.
TEST_F(ScannerTest, TheDeadlineIsCheckedAgainAfterTheAntiPhishingStep) {
  antispam.urls = {"http://a.example/"};
  heuristic.during = [&] { clock.Advance(std::chrono::milliseconds(settings.scanTimeoutMs)); };
  Make();
  const auto e = Caught<yra::ResultCodeException>([&] { Scan(); });
  EXPECT_EQ(e.GetResult(), yra::kOperationTimeout);
  EXPECT_EQ(CountLines(kTimedOutLine), 1);
  EXPECT_EQ(deterministic.Checked(), std::vector<std::string>{"http://a.example/"});
  EXPECT_EQ(heuristic.calls.Get(), 1);
  EXPECT_EQ(cloud.entered.Get(), 0);
  EXPECT_EQ(result->status, kStatusNotSpam);
}

TEST_F(ScannerTest, TimeoutZeroMeansNoDeadlineAndAnUnlimitedWaitForTheCloud) {
  settings.scanTimeoutMs = 0;
  antispam.urls = {"http://a.example/"};
  antispam.during = [&] { clock.Advance(24h); };
  Gate gate;
  cloud.gate = &gate;
  cloud.answer = {1, 0, 1};
  Make();
  // Scan blocks this thread until the cloud answers, so another one has to open the gate. It first
  // waits for the task to enter, so that the second 24 hours pass while the cloud check is
  // running.
  std::thread opener([&] {
    cloud.entered.WaitFor(1);
    clock.Advance(24h);
    gate.Open();
  });
  Scan();
  opener.join();
  EXPECT_EQ(result->status, kStatusSpam);
  EXPECT_EQ(result->method, "url-reputation");
  EXPECT_EQ(CountLines(kTimedOutLine), 0);
  EXPECT_EQ(CountLines(kLateLine), 0);
}

TEST_F(ScannerTest, WithoutAnAntispamCheckEveryScanFailsAsDisabled) {
  // Only the anti-spam check matters here: the cloud engine is present, yet the scan fails before
  // any use of it.
  scanner = std::make_unique<Scanner>(root.Locator(), nullptr, nullptr, nullptr, &cloud, status.get(), settings,
                                      clock);
  const auto e = Caught<yra::ResultCodeException>([&] { Scan(); });
  EXPECT_EQ(e.GetResult(), kAntispamDisabled);
  EXPECT_EQ(e.Message(), u"ZEP SDK: Scan: antispam engine is disabled");
}

TEST_F(ScannerTest, AReloadedPairServesLaterScansWhileAScanInProgressKeepsItsOwn) {
  antispam.urls = {"http://a.example/"};
  auto* fresh = new FakeHeuristic;  // handed over with its one reference
  fresh->verdict = true;
  auto* freshDeterministic = new FakeDeterministic;
  Gate gate;
  heuristic.during = [&] { gate.Wait(); };
  Make();
  // The caller's reference goes: from here the Scanner's keeps the pair.
  deterministic.Release();
  heuristic.Release();

  std::thread first([&] { Scan(); });
  // The scan must be inside the old heuristic engine before the swap, or it could pick up the new
  // pair.
  heuristic.calls.WaitFor(1);
  // This call must return while the first scan is still held: the gate opens only further down, so
  // waiting for that scan here would deadlock.
  scanner->SetAntiPhishing(freshDeterministic, fresh);
  freshDeterministic->Release();
  fresh->Release();
  // The old pair still serves the scan that took it.
  EXPECT_TRUE(heuristic.alive);
  gate.Open();
  first.join();
  EXPECT_EQ(result->status, kStatusNotSpam);
  // The new engine would have reported phishing, so the clean status and this zero together show
  // that the running scan kept the old pair.
  EXPECT_EQ(fresh->calls.Get(), 0);
  // Its last scan over, the old pair is gone.
  EXPECT_FALSE(heuristic.alive);
  EXPECT_FALSE(deterministic.alive);

  heuristic.during = nullptr;
  Scan();
  EXPECT_EQ(fresh->calls.Get(), 1);
  EXPECT_EQ(freshDeterministic->Checked().size(), 1u);
  EXPECT_EQ(result->method, "anti-phishing");
  scanner.reset();
  EXPECT_FALSE(fresh->alive);
  // Losing the last reference only clears alive in these fakes and frees nothing. That is why the
  // flag can be read after the release, and why the test deletes them itself.
  delete fresh;
  delete freshDeterministic;
}

TEST_F(ScannerTest, TheScannerWaitsForARunningCloudTaskBeforeItGoes) {
  // The cloud engine goes right after the Scanner, as in the in-process
  // engine; a task still inside it would use freed memory.
  auto owned = std::make_unique<FakeCloud>();
  Gate gate;
  owned->gate = &gate;
  antispam.urls = {"http://a.example/"};
  // With a millisecond left, Scan gives up on the held task and returns while it is still running.
  antispam.during = [&] { clock.Advance(std::chrono::milliseconds(settings.scanTimeoutMs) - 1ms); };
  scanner = std::make_unique<Scanner>(root.Locator(), &deterministic, &heuristic, &antispam, owned.get(),
                                      status.get(), settings, clock);
  Scan();
  // Scan may return before the task has got as far as the engine; without this wait the test might
  // not cover a task that is inside it.
  owned->entered.WaitFor(1);
  std::atomic<bool> gone{false};
  // The reset blocks until the task ends, so it needs its own thread; on this one the gate would
  // never be opened. The flag is set only after the reset returns, and the engine is freed last.
  std::thread owner([&] {
    scanner.reset();
    gone = true;
    owned.reset();
  });
  // While the task is held, the Scanner cannot be gone.
  EXPECT_FALSE(gone);
  gate.Open();
  owner.join();
  EXPECT_TRUE(gone);
  EXPECT_FALSE(owned);
}

}  // namespace
}  // namespace zepsdk::testing
