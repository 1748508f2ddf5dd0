// Fakes of what a Scanner calls (anti-spam check, anti-phishing engines,
// cloud engine) and a fixture with the real services library, a manual clock
// and a fresh temporary folder per test.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <platform/clock.h>
#include <yra/testing/gate.h>
#include <zepsdk/scanner.h>

#include "services_env.h"

namespace zepsdk::testing {

// How long a test waits for a condition before it gives up: a safety net
// for a fault that would otherwise hang the test, never a timing.
inline constexpr std::chrono::seconds kSafetyNet{120};

using yra_testing::Gate;

// Counts that a test can wait on.
class Counter {
 public:
  void Add() {
    std::lock_guard<std::mutex> lock(m_);
    ++n_;
    cv_.notify_all();
  }
  int Get() {
    std::lock_guard<std::mutex> lock(m_);
    return n_;
  }
  // Returns once the count has reached or passed n. Running out of time adds a test failure but
  // does not throw, so the test carries on after it.
  void WaitFor(int n) {
    std::unique_lock<std::mutex> lock(m_);
    if (!cv_.wait_for(lock, kSafetyNet, [&] { return n_ >= n; })) ADD_FAILURE() << "count " << n_ << " of " << n;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int n_ = 0;
};

// Reference counting of the fake framework objects; `alive` says whether
// the last reference has gone.
template <class Interface>
class FakeObject : public Interface {
 public:
  std::uint32_t AddRef() override { return ++refs; }
  // Reaching 0 clears alive but frees nothing, since the fakes are plain members of the fixture.
  std::uint32_t Release() override {
    const std::uint32_t left = --refs;
    if (left == 0) alive = false;
    return left;
  }
  // Accepts iid 0 as well as the interface's own id, and takes a reference for the caller. For
  // another id, out is left untouched.
  yra::result_t QueryInterface(yra::iid_t iid, void** out) override {
    if (iid != 0 && iid != Interface::kIid) return yra::kInterfaceNotSupported;
    AddRef();
    *out = static_cast<Interface*>(this);
    return 0;
  }
  // Starts with the test's own reference: one taken by a Scanner makes it 2, and its release
  // brings it back to 1 with alive still true. It falls to 0 only after the test releases its own.
  std::atomic<std::uint32_t> refs{1};
  std::atomic<bool> alive{true};
};

class FakeAntispam final : public AntispamCheck {
 public:
  void CheckMessage(const EngineSettings&, const ScanData&, MessageData& data, CheckResult& result,
                    bool& hold) override {
    // Counted before the hook runs, so a test can wait on calls to know that the check has been
    // entered.
    calls.Add();
    if (during) during();
    // Thrown before anything is written to result, data or hold.
    if (fails) throw yra::ResultCodeException("fake", 1, "engine failed", yra::kUnexpected);
    result.status = status;
    result.rating = rating;
    result.method = "fake";
    result.SetHeaders({"X-Spam-Status: clean"});
    hold = askHold;
    if (status == kStatusNotSpam)
      for (const std::string& url : urls) data.urls.push_back(yra::string8_t(url.c_str()));
  }
  std::uint32_t status = kStatusNotSpam;
  std::uint16_t rating = 3;
  std::vector<std::string> urls;
  bool askHold = false;
  bool fails = false;
  std::function<void()> during;
  Counter calls;
};

class FakeDeterministic final : public FakeObject<IDeterministicAP> {
 public:
  // Records the URL even when the call is set to fail, and then leaves phishing unwritten. A URL
  // is a hit only if it equals an entry of black exactly.
  yra::result_t Check(const char* url, bool* phishing) override {
    std::lock_guard<std::mutex> lock(m);
    checked.emplace_back(url);
    if (failure != 0) return failure;
    *phishing = black.count(url) != 0;
    return 0;
  }
  std::vector<std::string> Checked() {
    std::lock_guard<std::mutex> lock(m);
    return checked;
  }
  // The mutex is private to the fake and does not cover a test's writes here, so fill this before
  // scans start.
  std::set<std::string> black;
  yra::result_t failure = 0;

