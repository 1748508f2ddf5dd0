// Asynchronous scans through the exports: an in-process engine whose
// quarantine runs on a manual clock and re-scans when the test says so, and a
// recorder of what the callbacks were given.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include <platform/clock.h>
#include <zepsdk/held_file.h>
#include <zepsdk/inproc_engine.h>

#include "scan_env.h"
#include "scanner_fakes.h"

namespace zepsdk::testing {

inline constexpr char kHeldMessage[] = "Subject: hello\r\n\r\nplease hold for reputation\r\n";

struct Delivery {
  std::uint64_t scanId = 0;
  std::int32_t status = -1;
  std::uint64_t result = 0;
  std::uint32_t rating = 0;
  std::int32_t destroy = -1;  // what ZEP_DestroyCheckResult said inside the callback
};

class Deliveries {
 public:
  static void Callback(std::uint64_t scanId, std::int32_t status, std::uint64_t result, void* user) {
    auto* self = static_cast<Deliveries*>(user);
    Delivery d{scanId, status, result, ZEP_GetResultRating(result), ZEP_DestroyCheckResult(result)};
    std::function<void(const Delivery&)> during;
    {
      std::lock_guard<std::mutex> lock(self->m_);
      self->all_.push_back(d);
      self->cv_.notify_all();
      during = self->during;
    }
    if (during) during(d);
  }
  void WaitFor(std::size_t n) {
    std::unique_lock<std::mutex> lock(m_);
    if (!cv_.wait_for(lock, kSafetyNet, [&] { return all_.size() >= n; }))
      ADD_FAILURE() << "only " << all_.size() << " of " << n << " deliveries came";
  }
  std::vector<Delivery> All() {
    std::lock_guard<std::mutex> lock(m_);
    return all_;
  }
  std::vector<std::int32_t> StatusesOf(std::uint64_t id) {
    std::vector<std::int32_t> statuses;
    for (const Delivery& d : All())
      if (d.scanId == id) statuses.push_back(d.status);
    return statuses;
  }
  void SetDuring(std::function<void(const Delivery&)> f) {
    std::lock_guard<std::mutex> lock(m_);
    during = std::move(f);
  }

 private:
  std::function<void(const Delivery&)> during;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Delivery> all_;
};

// In-process engines whose quarantine runs on `clock` and makes its passes
// only when the test says so.
inline Engine::InprocBuilder ManualQuarantineBuilder(platform::ManualClock& clock) {
  return [&clock](Engine& e) -> std::unique_ptr<InprocPart> {
    InprocEngine::Options options;
    options.clock = &clock;
    options.quarantinePeriod = std::chrono::hours(24);
    return std::make_unique<InprocEngine>(e, options);
  };
}

class AsyncExportsTest : public ScanExportsTest {
 protected:
  void SetUp() override {
    ScanExportsTest::SetUp();
    savedBuilder = InprocEngineBuilder();
    InprocEngineBuilder() = ManualQuarantineBuilder(clock);  // passes come from Rescan()
  }
  void TearDown() override {
    if (handle != 0) {
      ZEP_DestroyEngine(handle);
      handle = 0;
    }
    InprocEngineBuilder() = savedBuilder;
    ScanExportsTest::TearDown();
  }
  InprocEngine& Inproc() { return InprocEngineOf(*Engines().Lookup(handle)); }
  // The hold time passes and the quarantine's worker makes its pass.
  void Rescan() {
    clock.Advance(std::chrono::hours(1));
    Inproc().GetQuarantine()->RescanExpired();
  }
  std::uint64_t ScanAsync(std::uint64_t message) {
    std::uint64_t id = 0;
    EXPECT_EQ(ZEP_ScanMessageAsync(handle, message, &Deliveries::Callback, &id, &deliveries), ZEP_S_OK);
    return id;
  }
  // ZEP_WaitAsyncScan of a scan the test scheduled. One that has already
  // ended (its last callback done) is no longer registered, and its wait
  // answers ZEP_E_BAD_PARAMETER: that is the end waited for, as long as the
  // scan was delivered.
  std::int32_t WaitForTheEnd(std::uint64_t id) {
    const std::int32_t r = ZEP_WaitAsyncScan(id);
    return r == ZEP_E_BAD_PARAMETER && !deliveries.StatusesOf(id).empty() ? ZEP_S_OK : r;
  }
  fs::path QuarantineFile(std::uint64_t id) { return fs::path(working) / "quarantine" / HeldFileName(id); }

  platform::ManualClock clock;
  Deliveries deliveries;
  Engine::InprocBuilder savedBuilder;
};

}  // namespace zepsdk::testing
