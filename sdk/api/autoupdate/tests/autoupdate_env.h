// The automatic update through the exports: an in-process engine over the
// reference bases (scan_env.h), the update library stand-in driven by its
// control file, update sources made by the tools, the events the callback
// saw, and the scheduler's trigger to make runs happen.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zep/sqze_writer.h>
#include <zep/update_folder.h>
#include <zep_testing/eventually.h>
#include <zepsdk.h>
#include <zepsdk/engine_export.h>
#include <zepsdk/globals.h>
#include <zepsdk/inproc_engine.h>
#include <zepsdk/scan_exports.h>

#include "scan_env.h"
#include "scanner_fakes.h"

namespace zepsdk::testing {

// A safety net only: every wait ends on its condition long before.
inline constexpr std::chrono::seconds kDeadline{60};

// One event as the callback read it through the getters.
struct SeenEvent {
  std::uint64_t engine = 0;
  std::int32_t code = -1;
  std::int32_t severity = -1;
  std::string message;
};

// The user's side of the events: what the callback saw, and an action it
// runs while the event is being delivered.
class EventLog {
 public:
  static void Callback(std::uint64_t engine, std::uint64_t event, void* data) {
    auto* log = static_cast<EventLog*>(data);
    SeenEvent seen;
    seen.engine = engine;
    seen.code = ZEP_GetEventCode(event);
    seen.severity = ZEP_GetEventSeverity(event);
    const char* message = ZEP_GetEventMessage(event);
    seen.message = message != nullptr ? message : "<null>";
    std::function<void(std::uint64_t)> inside;
    {
      std::lock_guard<std::mutex> lock(log->mutex_);
      inside = log->inside_;
    }
    if (inside) inside(engine);
    std::lock_guard<std::mutex> lock(log->mutex_);
    log->events_.push_back(seen);
    log->changed_.notify_all();
  }
  void SetInside(std::function<void(std::uint64_t)> inside) {
    std::lock_guard<std::mutex> lock(mutex_);
    inside_ = std::move(inside);
  }
  // Waits until `count` events have been delivered in all.
  bool WaitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] { return events_.size() >= count; });
  }
  std::vector<SeenEvent> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  SeenEvent Last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.empty() ? SeenEvent{} : events_.back();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SeenEvent> events_;
  std::function<void(std::uint64_t)> inside_;
};

using zep_testing::Eventually;

// The reference engine's rules with one phrase of the given weight: a
// message with that phrase is rated with the weight.
inline std::string RulesWithWeight(int weight) {
  return "version 5 7 1 reference rules\nspam-threshold 100\nprobable-threshold 50\nphrase " +
         std::to_string(weight) + " cheap pills\n";
}

inline constexpr char kPhraseMessage[] = "Subject: offer\r\n\r\nBuy cheap pills today.\r\n";

// A heuristic anti-phishing engine that finds nothing, from any number of
// threads at once.
class CleanHeuristic final : public FakeObject<IHeuristicAP> {
 public:
  yra::result_t Check(const MessageData*, bool* phishing) override {
    *phishing = false;
    return 0;
  }
};

class AutoUpdateTest : public ScanExportsTest {
 protected:
  void SetUp() override {
    ScanExportsTest::SetUp();
    control = (dir / "control.txt").string();
    callLog = (dir / "calls.log").string();
    ::setenv("ZEP_REFRESH_CONTROL", control.c_str(), 1);
    // No default update servers: only the sources the tests give.
    ::setenv("ZEP_REFRESH_SERVERS", (dir / "no-servers.txt").c_str(), 1);
    SetControl("");
    InstalledCheckMakers() = FakeMakers();
  }
  void TearDown() override {
    ScanExportsTest::TearDown();
    ::unsetenv("ZEP_REFRESH_CONTROL");
    ::unsetenv("ZEP_REFRESH_SERVERS");
  }

  void SetControl(const std::string& lines) {
    std::ofstream(control, std::ios::trunc) << "log=" << callLog << "\n" << lines << "\n";
  }
  bool CallLogHas(const std::string& text) { return ReadWholeFile(callLog).find(text) != std::string::npos; }