 private:
  std::mutex m;
  std::vector<std::string> checked;
};

class FakeHeuristic final : public FakeObject<IHeuristicAP> {
 public:
  yra::result_t Check(const MessageData* data, bool* phishing) override {
    calls.Add();
    // Set after calls is counted and without a lock, so read it once the scan has returned, not
    // after merely waiting on calls.
    seenUrls = data->urls.size();
    if (during) during();
    if (failure != 0) return failure;
    *phishing = verdict;
    return 0;
  }
  bool verdict = false;
  yra::result_t failure = 0;
  std::size_t seenUrls = 0;
  std::function<void()> during;
  Counter calls;
};

class FakeCloud final : public UrlReputationChecker {
 public:
  UrlReputationSummary CheckUrls(const UrlList& urls) override {
    {
      std::lock_guard<std::mutex> lock(m);
      // Only the latest call's URLs are kept.
      requested.clear();
      for (const yra::string8_t& u : urls) requested.emplace_back(u.c_str());
    }
    // Comes after the list is stored, so a test that has waited on entered finds the URLs in
    // Requested.
    entered.Add();
    // Waits outside the mutex, so Requested can be called while the check is held here.
    if (gate) gate->Wait();
    // Touches the engine after the wait: a use after its owner let it go
    // shows under AddressSanitizer.
    ++finished;
    // Counts in its destructor, so left goes up on the throwing path too, and on the normal path
    // after the answer has been copied out.
    struct Done {
      Counter& c;
      ~Done() { c.Add(); }
    } done{left};
    if (throws) throw std::runtime_error("cloud unreachable");
    return answer;
  }
  std::vector<std::string> Requested() {
    std::lock_guard<std::mutex> lock(m);
    return requested;
  }
  UrlReputationSummary answer;
  bool throws = false;
  Gate* gate = nullptr;
  Counter entered;
  Counter left;
  std::atomic<int> finished{0};

 private:
  std::mutex m;
  std::vector<std::string> requested;
};

class ScannerTest : public ServicesTest {
 protected:
  void SetUp() override {
    // Must come first, because the lines below already use control.
    ServicesTest::SetUp();
    ASSERT_EQ(control->SetSink(&sink), 0);
    ASSERT_EQ(control->SetLevel(1000), 0);
    std::string pattern = (fs::temp_directory_path() / "zep_scanner_XXXXXX").string();
    // mkdtemp writes the real name over the X characters in place, so the string must be writable
    // and temp is set only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    temp = pattern;
    status = NbxStatus::Make(nullptr, true);
    settings.scanTimeoutMs = 6000;
  }
  void TearDown() override {
    // Goes first: the Scanner's destructor cancels and waits for pool tasks, which may still be
    // using the cloud fake.
    scanner.reset();
    status.reset();
    fs::remove_all(temp);
    ServicesTest::TearDown();
  }
  // Each test calls this itself, after setting up the fakes and settings it needs and before Scan,
  // which uses scanner unchecked. A false argument passes null, so the Scanner skips that check.
  void Make(bool withAntiPhishing = true, bool withCloud = true) {
    scanner = std::make_unique<Scanner>(root.Locator(), withAntiPhishing ? &deterministic : nullptr,
                                        withAntiPhishing ? &heuristic : nullptr, &antispam,
                                        withCloud ? &cloud : nullptr, status.get(), settings, clock);
  }
  // One scan of a small message; the result and the hold flag are kept.
  void Scan(bool mayHold = false) {
    // A fresh result per scan carries no verdict over from the one before. Scans running at once
    // must not share this helper, as they would replace each other's result.
    result = std::make_unique<CheckResult>(0);
    hold = false;
    scanner->Scan(data, *result, hold, mayHold);
  }
  int CountLines(const std::string& prefix) {
    int n = 0;
    for (const std::string& line : sink.Lines())
      if (line.rfind(prefix, 0) == 0) ++n;
    // Counts lines that begin with the prefix: a search limited to position 0 can match only
    // there.
    return n;
  }

  CaptureSink sink;
  fs::path temp;
  platform::ManualClock clock;
  EngineSettings settings;
  FakeAntispam antispam;
  FakeDeterministic deterministic;
  FakeHeuristic heuristic;
  FakeCloud cloud;
  yra::ref_ptr<NbxStatus> status;
  // Declared after the fakes, and members are destroyed in reverse order, so even without TearDown
  // the Scanner would go before them.
  std::unique_ptr<Scanner> scanner;
  // The URLs in this text reach no engine by themselves; the later checks see those listed in
  // antispam.urls.
  ScanData data{"Subject: hello\r\n\r\nsee http://a.example/ and http://b.example/\r\n",
                "0123456789abcdef0123456789abcdef", {}};
  std::unique_ptr<CheckResult> result;
  bool hold = false;
};

}  // namespace zepsdk::testing
