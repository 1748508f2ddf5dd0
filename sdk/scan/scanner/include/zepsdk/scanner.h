// Scanner: all checks of one message under one deadline, shared by every
// scan of the in-process engine (synchronous, asynchronous, re-scans).
//
// Contract
// - Scan(data, result, hold, mayHold):
//   1. deadline = now + the settings' scan time-out (milliseconds; 0 means
//      no deadline at all), on the steady clock the Scanner was given;
//   2. no anti-spam check: yra::ResultCodeException 0x8000006A "ZEP SDK:
//      Scan: antispam engine is disabled";
//   3. MIME dump when switched on (mime_dump.h); it never fails the scan;
//   4. the anti-spam check fills `result`, `hold` and a fresh MessageData;
//      its exceptions leave the scan;
//   5. a verdict other than NOT_SPAM, or a hold asked for while `mayHold`,
//      ends the scan: no follow-up check, no deadline check. With a hold
//      request instead of `mayHold`, a hold asked for ends the scan only
//      when the request answers true (the message is held now); otherwise
//      the follow-up checks run as for any clean message;
//   6. with a time-out: at or past the deadline, trace (700) "Scan operation
//      is timed out; following checks will be skipped" and
//      yra::ResultCodeException 0x80000221 "Scan operation is timed out";
//   7. with ANTI_PHISHING on: each URL through the deterministic engine, in
//      order, the first phishing URL ending the step; then the heuristic
//      engine over the message data; phishing makes the result SPAM by
//      "anti-phishing" and ends the scan. A failure code of either engine
//      leaves as yra::CheckResultFailedException with that code;
//   8. the deadline again (as 6);
//   9. with URLs and the cloud status on: one URL-reputation task on the
//      Scanner's own pool, waited for until the deadline (without limit for
//      a time-out of 0). A verdict makes the result SPAM by
//      "url-reputation" with "Reason: phishing, malware", "Reason:
//      phishing" or "Reason: malware" (no header when neither flag is
//      set); no answer by the deadline is traced (700) "Timed out waiting
//      for heuristic anti-phishing or url-reputation results; will report
//      CLEAN status" and the result stays; a cloud check that throws is
//      traced (300) by the task "Error running url-reputation (nbx/cloud)
//      check: " and counts as no verdict.
//   Follow-up checks only ever turn NOT_SPAM into SPAM.
// - SetMimeDump(on, folder): on replaces the folder; off keeps it. A scan
//   reads switch and folder as one pair.
// - SetAntiPhishing(deterministic, heuristic): the engines of a reload. A
//   scan takes the pair once and uses it throughout; a replaced pair goes
//   when its last scan lets go.
// - Construction makes the pool (queue limit and thread limit 0x1000000,
//   idle time 1000 ms); a failure of the pool leaves the constructor.
// - Destruction cancels the queued URL-reputation tasks and waits for the
//   running ones, so no task reaches the cloud engine once the Scanner is
//   gone (the owner destroys the cloud engine after the Scanner). A
//   std::exception there is traced (300) "Error in Scanner destructor: ".
// - Threading: Scan from any number of threads at once, each with its own
//   data and result; SetMimeDump and SetAntiPhishing from any thread while
//   scans run. The anti-spam check, the cloud engine, the cloud status and
//   the settings outlive the Scanner; the settings' scan fields do not change
//   while it lives.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <platform/clock.h>
#include <yra/object.h>
#include <yra/ref_ptr.h>
#include <yra/string.h>
#include <yra/thread_pool.h>
#include <zepsdk/check_result.h>
#include <zepsdk/checks/anti_phishing.h>
#include <zepsdk/checks/message_data.h>
#include <zepsdk/checks/nbx_status.h>
#include <zepsdk/checks/url_reputation.h>
#include <zepsdk/engine_settings.h>
#include <zepsdk/scan_data.h>

namespace zepsdk {

constexpr yra::result_t kAntispamDisabled = yra::MakeResult(0x8000006A);

// The anti-spam check as the Scanner calls it (the engine holder in the
// in-process engine, fakes in tests): fills the result and, for a clean
// message, the message data; sets `hold` when the message should be held.
class AntispamCheck {
 public:
  virtual ~AntispamCheck() = default;
  virtual void CheckMessage(const EngineSettings& settings, const ScanData& data, MessageData& messageData,
                            CheckResult& result, bool& hold) = 0;
};

struct AntiPhishingPair {
  yra::ref_ptr<IDeterministicAP> deterministic;
  yra::ref_ptr<IHeuristicAP> heuristic;
};

class Scanner {
 public:
  Scanner(yra::IServiceLocator* locator, IDeterministicAP* deterministic, IHeuristicAP* heuristic,
          AntispamCheck* antispam, UrlReputationChecker* cloud, NbxStatus* cloudStatus,
          const EngineSettings& settings, const platform::Clock& clock = platform::SystemClock());
  ~Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // Asked when the anti-spam check wants a clean message held: true when the
  // message is held now.
  using HoldRequest = std::function<bool()>;

  void Scan(const ScanData& data, CheckResult& result, bool& hold, bool mayHold);
  void Scan(const ScanData& data, CheckResult& result, bool& hold, const HoldRequest& tryHold);

  void SetMimeDump(bool on, const yra::string16_t& folder);
  void SetAntiPhishing(IDeterministicAP* deterministic, IHeuristicAP* heuristic);

 private:
  struct MimeDump {
    bool on = false;
    yra::string16_t folder;
  };

  void CheckDeadline(platform::SteadyClock::time_point deadline) const;
  bool CheckAntiPhishing(const MessageData& data);
  void CheckUrlReputation(const UrlList& urls, CheckResult& result, std::uint32_t timeoutMs,
                          platform::SteadyClock::time_point deadline);
  void SaveMime(const ScanData& data);
  AntiPhishingPair CurrentAntiPhishing();
  void Trace(std::int32_t level, const char* text) const noexcept;

  yra::ref_ptr<yra::IServiceLocator> locator_;
  yra::ref_ptr<yra::ITracer> tracer_;
  AntispamCheck* antispam_;
  UrlReputationChecker* cloud_;
  NbxStatus* cloudStatus_;
  const EngineSettings& settings_;
  const platform::Clock& clock_;
  std::unique_ptr<qm_sdk::ThreadPool> pool_;

  // Read by every scan, written by the logging and reload threads.
  std::atomic<bool> mimeDumpOn_{false};
  std::mutex mimeDumpMutex_;
  MimeDump mimeDump_;
  std::mutex antiPhishingMutex_;
  AntiPhishingPair antiPhishing_;
};

}  // namespace zepsdk