  // In-process mode with the callback installed; the anti-phishing engines
  // are the fakes of FakeMakers, so their reload takes part in every update.
  // `scanTimeoutMs`, when given, replaces the default scan time-out.
  void CreateWithEvents(std::optional<std::uint32_t> scanTimeoutMs = std::nullopt) {
    Create();
    if (scanTimeoutMs) {
      ASSERT_EQ(ZEP_SetTimeout(handle, *scanTimeoutMs), ZEP_S_OK);
    }
    ASSERT_EQ(ZEP_EnableOption(handle, ZEP_OPTION_ANTI_PHISHING), ZEP_S_OK);
    ASSERT_EQ(ZEP_SetEventCallback(handle, &EventLog::Callback, &log), ZEP_S_OK);
    ASSERT_EQ(ZEP_InitializeInprocMode(handle), ZEP_S_OK);
  }
  InprocEngine& Inproc() { return InprocEngineOf(*Engines().Lookup(handle)); }
  const qm_sdk::ScheduledTask& Schedule() { return Inproc().AutoUpdateSchedule(); }
  std::uint32_t ScheduledTasks() {
    std::uint32_t count = 0;
    EXPECT_EQ(Schedule().GetScheduler()->GetTaskCount(&count), 0);
    return count;
  }
  // The next run happens now, on the scheduler's thread.
  void Trigger() {
    const yra::ref_ptr<yra::IThreadPoolTask> scheduled = Schedule().Scheduled();
    ASSERT_TRUE(scheduled);
    ASSERT_EQ(Schedule().GetScheduler()->Trigger(scheduled.get()), 0);
  }
  // One run triggered and its event awaited.
  SeenEvent RunOnce() {
    const std::size_t before = log.Events().size();
    Trigger();
    EXPECT_TRUE(log.WaitFor(before + 1));
    return log.Last();
  }

  // Writes into `folder` an update source with the reference engine under
  // `rules`, released at `date` (seconds since 1970, rising with each new
  // update).
  void MakeSource(const std::string& folder, const std::string& rules, std::uint64_t date) {
    const std::string input = folder + ".input";
    MakeUpdateInput(input, rules, date);
    PublishSource(input, folder, date);
  }
  // The files of an update with the reference engine under `rules`: the
  // update the build made for these tests, with its rules and its date
  // replaced (squeezing the engine library anew takes long, longer still
  // under the sanitizers).
  void MakeUpdateInput(const std::string& input, const std::string& rules, std::uint64_t date) {
    const fs::path core = fs::path(input) / "core";
    fs::remove_all(input);
    fs::create_directories(core);
    fs::copy(fs::path(INPROC_TESTDATA) / "update" / "core", core, fs::copy_options::recursive);
    std::ofstream(core / "antispam-rules.txt", std::ios::binary | std::ios::trunc) << rules;
    const std::string dateText = "zep-refengine-updates " + std::to_string(date);
    const std::vector<std::uint8_t> squeezed =
        zep::sqze::Squeeze({{"data.set.idn", std::vector<std::uint8_t>(dateText.begin(), dateText.end())}});
    std::ofstream(core / "data.set.idn.qbf", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(squeezed.data()), static_cast<std::streamsize>(squeezed.size()));
  }
  // `folder` made afresh as the update source of those files released at
  // `date`: each new date is a new update, whatever the files.
  void PublishSource(const std::string& input, const std::string& folder, std::uint64_t date) {
    zep_tools::UpdateFolderOptions options;
    options.releaseDate = (date + 11644473600ull) * 10000000ull;
    fs::remove_all(folder);
    std::string error;
    ASSERT_TRUE(zep_tools::BuildUpdateFolder(input, folder, options, &error)) << error;
  }

  // Makers of fake anti-phishing engines; a reload fails with a plain
  // std::exception while `failReload` is set.
  CheckMakers FakeMakers() {
    CheckMakers makers = InstalledCheckMakers();
    makers.deterministicAP = [this](yra::IServiceLocator*, const char*, IDeterministicAP** out) -> yra::result_t {
      if (failReload) throw std::runtime_error("the anti-phishing bases cannot be read");
      std::lock_guard<std::mutex> lock(madeMutex);
      madeDeterministic.push_back(std::make_unique<FakeDeterministic>());
      *out = madeDeterministic.back().get();
      return 0;
    };
    makers.heuristicAP = [this](yra::IServiceLocator*, const char*, IHeuristicAP** out) -> yra::result_t {
      std::lock_guard<std::mutex> lock(madeMutex);
      madeHeuristic.push_back(std::make_unique<CleanHeuristic>());
      *out = madeHeuristic.back().get();
      return 0;
    };
    return makers;
  }

  std::string control;
  std::string callLog;
  EventLog log;
  std::atomic<bool> failReload{false};
  std::mutex madeMutex;
  std::vector<std::unique_ptr<FakeDeterministic>> madeDeterministic;
  std::vector<std::unique_ptr<CleanHeuristic>> madeHeuristic;
};

}  // namespace zepsdk::testing
